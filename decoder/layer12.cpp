// SPDX-License-Identifier: BSD-2-Clause
// Layer I and Layer II frames: bit allocation, scalefactors, sample
// dequantization and synthesis.
#include <cmath>

#include "decoder.h"
#include "tables.h"

namespace virn {

namespace {

// Scalefactor multipliers 2^(1 - i/3); index 63 is not a valid scalefactor.
double scale_multiplier[64];
// Allocation table per [rate 44100/48000/32000][channels - 1... mono 1][bitrate_index].
const uint8_t table_choice[3][2][16] = {
    {{0, 2, 2, 2, 2, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, 0},
     {0, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
    {{0, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     {0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {{0, 3, 3, 3, 3, 3, 3, 0, 0, 0, 1, 1, 1, 1, 1, 0},
     {0, 3, 3, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
};

// A sample code c of a quantizer with n levels: (2c - n + 1) / n, in units
// of the scalefactor.
inline double dequantize(uint32_t code, int levels, double scale) {
    // The 2.0 turns the sum into double arithmetic before levels is subtracted, so small codes go
    // negative instead of wrapping as unsigned. With 3 levels, codes 0, 1 and 2 give -2/3, 0 and
    // 2/3 of the scale.
    return (2.0 * code - levels + 1) / levels * scale;
}

void synthesize_slot(decoder_state* d, double slot[2][32], unsigned char* out, int* out_bytes,
                     int* clips) {
    if (d->header.channels == 1) {
        *clips += synthesize_mono(&d->synth, slot[0], out, out_bytes);
    } else {
        *clips += synthesize_stereo(&d->synth, slot[0], slot[1], out, out_bytes);
    }
}

// Returns the first subband whose codes both channels share. Every subband below it is coded per
// channel, and a result equal to limit means nothing is shared, as for mono.
int joint_bound(const frame_header* h, int limit) {
    if (h->channels == 2 && h->mode == 1) {
        int bound = 4 * h->mode_extension + 4;
        // A mode_extension of 2 gives 12. The cap matters when the limit is small: extension 3
        // gives 16, which a limit of 8 cuts to 8.
        return bound < limit ? bound : limit;
    }
    return limit;
}

}  // namespace

void init_layer2_tables() {
    for (int i = 0; i < 63; ++i) scale_multiplier[i] = std::pow(2.0, 1.0 - i / 3.0);
    // A stream can still send 63 in its six bits; the zero multiplier turns that band into
    // silence.
    scale_multiplier[63] = 0.0;
}

// Index of the Layer II allocation table of the frame.
int layer2_table_index(const frame_header* h) {
    // This test comes first because table_choice has rows for three sampling rates only.
    if (h->reduced_rate) return LAYER2_TABLE_LSF;
    // The middle index is 1 for mono and 0 for stereo: at rate 0 and bitrate_index 6, mono takes
    // table 1 and stereo table 2.
    return table_choice[h->sampling_frequency][h->channels == 1][h->bitrate_index];
}

// The bits must be consumed in stream order: all allocations, then all scalefactors, then twelve
// slots of samples. Returns the sum of the synthesis calls' clip counts.
int decode_layer1(decoder_state* d, unsigned char* out, int* out_bytes) {
    const frame_header* h = &d->header;
    bit_reader* br = &d->bits;
    const int channels = h->channels;
    const int bound = joint_bound(h, 32);
    int alloc[2][32] = {};
    int scale[2][32] = {};
    for (int sb = 0; sb < 32; ++sb) {
        if (sb < bound) {
            for (int ch = 0; ch < channels; ++ch) alloc[ch][sb] = (int)read_bits(br, 4);
        } else {
            alloc[0][sb] = alloc[1][sb] = (int)read_bits(br, 4);
        }
        for (int ch = 0; ch < 2; ++ch)
            if (alloc[ch][sb] == 15) alloc[ch][sb] = 0;  // forbidden code
    }
    // Scalefactors stay separate per channel even from bound upwards, and a band with allocation 0
    // has none in the stream.
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < channels; ++ch)
            if (alloc[ch][sb]) scale[ch][sb] = (int)read_bits(br, 6);
    int clips = 0;
    // For mono, slot[1] is never filled, and synthesize_slot does not read it.
    double slot[2][32];
    for (int s = 0; s < 12; ++s) {
        for (int sb = 0; sb < 32; ++sb) {
            if (sb < bound) {
                for (int ch = 0; ch < channels; ++ch) {
                    int a = alloc[ch][sb];
                    // An allocation a stands for a + 1 bits and 2^(a + 1) - 1 levels: a = 3 reads
                    // 4 bits for 15 levels.
                    slot[ch][sb] = a ? dequantize(read_bits(br, a + 1), (1 << (a + 1)) - 1,
                                                  scale_multiplier[scale[ch][sb]])
                                     : 0.0;
                }
            } else {
                int a = alloc[0][sb];
                // The shared code is read once, outside the channel loop; a second read would put
                // every later field out of step.
                uint32_t code = a ? read_bits(br, a + 1) : 0;
                for (int ch = 0; ch < channels; ++ch)
                    slot[ch][sb] =
                        a ? dequantize(code, (1 << (a + 1)) - 1, scale_multiplier[scale[ch][sb]])
                          : 0.0;
            }
        }
        synthesize_slot(d, slot, out, out_bytes, &clips);
    }
    return clips;
}

int decode_layer2(decoder_state* d, unsigned char* out, int* out_bytes) {
    const frame_header* h = &d->header;
    bit_reader* br = &d->bits;
    const int channels = h->channels;
    const layer2_allocation& table = layer2_allocations[layer2_table_index(h)];
    const int sblimit = table.sblimit;
    const int bound = joint_bound(h, sblimit);
    // Entries from sblimit upwards, and the second channel's for mono, stay null, so the loops
    // below must keep to sblimit and channels.
    const layer2_quantizer* quant[2][32] = {};
    for (int sb = 0; sb < sblimit; ++sb) {
        const layer2_subband& s = table.subbands[sb];
        if (sb < bound) {
            for (int ch = 0; ch < channels; ++ch)
                quant[ch][sb] = &layer2_quantizers[s.first + read_bits(br, s.nbal)];
        } else {
            quant[0][sb] = quant[1][sb] = &layer2_quantizers[s.first + read_bits(br, s.nbal)];
        }
    }
    int scfsi[2][32] = {};
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < channels; ++ch)
            if (quant[ch][sb]->steps) scfsi[ch][sb] = (int)read_bits(br, 2);
    int scale[2][32][3] = {};
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < channels; ++ch) {
            if (!quant[ch][sb]->steps) continue;
            int* sf = scale[ch][sb];
            // scfsi tells which of the three parts share a scalefactor. If the values read are 10
            // and 12, case 1 gives 10, 10, 12 and the default gives 10, 12, 12.
            switch (scfsi[ch][sb]) {
                case 0:
                    for (int p = 0; p < 3; ++p) sf[p] = (int)read_bits(br, 6);
                    break;
                case 1:
                    sf[0] = sf[1] = (int)read_bits(br, 6);
                    sf[2] = (int)read_bits(br, 6);
                    break;
                case 2:
                    sf[0] = sf[1] = sf[2] = (int)read_bits(br, 6);
                    break;
                default:
                    sf[0] = (int)read_bits(br, 6);
                    sf[1] = sf[2] = (int)read_bits(br, 6);
                    break;
            }
        }
    int clips = 0;
    // Subbands from sblimit upwards are never written, so this zeroing keeps them silent in every
    // group.
    double slots[3][2][32] = {};
    for (int group = 0; group < 12; ++group) {
        // Each group yields three slots, and each scalefactor part covers four groups, or 12 of
        // the 36 slots.
        const int part = group / 4;
        for (int sb = 0; sb < sblimit; ++sb) {
            int reads = sb < bound ? channels : 1;
            for (int ch = 0; ch < reads; ++ch) {
                const layer2_quantizer* q = quant[ch][sb];
                uint32_t codes[3] = {0, 0, 0};
                const int n = q->steps;
                if (n) {
                    if (q->group == 1) {
                        // One word packs three samples as base-n digits, lowest first: with n = 3,
                        // c = 14 gives 2, 1, 1.
                        uint32_t c = read_bits(br, q->bits);
                        codes[0] = c % n;
                        c /= n;
                        codes[1] = c % n;
                        // The last modulo keeps the code below n even when the word is n^3 or
                        // more.
                        codes[2] = (c / n) % n;
                    } else {
                        for (int k = 0; k < 3; ++k) codes[k] = read_bits(br, q->bits);
                    }
                }
                // Below bound a code set serves its own channel; from bound upwards the single set
                // goes to all channels, each with its own scalefactor.
                int first_ch = sb < bound ? ch : 0, last_ch = sb < bound ? ch : channels - 1;
                for (int c = first_ch; c <= last_ch; ++c)
                    for (int k = 0; k < 3; ++k)
                        slots[k][c][sb] =
                            n ? dequantize(codes[k], n, scale_multiplier[scale[c][sb][part]]) : 0.0;
            }
        }
        // Synthesis waits until all subbands of the group are read, since the bits are ordered by
        // subband but output goes slot by slot.
        for (int k = 0; k < 3; ++k) synthesize_slot(d, slots[k], out, out_bytes, &clips);
    }
    return clips;
}

}  // namespace virn
