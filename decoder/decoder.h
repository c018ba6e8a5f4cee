// SPDX-License-Identifier: BSD-2-Clause
// MPEG audio Layer I/II/III decoder: the stream side (input queue, header
// search, frame buffers, bit reader) and the entry points of the layer
// decoders and the synthesis filterbank.
#pragma once
#include <cstdint>

namespace virn {

// Bytes in front of a frame's data that hold the previous frame's tail, so
// that Layer III main data can reach back into it (main_data_begin <= 511).
constexpr int FRONT_AREA = 512;
// Largest frame data after the header that a frame buffer keeps: the longest
// frame of the bitrate tables (Layer II, 160 kbit/s at 8000 Hz, padded) is
// 2877 bytes after its header. Bytes of longer free-format frames beyond it
// are ancillary to the decoder and dropped.
constexpr int MAXFRAMESIZE = 2880;
// Room behind the frame data for reads that a corrupt frame's fields can ask
// for: Layer II allocations, selections, scalefactors and 12 x 3 x 32 x 2
// samples of 16 bits stay below 4800 bytes; Layer III reads end within the
// 2048 bytes of four part2_3_length fields past at most 512 + 36 bytes, plus
// the look-ahead of one Huffman code.
constexpr int READ_SLACK = 4800 - MAXFRAMESIZE + 64;
constexpr int FRAME_BUFFER_SIZE = FRONT_AREA + MAXFRAMESIZE + READ_SLACK;
// Bytes read after a header at the start of a stream to look for a Xing/Info
// frame.
constexpr int INFO_PROBE_BYTES = 194;
// Smallest output area decode_frame accepts: one frame of 1152 stereo pairs.
constexpr int MIN_OUTPUT_BYTES = 4608;

enum decode_result { DECODE_ERROR = -1, DECODE_OK = 0, DECODE_NEED_MORE = 1 };

struct frame_header {
    int32_t channels;        // 1 when mode is 3, else 2
    int32_t channel_select;  // -1: both channels
    int32_t reduced_rate;    // 1 for MPEG-2 and MPEG-2.5
    int32_t is_mpeg2_5;
    int32_t layer;  // 1..3
    int32_t crc_present;
    int32_t bitrate_index;
    int32_t sampling_frequency;  // 0..8: 44100 48000 32000 22050 24000 16000 11025 12000 8000
    int32_t padding_bit;
    int32_t private_bit;
    int32_t mode;
    int32_t mode_extension;
    int32_t copyright;
    int32_t original;
    int32_t emphasis;
    int32_t payload_bytes;  // bytes after the header; 0 for free format
};

// The bit reader over a frame buffer; most significant bit first.
struct bit_reader {
    unsigned char* wordpointer;
    int bit_position;  // 0..7
};

struct decoder_granule {
    int scfsi;  // granule 1 of MPEG-1: the 4 bits; else -1
    int part2_3_length;
    int big_values;
    int global_gain;
    int scalefac_compress;
    int window_switching;
    int block_type, mixed_block_flag;
    int table_select[3];
    int subblock_gain[3];
    int region1_start, region2_start;  // pairs
    int preflag, scalefac_scale, count1table_select;
    // Fields that no encoder can write (big_values above 288, block type 0
    // with window switching): the granule is output as silence.
    int impossible;
};

struct decoder_side_info {
    int main_data_begin;
    int private_bits;
    decoder_granule gr[2][2];  // [granule][channel]
};

// Layer III working data that carries between granules and frames.
struct layer3_state {
    decoder_side_info side;
    int scalefac_l[2][22];     // [channel][band]; kept from granule 0 for scfsi
    int scalefac_s[2][13][3];  // [channel][band][window]
    // MPEG-2 intensity stereo: the illegal position of each band of the
    // right channel, the largest value of its scalefactor's width.
    int is_limit_l[22];
    int is_limit_s[13][3];
    // Bytes of stream main data that end where the current frame's begin:
    // a main_data_begin above it reaches before the stream's start, into
    // lost data or into a frame whose side information was impossible.
    int reservoir_bytes;
    // Of the current frame's reservoir, what stays valid behind it (its main
    // data begin, or 0), -1 when nothing does.
    int carried_bytes;
    // 1 once a frame had all the reservoir it reaches back to.
    int reservoir_complete;
    double spectrum[2][576];
    // Single precision from the inverse MDCT on, [channel][time slot][subband]:
    // the second halves waiting for the next granule, and the slots to synthesize.
    float overlap[2][18][32];
    float subband_out[2][18][32];
};

// Synthesis history per channel: the 1024-value vector of the standard's
// windowing, stored twice so that 1024 consecutive values from the ring
// position are contiguous. Single precision: the windowed sums stay within
// a thousandth of a 16-bit step of the exact ones.
struct synth_state {
    float history[2][2048];
    int synth_offset;  // ring position of the newest 64 values, steps back by 64
};

// The decoder's PCM output area: one frame of 16-bit samples.
constexpr int OUTPUT_AREA_BYTES = 8192;

typedef void (*decoder_message_fn)(void* user, const char* message);

struct decoder_state {
    // Queued input: a private copy of the pieces not yet used, bytes
    // [in_start, in_end) of in_data.
    unsigned char* in_data;
    int32_t in_start, in_end, in_capacity;
    int32_t info_frame_found;
    int32_t tag_frames;
    int32_t tag_delay;    // -1 when unknown
    int32_t tag_padding;  // -1 when unknown
    int32_t have_header, have_side_info, have_main_data;
    int32_t is_free_format;
    int32_t was_free_format;
    int32_t buffered_bytes;  // in_end - in_start
    int32_t frame_bytes;     // current frame after its header
    int32_t side_info_size;
    int32_t main_data_size;
    int32_t previous_frame_bytes;  // -1 before the first frame
    int32_t previous_frame_bytes_unpadded;
    frame_header header;
    unsigned char frame_buffers[2][FRAME_BUFFER_SIZE];
    int32_t buffer_select;
    uint32_t header_word;
    int32_t resync_pending;
    // Frames of the stream lost to damaged headers, still to be output as
    // silence before the frame found after them.
    int32_t lost_frames;
    // Junk dropped since the last frame while its next header was searched
    // (a search that waits for more input drops what it passed), and its
    // first word.
    int32_t junk_dropped;
    uint32_t junk_first_word;
    // Bytes of a tag still to be dropped as they arrive (a tag longer than
    // the queued input).
    int64_t skip_pending;
    // No more input will come: the last frame is confirmed by the end.
    int32_t end_of_input;
    // The tags at the end of the input were taken off the queue.
    int32_t end_tags_dropped;
    int32_t initialised;  // 0 in a zero-filled record: init_decoder is due
    bit_reader bits;
    layer3_state l3;
    synth_state synth;
    // Messages go to the callback when set; all are counted.
    decoder_message_fn message_fn;
    void* message_user;
    long message_count;
    unsigned char output_area[OUTPUT_AREA_BYTES];
};

// Stream side.
int init_decoder(decoder_state* d);
int decode_frame(decoder_state* d, const unsigned char* in, int in_size, unsigned char* out,
                 int out_size, int* out_bytes);
// A plausible frame header (the one check every reader of frames makes) of
// the given layer, or of any layer when layer is 0.
bool header_plausible(uint32_t word, int layer);
void parse_header(uint32_t word, frame_header* h);
int back_up_main_data(decoder_state* d, int main_data_begin);
// Sample rate in Hz of a sampling_frequency index 0..8.
int decoder_sample_rate(int sampling_frequency);
// Table bitrate of the header's bitrate_index for its layer and version.
int layer_bitrate_kbps(const frame_header* h);
// Releases the queued input (not done by init_decoder, which starts afresh).
void free_decoder_input(decoder_state* d);
// Formats a message and hands it to the callback (or only counts it).
void decoder_message(decoder_state* d, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Builds the constant tables of every stage once per process (thread-safe).
void build_decoder_tables();

// Bit reader. read_bits takes 0..16 bits, read_bits_short 1..9.
inline uint32_t read_bits(bit_reader* br, int n) {
    if (n == 0) return 0;
    const unsigned char* p = br->wordpointer;
    uint32_t v = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    v = (v << br->bit_position) & 0xFFFFFF;
    int consumed = br->bit_position + n;
    br->wordpointer += consumed >> 3;
    br->bit_position = consumed & 7;
    return v >> (24 - n);
}
inline uint32_t read_bits_short(bit_reader* br, int n) {
    return read_bits(br, n);
}
inline uint32_t read_bit(bit_reader* br) {
    uint32_t v = (br->wordpointer[0] >> (7 - br->bit_position)) & 1;
    if (++br->bit_position == 8) {
        br->bit_position = 0;
        ++br->wordpointer;
    }
    return v;
}
// The next 32 bits without moving.
inline uint32_t peek_bits32(const bit_reader* br) {
    const unsigned char* p = br->wordpointer;
    uint64_t v = (uint64_t)p[0] << 32 | (uint64_t)p[1] << 24 | (uint64_t)p[2] << 16 |
                 (uint64_t)p[3] << 8 | p[4];
    return (uint32_t)((v << br->bit_position) >> 8);
}
inline void skip_bits(bit_reader* br, int n) {
    int consumed = br->bit_position + n;
    br->wordpointer += consumed >> 3;
    br->bit_position = consumed & 7;
}

// Layer III (layer3.cpp).
void init_layer3_tables();
void reset_layer3_state(layer3_state* s);
int parse_side_info(decoder_state* d, const frame_header* h);
int decode_layer3(decoder_state* d, unsigned char* out, int* out_bytes);
// A lost frame of the current stream as silence of its full length.
int conceal_layer3_frame(decoder_state* d, unsigned char* out, int* out_bytes);

// Synthesis filterbank and Layers I and II (synth.cpp, layer12.cpp).
void init_synthesis_tables(double scale);
void reset_synthesis_state(synth_state* s);
// One channel of a stereo slot (channel 0 first), written 4 bytes apart
// from byte 2 x channel: the plain path, the reference of the tests.
int synthesize(synth_state* s, const double* samples, int channel, unsigned char* out,
               int* out_bytes);
// Both channels of one stereo slot: the same PCM as synthesize for channel
// 0 then 1, with the two transforms in one pass.
int synthesize_stereo(synth_state* s, const double* left, const double* right, unsigned char* out,
                      int* out_bytes);
int synthesize_mono(synth_state* s, const double* samples, unsigned char* out, int* out_bytes);
// The same from single-precision subband samples.
int synthesize_stereo(synth_state* s, const float* left, const float* right, unsigned char* out,
                      int* out_bytes);
int synthesize_mono(synth_state* s, const float* samples, unsigned char* out, int* out_bytes);
// The windowing of one slot: the newest values at at[ch] of each channel to
// 32 rounded, clipped samples per channel, interleaved; returns the clipped
// count. Fast (SIMD where built) and plain, the same output.
int synth_window_fast(const float* const at[2], int channels, int16_t* pcm);
int synth_window_plain(const float* const at[2], int channels, int16_t* pcm);
// The same eight outputs per register (AVX2), built on x86-64 and used when
// the processor has it; without, the fast path.
bool synth_window_wide_usable();
int synth_window_wide(const float* const at[2], int channels, int16_t* pcm);
// The 32-point DCT-II of the matrixing in single precision: both channels
// of a slot (SIMD where built), and one channel plainly, the same output.
void synth_dct32_pair_fast(const float* l, const float* r, float* yl, float* yr);
void synth_dct32_float_plain(const float* s, float* y);
// The 32-point DCT-II of the matrixing, y[n] = sum_k cos(n (2k + 1) pi / 64)
// s[k], fast and plain (the reference of the tests).
void synth_dct32_fast(const double* s, double* y);
void synth_dct32_direct(const double* s, double* y);
// Inverse MDCTs without window: y[i] = sum_k x[k] cos(pi / (2n) (2i + 1 + n / 2)
// (2k + 1)) for n = 36 (18 inputs) and 12 (6 inputs), fast and plain.
void imdct36_fast(const double* x, double* y);
void imdct36_direct(const double* x, double* y);
void imdct12_fast(const double* x, double* y);
void imdct12_direct(const double* x, double* y);
// The output path's single-precision inverse MDCTs: four subbands of 18
// lines (x[18 j + k]) to y[36 j + i], one per lane, and the plain 36- and
// 12-point ones; the four-lane one gives the plain one's bits.
void imdct36_quad_fast(const double* x, float* y);
void imdct36_float_plain(const float* x, float* y);
void imdct12_float(const float* x, float* y);
// One granule's inverse MDCT and overlap of a channel into L's subband
// samples: lines of subbands and above are zero. lanes subbands at once: 1
// (the plain path, the reference of the tests), 4, or 8 (AVX2, when
// inverse_mdct_lanes() gives 8: the processor's choice); the same output.
void inverse_mdct_overlap_kernel(layer3_state* L, int ch, const decoder_granule* g,
                                 const double* xr, int subbands, int lanes);
int inverse_mdct_lanes();
void init_layer2_tables();
// Layer II allocation table of a frame: 0..3 for B.2a..B.2d, 4 the lower-rate one.
int layer2_table_index(const frame_header* h);
int decode_layer1(decoder_state* d, unsigned char* out, int* out_bytes);
int decode_layer2(decoder_state* d, unsigned char* out, int* out_bytes);

}  // namespace virn
