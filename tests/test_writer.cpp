// SPDX-License-Identifier: BSD-2-Clause
// Frame writer: frames assembled from known granule records are read back by
// the independent reader in tests/support/bitstream_reader.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bitstream/crc.h"
#include "bitstream/tables.h"
#include "bitstream/writer.h"
#include "bitstream_reader.h"
#include "mpeg/huffman_tables.h"
#include "state.h"

using namespace virn;

namespace {

// Shared sink for the writer's error reports. The fixture constructor empties it, so each test
// counts only its own messages. The `<< g_messages.front()` in the assertions runs only on
// failure, when the list has at least one entry, so an empty list is never read.
std::vector<std::string> g_messages;

// The format is expanded at once because the va_list is valid only during the call. vsnprintf cuts
// text longer than 2047 characters and still terminates it.
void capture_message(const char* format, va_list args) {
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    g_messages.push_back(text);
}

// channels must be 1 or 2, since the fixture uses channels - 1 as an array index. crc serves both
// as a flag and as the value of format.crc_protection.
struct stream_setup {
    int output_rate;
    int kbps;
    int channels;
    int crc;
};

// The writer's records as parameter resolution would leave them, and a
// state record only as the destination of its error messages.
struct writer_fixture {
    bit_buffer bs{};
    side_info side{};
    int reservoir_bits = 0;
    sfb_bounds sfb{};
    frame_format format{};
    // Allocated with calloc in the constructor and freed in the destructor. Only its error
    // callback is set; all other fields stay zero.
    virn_state* reporter = nullptr;
    std::vector<uint8_t> stream;
    std::vector<size_t> header_offsets;  // where each formatted frame's header belongs
    // Byte offset in the finished stream, counted from the first raw byte, at which the next
    // frame's header belongs. raw() moves it by one byte and a successful format() by one frame,
    // even though the header itself may be written much later.
    size_t next_header = 0;

    explicit writer_fixture(const stream_setup& s) {
        g_messages.clear();
        reporter = static_cast<virn_state*>(std::calloc(1, sizeof(virn_state)));
        reporter->error_callback = capture_message;
        int version_flag = 0;
        format.sampling_frequency = lookup_samplerate_index(s.output_rate, &version_flag);
        format.size.version_flag = version_flag;
        format.size.output_rate = s.output_rate;
        format.size.free_kbps = s.kbps;
        format.stereo_mode = s.channels == 1 ? MONO : JOINT_STEREO;
        format.crc_protection = s.crc;
        format.original_bit = 1;
        format.size.bitrate_index = lookup_bitrate_index(s.kbps, version_flag);
        format.channels_out = s.channels;
        format.size.granules_per_frame = version_flag ? 2 : 1;
        // Bytes of header plus side information, by version flag and channel count. A two-channel
        // frame with version flag 1 has 36, of which 4 are the header and 32 the side information.
        // A CRC adds its 2 bytes, giving 38, the length the frame CRC test uses.
        const int side_bytes[2][2] = {{13, 21}, {21, 36}};
        format.size.side_info_bytes = side_bytes[version_flag][s.channels - 1] + (s.crc ? 2 : 0);
        // The band table holds three rates per version: indexes 0 to 2 for MPEG-2, 3 to 5 for
        // MPEG-1, and 6 to 8 for rates under 16000 Hz, which share version flag 0 with MPEG-2 and
        // need the extra 6.
        sfb = sfb_table[3 * version_flag + (s.output_rate < 16000 ? 6 : 0) +
                        format.sampling_frequency];
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function and
        // cannot be used in a constructor.
        EXPECT_EQ(init_bit_buffer(&bs), 0);
    }
    ~writer_fixture() {
        free_bit_buffer(&bs);
        std::free(reporter);
    }
    // The fixture frees its bit buffer and reporter on destruction, so a copy would free both
    // twice.
    writer_fixture(const writer_fixture&) = delete;
    writer_fixture& operator=(const writer_fixture&) = delete;

    // Hands out pointers to the fixture's own side and reservoir_bits. The writer updates them in
    // place, which is how main_data_begin and the reservoir size carry over from one call to the
    // next. The context must not outlive the fixture.
    writer_context context() {
        return writer_context{format, &sfb, &side, &reservoir_bits, reporter};
    }
    bool mpeg1() const { return format.size.version_flag == 1; }
    int granules() const { return format.size.granules_per_frame; }
    int bits_per_frame() const {
        int bpf, mean;
        frame_bit_budget(format.size, &bpf, &mean);
        return bpf;
    }
    // main_data_begin counts bytes in 9 bits for MPEG-1 and 8 bits for the lower rates, so a frame
    // can reach back at most 511 or 255 bytes.
    int max_reservoir_bits() const { return 8 * (mpeg1() ? 511 : 255); }
    // Main-data bits this frame may use, reservoir included.
    int available_bits() const {
        // For 128 kbps stereo at 44100 Hz with an empty reservoir this is 3336 - 8 * 36 = 3048
        // bits. With main_data_begin at 100 it would be 800 more.
        return 8 * side.main_data_begin + bits_per_frame() - 8 * format.size.side_info_bytes;
    }
    // Moves everything buffered to the end of stream and runs the music CRC over it. The local
    // array is as large as the buffer's normal size, so one call is enough unless the buffer has
    // grown behind a lead.
    void take() {
        unsigned char out[BIT_BUFFER_SIZE];
        int n = take_output_bytes(&bs, out, sizeof out, 1);
        // This must come before the insert: a result of -1 would make out + n point in front of
        // the array.
        ASSERT_GE(n, 0);
        stream.insert(stream.end(), out, out + n);
    }
    // Returns the writer's code and leaves next_header alone, so tests can provoke a refusal or
    // fill the buffer without moving the expected header offsets. raw() is the variant that
    // asserts success and keeps next_header in step.
    int append(int byte) {
        return append_raw_byte(&bs, format.size.side_info_bytes, byte, reporter);
    }
    void raw(int byte) {
        ASSERT_EQ(append(byte), 0);
        next_header += 1;
    }
};

// One frame's worth of records handed to format_frame.
struct frame_data {
    side_info side{};
    int32_t q[2][2][576]{};
    scalefactors sf[2][2]{};
};

// Formats a frame whose main data takes data_bits with the reservoir leaving
// post-drain bits as the reservoir would (the remainder below a byte, and
// whatever exceeds the largest main_data_begin), unless post is given.
int format(writer_fixture& fx, frame_data& fd, int post = -1) {
    int data_bits = 0;
    for (int gr = 0; gr < fx.granules(); ++gr)
        for (int ch = 0; ch < fx.format.channels_out; ++ch)
            data_bits += fd.side.granules[gr][ch].part2_3_length;
    // Bits that the main data leaves over. They are split into post, which is written as fill
    // after the main data, and the rest, which becomes the reservoir for the next frame.
    int left = fx.available_bits() - data_bits;
    EXPECT_GE(left, 0);
    if (post < 0) {
        // The reservoir must be whole bytes because main_data_begin counts bytes. With 3048 bits
        // available and 1001 used, 2047 are left: 7 become fill and 2040 go to the reservoir. With
        // 5000 left in MPEG-1, 912 become fill so that 4088, or 511 bytes, remain.
        post = left % 8;
        if (left - post > fx.max_reservoir_bits()) post = left - fx.max_reservoir_bits();
    }
    // The running main_data_begin lives in fx.side, which is overwritten by fd.side three lines
    // down. Without this copy the frame would claim to start wherever the fresh record says, which
    // is 0.
    fd.side.main_data_begin = fx.side.main_data_begin;
    fd.side.resv_drain_post = post;
    fd.side.resv_drain_pre = 0;
    fx.side = fd.side;
    // The size the reservoir will have after this frame. format_frame compares it with its own
    // position in the stream and reports a mismatch, so it has to be set before the call.
    fx.reservoir_bits = left - post;
    int rc = format_frame(&fx.bs, fx.context(), fx.bits_per_frame(), fd.q, fd.sf);
    // The offsets advance only on success. A refused frame can therefore be passed in again with
    // the same fd, and its header is still expected at the same place.
    if (rc == 0) {
        fx.header_offsets.push_back(fx.next_header);
        fx.next_header += fx.bits_per_frame() / 8;
    }
    return rc;
}

// ---- Independent bit count of a granule, from the code lengths ----

int region_start(const sfb_bounds& sfb, const granule_info& gi, int* r2) {
    if (gi.block_type == 2) {
        *r2 = 576;
        return 3 * sfb.s[3];
    }
    if (gi.window_switching_flag) {
        *r2 = 576;
        // Other window-switching blocks have a fixed split after eight long bands. The region
        // counts in the record are not consulted here.
        return sfb.l[8];
    }
    *r2 = sfb.l[gi.region0_count + gi.region1_count + 2];
    // The counts are stored one less than the number of bands. With region0_count 3 and
    // region1_count 2, region 0 covers bands 0 to 3, region 1 bands 4 to 6, and r2 is l[7].
    return sfb.l[gi.region0_count + 1];
}

int region_of(const sfb_bounds& sfb, const granule_info& gi, int line) {
    int r2, r1 = region_start(sfb, gi, &r2);
    return line < r1 ? 0 : line < r2 ? 1 : 2;
}

int table_of_line(const sfb_bounds& sfb, const granule_info& gi, int line) {
    int t = gi.table_select[region_of(sfb, gi, line)];
    return t == 14 ? 16 : t;
}

// Computes the Huffman part of a granule from the code lengths alone, without calling the writer.
// The result goes into part2_3_length, so a writer that emits a different number of bits disagrees
// with the record.
int huffman_bits(const sfb_bounds& sfb, const granule_info& gi, const int32_t* q) {
    int bits = 0;
    for (int i = 0; i < gi.big_values; i += 2) {
        int t = table_of_line(sfb, gi, i);
        // Table 0 codes pairs of zeros in no bits at all.
        if (t == 0) continue;
        const huffman_code_table& h = huffman_code_tables[t];
        int ax = std::abs(q[i]), ay = std::abs(q[i + 1]);
        // The lengths cover the code word only; each nonzero value adds a sign bit, and a value of
        // 15 or more adds linbits when the table has them. For the pair (20, -3) in such a table
        // this is the length of (15, 3), two signs and one set of linbits. The value 15 itself
        // also takes linbits, with zero in them.
        bits += h.lengths[std::min(ax, 15) * h.xlen + std::min(ay, 15)];
        bits += (ax != 0) + (ay != 0);
        if (h.linbits) bits += h.linbits * ((ax >= 15) + (ay >= 15));
    }
    const huffman_code_table& c = huffman_code_tables[gi.count1table_select ? 33 : 32];
    for (int i = gi.big_values; i < gi.count1_end; i += 4) {
        // Packs which of the four values are nonzero into an index, first value highest. The
        // quadruple (1, 0, -1, 0) gives 8 + 2 = 10 and costs that code plus two sign bits. The
        // loop needs count1_end - big_values to be a multiple of 4, which make_granule ensures.
        int p = 8 * (q[i] != 0) + 4 * (q[i + 1] != 0) + 2 * (q[i + 2] != 0) + (q[i + 3] != 0);
        bits += c.lengths[p] + (q[i] != 0) + (q[i + 1] != 0) + (q[i + 2] != 0) + (q[i + 3] != 0);
    }
    return bits;
}

// ---- Granule generation ----

const int mpeg2_rows[3][2][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}}, {{6, 5, 7, 3}, {9, 9, 12, 6}}, {{11, 10, 0, 0}, {18, 18, 0, 0}}};

// Every big-value table the writer accepts; 14 stands for 16 with one linbit.
const int table_cycle[] = {1,  2,  3,  5,  6,  7,  8,  9,  10, 11, 12, 13, 15, 16, 17, 18,
                           19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 14, 0};

// Source of the random records. Its state runs on from frame to frame, so the same seed repeats
// the same frames with a given standard library. Another library may map the mt19937 output to
// ranges differently, so a seed does not pin the values everywhere.
struct generator {
    std::mt19937 rng;
    int table_pos = 0;
    explicit generator(unsigned seed) : rng(seed) {}
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    // Walks through table_cycle in order instead of drawing at random, so that all 31 entries come
    // up after 31 calls. The every_table check in the round trip depends on this.
    int next_table() {
        int t = table_cycle[table_pos];
        table_pos = (table_pos + 1) % static_cast<int>(sizeof table_cycle / sizeof table_cycle[0]);
        return t;
    }
    // A value for table t: mostly small, sometimes the table's largest.
    int value(int t) {
        if (t == 0) return 0;
        // From table 16 up the largest value is 15 plus the largest number linbits can hold: with
        // 4 linbits, 14 + 16 = 30. Smaller tables reach one less than their side length. Table 14
        // is held to 15.
        int largest = t == 14   ? 15
                      : t >= 16 ? 14 + (1 << huffman_code_tables[t].linbits)
                                : huffman_code_tables[t].xlen - 1;
        // Of ten equally likely outcomes three give zero, five a value up to 3, one the table's
        // maximum and one anything in range. The small values keep frames within budget while the
        // maximum still exercises the edge of each table.
        int r = uniform(0, 9);
        int v = r < 3   ? 0
                : r < 8 ? uniform(0, std::min(largest, 3))
                : r < 9 ? largest
                        : uniform(0, largest);
        return uniform(0, 1) ? -v : v;
    }
};

// Fills granule (gr, ch) of fd: block type, tables, values, scalefactors and
// part2_3_length. lines: the big-value lines wanted (even).
void make_granule(generator& g, const writer_fixture& fx, frame_data& fd, int gr, int ch,
                  int block_type, int lines, int quads) {
    granule_info& gi = fd.side.granules[gr][ch];
    // make_frame calls this again on the same granule when a frame comes out too large, so the
    // record, the lines and the scalefactors are each reset first.
    gi = granule_info{};
    int32_t* q = fd.q[gr][ch];
    std::fill(q, q + 576, 0);
    gi.block_type = block_type;
    gi.window_switching_flag = block_type != 0;
    gi.global_gain = g.uniform(100, 255);
    gi.scalefac_scale = g.uniform(0, 1);
    gi.count1table_select = g.uniform(0, 1);
    gi.table_select[0] = g.next_table();
    gi.table_select[1] = g.next_table();
    if (block_type == 0) {
        gi.table_select[2] = g.next_table();
        gi.region0_count = g.uniform(0, 15);
        // Keeps the sum of both counts at 20 or less, so that region_start's index region0_count +
        // region1_count + 2 stays within 22, the end of the last long band. With region0_count 15,
        // region1_count is at most 5.
        gi.region1_count = g.uniform(0, std::min(7, 20 - gi.region0_count));
    } else {
        // These blocks send no region counts, and expect_frame_matches skips them. The values add
        // up to index 22, so region 1 runs to the end of the spectrum.
        gi.region0_count = 7;
        gi.region1_count = 13;
    }
    if (block_type == 2)
        for (int& s : gi.subblock_gain) s = g.uniform(0, 7);
    // big_values and count1_end are line indexes here, not counts of pairs or quadruples. Clearing
    // the low bit keeps the pairs whole.
    gi.big_values = std::min(lines & ~1, 576);
    // Limits the quadruples to whole ones that fit into 576 lines. With big_values 570 six lines
    // remain, so the end is at most 576 - 2 = 574.
    gi.count1_end = std::min(gi.big_values + 4 * quads, 576 - (576 - gi.big_values) % 4);
    // Each value is drawn for the table of its own region, so the writer has no reason to refuse
    // it. The tables and region counts must therefore be set before this loop.
    for (int i = 0; i < gi.big_values; ++i)
        q[i] = g.value(gi.table_select[region_of(fx.sfb, gi, i)]);
    for (int i = gi.big_values; i < gi.count1_end; ++i) q[i] = g.uniform(-1, 1);

    scalefactors& sf = fd.sf[gr][ch];
    sf = scalefactors{};
    int part2 = 0;
    if (fx.mpeg1()) {
        gi.scalefac_compress = g.uniform(0, 15);
        gi.preflag = g.uniform(0, 1);
        // Widths in bits of the lower and the upper scalefactor bands, both picked by the one
        // scalefac_compress value. A width of 0 allows only the value 0.
        int s1 = slen1_table[gi.scalefac_compress], s2 = slen2_table[gi.scalefac_compress];
        if (block_type == 2) {
            for (int b = 0; b < 12; ++b)
                for (int w = 0; w < 3; ++w) sf.s[b][w] = g.uniform(0, (1 << (b < 6 ? s1 : s2)) - 1);
            // Six bands of three windows for each width. With widths 3 and 2 this is 54 + 36 = 90
            // bits.
            part2 = 18 * s1 + 18 * s2;
        } else {
            // The bounds of the four scfsi groups. The width changes at band 11, which is also a
            // group boundary, so a group never mixes widths.
            const int groups[5] = {0, 6, 11, 16, 21};
            for (int k = 0; k < 4; ++k) {
                bool reuse = gr == 1 && fd.side.scfsi[ch][k];
                for (int b = groups[k]; b < groups[k + 1]; ++b) {
                    int width = b < 11 ? s1 : s2;
                    // In the second granule -1 marks a scalefactor taken over from the first. It
                    // costs no bits, so part2 skips it, and expect_frame_matches looks up granule
                    // 0 when it meets the mark.
                    sf.l[b] = reuse ? -1 : g.uniform(0, (1 << width) - 1);
                    if (!reuse) part2 += width;
                }
            }
        }
    } else {
        int table = g.uniform(0, 2);
        int* slen = gi.slen;
        if (table == 0) {
            slen[0] = g.uniform(0, 4), slen[1] = g.uniform(0, 4), slen[2] = g.uniform(0, 3),
            slen[3] = g.uniform(0, 3);
            // The four widths are packed into one number, and each of the three layouts has its
            // own range: this one ends at 399, the next spans 400 to 499, the last 500 to 511.
            // Widths 2, 3, 1, 2 give (13 << 4) + 4 + 2 = 214.
            gi.scalefac_compress = ((slen[0] * 5 + slen[1]) << 4) + (slen[2] << 2) + slen[3];
        } else if (table == 1) {
            slen[0] = g.uniform(0, 4), slen[1] = g.uniform(0, 4), slen[2] = g.uniform(0, 3),
            slen[3] = 0;
            gi.scalefac_compress = 400 + ((slen[0] * 5 + slen[1]) << 2) + slen[2];
        } else {
            slen[0] = g.uniform(0, 3), slen[1] = g.uniform(0, 2), slen[2] = slen[3] = 0;
            gi.scalefac_compress = 500 + slen[0] * 3 + slen[1];
            // The third layout implies preflag, which has no bit of its own in these streams, so
            // the record has to agree with what a reader derives from scalefac_compress.
            gi.preflag = 1;
        }
        const int* counts = mpeg2_rows[table][block_type == 2];
        // Points into the constant mpeg2_rows, so the pointer stays valid when frame_data is
        // copied into a vector or into the fixture.
        gi.partition_band_counts = counts;
        int band = 0;
        for (int p = 0; p < 4; ++p) {
            // For short blocks the row counts scalefactors over all three windows, so a count of 9
            // means three bands. The bit total below can use the raw count for both kinds.
            int n = block_type == 2 ? counts[p] / 3 : counts[p];
            for (int k = 0; k < n; ++k, ++band) {
                if (block_type == 2)
                    for (int w = 0; w < 3; ++w) sf.s[band][w] = g.uniform(0, (1 << slen[p]) - 1);
                else
                    sf.l[band] = g.uniform(0, (1 << slen[p]) - 1);
            }
            part2 += counts[p] * slen[p];
        }
    }
    gi.scalefac_bits = part2;
    // Runs last, because it depends on the final values, tables and region bounds as well as on
    // the scalefactor bits.
    gi.part2_3_length = part2 + huffman_bits(fx.sfb, gi, q);
}

int frame_data_bits(const writer_fixture& fx, const frame_data& fd) {
    int bits = 0;
    for (int gr = 0; gr < fx.granules(); ++gr)
        for (int ch = 0; ch < fx.format.channels_out; ++ch)
            bits += fd.side.granules[gr][ch].part2_3_length;
    return bits;
}

// A frame of random granules whose main data takes about `share` of what it
// may use (reservoir included); block types cycle through 0..3.
void make_frame(generator& g, const writer_fixture& fx, frame_data& fd, double share,
                int& block_pos) {
    // block_pos is kept by the caller and runs on across frames, so the ten entries are spread
    // over granules, channels and frames. The types are chosen before the sizing loop and stay the
    // same through its retries.
    static const int block_cycle[] = {0, 2, 0, 1, 0, 3, 2, 2, 0, 0};
    fd = frame_data{};
    int types[2][2];
    for (int gr = 0; gr < fx.granules(); ++gr)
        for (int ch = 0; ch < fx.format.channels_out; ++ch)
            types[gr][ch] = block_cycle[block_pos++ % 10];
    // Scalefactors can be shared only between two granules that both use long bands, and only
    // MPEG-1 has a second granule. The flags must be set before make_granule, which reads them to
    // decide what to leave out.
    if (fx.mpeg1())
        for (int ch = 0; ch < fx.format.channels_out; ++ch)
            if (types[0][ch] != 2 && types[1][ch] != 2)
                for (int k = 0; k < 4; ++k) fd.side.scfsi[ch][k] = g.uniform(0, 1);
    const int budget = static_cast<int>(share * fx.available_bits());
    int lines = 576;
    for (;;) {
        for (int gr = 0; gr < fx.granules(); ++gr)
            for (int ch = 0; ch < fx.format.channels_out; ++ch)
                make_granule(g, fx, fd, gr, ch, types[gr][ch], g.uniform(lines / 2, lines),
                             g.uniform(0, 24));
        // Each retry cuts the line limit to three quarters, 576, 432, 324 and so on down to 4,
        // where the loop gives up even if the frame is over budget. A share of 0.0 thus still
        // yields a small frame. Scalefactors and quadruples are not scaled down; format() checks
        // that the result fits.
        if (frame_data_bits(fx, fd) <= budget || lines <= 4) break;
        lines = lines * 3 / 4;
    }
}

// Compares what the reader found in frame n with the records it was made from.
void expect_frame_matches(const writer_fixture& fx, const read_frame& f, const frame_data& fd,
                          int main_data_begin) {
    EXPECT_EQ(f.version_flag, fx.format.size.version_flag);
    EXPECT_EQ(f.mpeg25, fx.format.size.output_rate < 16000 ? 1 : 0);
    EXPECT_EQ(f.layer, 1);
    // The bit in the header is inverted: 0 means that a CRC follows.
    EXPECT_EQ(f.protection_bit, fx.format.crc_protection ? 0 : 1);
    EXPECT_EQ(f.bitrate_index, fx.format.size.bitrate_index);
    EXPECT_EQ(f.sampling_frequency, fx.format.sampling_frequency);
    EXPECT_EQ(f.mode, fx.format.stereo_mode);
    EXPECT_EQ(f.original, 1);
    EXPECT_EQ(f.side_info_bytes, fx.format.size.side_info_bytes);
    EXPECT_EQ(f.main_data_begin, main_data_begin);
    for (int gr = 0; gr < f.granules; ++gr) {
        for (int ch = 0; ch < f.channels; ++ch) {
            SCOPED_TRACE("granule " + std::to_string(gr) + " channel " + std::to_string(ch));
            const granule_info& gi = fd.side.granules[gr][ch];
            const read_granule& rg = f.gr[gr][ch];
            EXPECT_EQ(rg.part2_3_length, gi.part2_3_length);
            EXPECT_EQ(rg.part2_bits, gi.scalefac_bits);
            EXPECT_EQ(rg.big_values, gi.big_values);
            EXPECT_EQ(rg.count1_end, gi.count1_end);
            EXPECT_EQ(rg.global_gain, gi.global_gain);
            EXPECT_EQ(rg.scalefac_compress, gi.scalefac_compress);
            EXPECT_EQ(rg.block_type, gi.block_type);
            EXPECT_EQ(rg.preflag, gi.preflag);
            EXPECT_EQ(rg.scalefac_scale, gi.scalefac_scale);
            EXPECT_EQ(rg.count1table_select, gi.count1table_select);
            // Window-switching blocks send two table numbers, so the third has no counterpart in
            // the stream.
            int regions = gi.window_switching_flag ? 2 : 3;
            // The record may hold 14, but the stream carries 16 in its place.
            for (int r = 0; r < regions; ++r)
                EXPECT_EQ(rg.table_select[r], gi.table_select[r] == 14 ? 16 : gi.table_select[r]);
            if (gi.block_type == 2) {
                for (int w = 0; w < 3; ++w) EXPECT_EQ(rg.subblock_gain[w], gi.subblock_gain[w]);
            }
            if (!gi.window_switching_flag) {
                EXPECT_EQ(rg.region0_count, gi.region0_count);
                EXPECT_EQ(rg.region1_count, gi.region1_count);
            }
            // A fatal check, so that a decoder out of step gives one failure rather than hundreds.
            // It leaves only this function; the caller goes on with the next frame.
            for (int i = 0; i < 576; ++i) ASSERT_EQ(rg.values[i], fd.q[gr][ch][i]) << "line " << i;
            const scalefactors& sf = fd.sf[gr][ch];
            if (gi.block_type == 2) {
                for (int b = 0; b < 12; ++b)
                    for (int w = 0; w < 3; ++w)
                        EXPECT_EQ(rg.scalefac_s[b][w], sf.s[b][w]) << "band " << b;
            } else {
                for (int b = 0; b < 21; ++b) {
                    int expected = sf.l[b] == -1 ? fd.sf[0][ch].l[b] : sf.l[b];
                    EXPECT_EQ(rg.scalefac_l[b], expected) << "band " << b;
                }
            }
        }
    }
    // Only MPEG-1 side information has scfsi flags.
    if (f.version_flag) {
        for (int ch = 0; ch < f.channels; ++ch)
            for (int k = 0; k < 4; ++k) EXPECT_EQ(f.scfsi[ch][k], fd.side.scfsi[ch][k]);
    }
}

// What a set of frames exercised: tables that coded a pair, escapes through
// linbits, count1 tables, short blocks.
struct coverage {
    bool table[32] = {};
    bool escape = false;
    bool count1[2] = {};
    bool short_block = false;
    void add(const writer_fixture& fx, const frame_data& fd) {
        for (int gr = 0; gr < fx.granules(); ++gr) {
            for (int ch = 0; ch < fx.format.channels_out; ++ch) {
                const granule_info& gi = fd.side.granules[gr][ch];
                const int32_t* q = fd.q[gr][ch];
                for (int i = 0; i < gi.big_values; i += 2) {
                    int t = table_of_line(fx.sfb, gi, i);
                    // Indexed by the number in the record, so 14 and 16 are ticked off separately,
                    // although both are coded with table 16. The escape check below uses the
                    // resolved number instead.
                    table[gi.table_select[region_of(fx.sfb, gi, i)]] = true;
                    // Looks for values above 15, since 15 takes linbits too but leaves them zero.
                    // A 20 in a table with linbits counts, a 15 does not.
                    if (t >= 16 && (std::abs(q[i]) > 15 || std::abs(q[i + 1]) > 15)) escape = true;
                }
                if (gi.count1_end > gi.big_values) count1[gi.count1table_select] = true;
                if (gi.block_type == 2) short_block = true;
            }
        }
    }
};

struct round_trip_case {
    const char* name;
    stream_setup setup;
    unsigned seed;
    // Set only for the 320 kbps stream, whose large frames hold enough pairs for the whole table
    // cycle to code something within twelve frames.
    bool every_table;  // the frames must code pairs with every table
};

class WriterRoundTrip : public ::testing::TestWithParam<round_trip_case> {};

// Light frames fill the reservoir, heavy ones draw on it, so that main data
// begins in earlier frames; raw bytes stand before and after the frames.
TEST_P(WriterRoundTrip, ReaderRecoversEveryField) {
    const round_trip_case& c = GetParam();
    SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(c.seed));
    writer_fixture fx(c.setup);
    generator g(c.seed);
    for (int i = 0; i < 10; ++i) fx.raw("ID3tagbyte"[i]);

    const double shares[] = {0.2, 0.3, 0.95, 0.97, 0.1, 0.99, 0.99, 0.5, 0.0, 0.9, 0.99, 0.7};
    std::vector<frame_data> frames;
    std::vector<int> begins;
    int block_pos = 0;
    coverage cov;
    for (double share : shares) {
        frame_data fd;
        make_frame(g, fx, fd, share, block_pos);
        cov.add(fx, fd);
        // Has to be read before format(), which leaves the value for the following frame in
        // fx.side.
        begins.push_back(fx.side.main_data_begin);
        ASSERT_EQ(format(fx, fd), 0);
        // The writer's record keeps table 14 as 16.
        for (int gr = 0; gr < fx.granules(); ++gr)
            for (int ch = 0; ch < fx.format.channels_out; ++ch)
                for (int r = 0; r < 3; ++r)
                    if (fd.side.granules[gr][ch].table_select[r] == 14) {
                        EXPECT_EQ(fx.side.granules[gr][ch].table_select[r], 16);
                    }
        frames.push_back(fd);
        fx.take();
    }
    int total_bytes = 0;
    // The prediction must be taken before the flush changes the state. The buffer was emptied
    // after the last frame, so total_bytes covers just what the flush will add.
    bits_to_flush(fx.bs, fx.context(), &total_bytes);
    const size_t taken = fx.stream.size();
    ASSERT_EQ(finish_bit_buffer(&fx.bs, fx.context()), 0);
    EXPECT_EQ(fx.side.main_data_begin, 0);
    EXPECT_EQ(fx.reservoir_bits, 0);
    fx.take();
    EXPECT_EQ(fx.stream.size(), taken + total_bytes);
    // After the flush the stream ends exactly where another header would start. This has to be
    // checked before the trailing raw bytes, which move next_header too.
    EXPECT_EQ(fx.stream.size(), fx.next_header);
    for (int i = 0; i < 5; ++i) fx.raw(0xA0 + i);
    fx.take();
    EXPECT_TRUE(g_messages.empty()) << g_messages.front();

    read_stream rs = read_layer3_stream(fx.stream.data(), fx.stream.size(), 10);
    ASSERT_EQ(rs.error, "");
    ASSERT_EQ(rs.frames.size(), frames.size());
    EXPECT_EQ(rs.end_offset, fx.stream.size() - 5);
    EXPECT_EQ(std::memcmp(fx.stream.data(), "ID3tagbyte", 10), 0);
    int reaching_back = 0;
    for (size_t n = 0; n < frames.size(); ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        EXPECT_EQ(rs.frames[n].offset, fx.header_offsets[n]);
        expect_frame_matches(fx, rs.frames[n], frames[n], begins[n]);
        // A frame without main data may have a nonzero main_data_begin but reads nothing from
        // earlier frames, so it is not counted.
        if (begins[n] > 0 && frame_data_bits(fx, frames[n]) > 0) ++reaching_back;
    }
    EXPECT_GE(reaching_back, 3);
    EXPECT_TRUE(cov.escape && cov.count1[0] && cov.count1[1] && cov.short_block);
    if (c.every_table) {
        for (int t : table_cycle) EXPECT_TRUE(cov.table[t]) << "table " << t << " coded nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, WriterRoundTrip,
    ::testing::Values(round_trip_case{"mpeg1_stereo_320", {44100, 320, 2, 0}, 11, true},
                      round_trip_case{"mpeg1_stereo_128_crc", {48000, 128, 2, 1}, 12, false},
                      round_trip_case{"mpeg1_mono_96", {32000, 96, 1, 0}, 13, false},
                      round_trip_case{"mpeg1_mono_64_crc", {44100, 64, 1, 1}, 14, false},
                      round_trip_case{"mpeg2_stereo_160_crc", {24000, 160, 2, 1}, 15, false},
                      round_trip_case{"mpeg2_mono_64", {22050, 64, 1, 0}, 16, false},
                      round_trip_case{"mpeg2_mono_32_16k", {16000, 32, 1, 0}, 17, false},
                      round_trip_case{"mpeg25_stereo_64", {11025, 64, 2, 0}, 18, false},
                      round_trip_case{"mpeg25_mono_32_crc", {8000, 32, 1, 1}, 19, false}),
    [](const ::testing::TestParamInfo<round_trip_case>& info) {
        // The name becomes part of the test's name, so it must be unique and made of letters,
        // digits and underscores.
        return std::string(info.param.name);
    });

// ---- Frames of an exact size ----

// Main data of exactly `bits` bits: zero quadruples of count1 table A take one
// bit each.
void make_exact_frame(const writer_fixture& fx, frame_data& fd, int bits) {
    // One granule holds at most 576 / 4 = 144 zero quadruples, so 300 bits are spread as 144, 144
    // and 12. Bits beyond the granules' joint capacity are dropped. Scalefactor widths stay zero
    // and add nothing.
    fd = frame_data{};
    for (int gr = 0; gr < fx.granules() && bits > 0; ++gr) {
        for (int ch = 0; ch < fx.format.channels_out && bits > 0; ++ch) {
            granule_info& gi = fd.side.granules[gr][ch];
            int quads = std::min(bits, 144);
            gi.count1_end = 4 * quads;
            gi.part2_3_length = quads;
            gi.global_gain = 210;
            bits -= quads;
        }
    }
    // Also covers granules the loop above did not reach, so that none is left with a null pointer.
    for (int gr = 0; gr < 2; ++gr)
        for (int ch = 0; ch < 2; ++ch)
            fd.side.granules[gr][ch].partition_band_counts = mpeg2_rows[0][0];
}

// Formats a frame whose ancillary fill after the main data is exactly n bits
// and leaves a whole number of bytes in the reservoir.
void format_with_fill(writer_fixture& fx, frame_data& fd, int n) {
    // Picks 8 to 15 data bits so that what remains after the data and the fill divides by 8. With
    // 3048 bits available and a fill of 19, 3029 % 8 = 5 gives 13 data bits and leaves 3016, or
    // 377 bytes. The inner + 8 keeps the remainder from being negative.
    int data = ((fx.available_bits() - n) % 8 + 8) % 8 + 8;
    make_exact_frame(fx, fd, data);
    ASSERT_EQ(format(fx, fd, n), 0);
}

std::string bits_text(const std::vector<uint8_t>& bytes, long bit, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += read_bits_at(bytes, bit + i, 1) ? '1' : '0';
    return text;
}

// Reads eight bits at a time from any bit position. The fill follows 8 to 15 bits of data, so its
// characters usually straddle byte boundaries.
std::string chars_at(const std::vector<uint8_t>& bytes, long bit, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += static_cast<char>(read_bits_at(bytes, bit + 8 * i, 8));
    return text;
}

struct fill_case {
    int bits;
    const char* text;     // whole characters at the start of the fill
    const char* toggles;  // the toggle bits after them
};

class AncillaryFill : public ::testing::TestWithParam<fill_case> {};

TEST_P(AncillaryFill, LettersVersionAndToggleBits) {
    const fill_case& c = GetParam();
    writer_fixture fx({44100, 128, 2, 0});
    frame_data fd;
    format_with_fill(fx, fd, c.bits);
    ASSERT_EQ(finish_bit_buffer(&fx.bs, fx.context()), 0);
    fx.take();
    EXPECT_TRUE(g_messages.empty()) << g_messages.front();
    read_stream rs = read_layer3_stream(fx.stream.data(), fx.stream.size());
    ASSERT_EQ(rs.error, "");
    ASSERT_EQ(rs.frames.size(), 1u);
    // Position in the main data gathered by the reader, not in the stream, so headers lying
    // between the bytes do not disturb it.
    const long at = rs.frames[0].main_data_end_bit;
    const int chars = static_cast<int>(std::strlen(c.text));
    EXPECT_EQ(chars_at(rs.main_data, at, chars), c.text);
    EXPECT_EQ(bits_text(rs.main_data, at + 8 * chars, static_cast<int>(std::strlen(c.toggles))),
              c.toggles);
    // Checks the case itself: 63 bits must be listed as four characters and 31 toggle bits.
    EXPECT_EQ(8 * chars + std::strlen(c.toggles), static_cast<size_t>(c.bits));
}

// The sizes sit around the points where the fill changes. With 63 bits, 31 remain after the four
// letters and become toggles; with 64, the remaining 32 hold four version characters.
INSTANTIATE_TEST_SUITE_P(Fills, AncillaryFill,
                         ::testing::Values(fill_case{7, "", "0101010"}, fill_case{8, "V", ""},
                                           fill_case{19, "VI", "010"},
                                           fill_case{40, "VIRN", "01010101"},
                                           fill_case{63, "VIRN", "0101010101010101010101010101010"},
                                           fill_case{64, "VIRN3.90", ""},
                                           fill_case{83, "VIRN3.90.3", "010"}),
                         [](const ::testing::TestParamInfo<fill_case>& info) {
                             return "bits_" + std::to_string(info.param.bits);
                         });

// The toggle bits carry on from one frame's fill to the next.
TEST(AncillaryFill, ToggleContinuesAcrossFrames) {
    writer_fixture fx({22050, 64, 1, 0});
    frame_data a, b;
    format_with_fill(fx, a, 3);
    format_with_fill(fx, b, 3);
    // Six toggle bits have been written, three per frame, so the state is back at its start. That
    // is why the second fill begins with 1 and the first with 0.
    EXPECT_EQ(fx.bs.ancillary_toggle, 0);
    ASSERT_EQ(finish_bit_buffer(&fx.bs, fx.context()), 0);
    fx.take();
    EXPECT_TRUE(g_messages.empty()) << g_messages.front();
    read_stream rs = read_layer3_stream(fx.stream.data(), fx.stream.size());
    ASSERT_EQ(rs.error, "");
    ASSERT_EQ(rs.frames.size(), 2u);
    EXPECT_EQ(bits_text(rs.main_data, rs.frames[0].main_data_end_bit, 3), "010");
    EXPECT_EQ(bits_text(rs.main_data, rs.frames[1].main_data_end_bit, 3), "101");
}

// A frame without main data gets its header from the flush; the flushed
// length is what bits_to_flush predicted.
TEST(FrameWriter, EmptyFrameHeaderInsertedByFlush) {
    writer_fixture fx({44100, 32, 1, 0});
    frame_data fd;
    make_exact_frame(fx, fd, 0);
    ASSERT_EQ(format(fx, fd), 0);
    // A frame of 32 kbps at 44100 Hz has 104 bytes, 21 of them header and side information. With
    // no main data the other 83 all go to the reservoir.
    EXPECT_EQ(fx.side.main_data_begin, (104 - 21));
    unsigned char out[8];
    // The header goes out only when main data reaches its position, so nothing has been written
    // yet.
    EXPECT_EQ(take_output_bytes(&fx.bs, out, sizeof out, 1), 0);
    int total_bytes = 0;
    // The return value counts the 83 main-data bytes to be filled, while total_bytes also includes
    // the 21 header bytes that the flush puts in front of them.
    EXPECT_EQ(bits_to_flush(fx.bs, fx.context(), &total_bytes), 8 * (104 - 21));
    EXPECT_EQ(total_bytes, 104);
    ASSERT_EQ(finish_bit_buffer(&fx.bs, fx.context()), 0);
    fx.take();
    EXPECT_EQ(fx.stream.size(), 104u);
    read_stream rs = read_layer3_stream(fx.stream.data(), fx.stream.size());
    ASSERT_EQ(rs.error, "");
    ASSERT_EQ(rs.frames.size(), 1u);
    EXPECT_EQ(rs.frames[0].offset, 0u);
    EXPECT_EQ(rs.frames[0].main_data_begin, 0);
    EXPECT_TRUE(g_messages.empty()) << g_messages.front();
}

// bits_to_flush's byte count includes what is still in the buffer.
TEST(FrameWriter, FlushPredictionWithoutCopyingOut) {
    writer_fixture fx({48000, 160, 2, 1});
    generator g(21);
    int block_pos = 0;
    for (double share : {0.3, 0.9, 0.6}) {
        frame_data fd;
        make_frame(g, fx, fd, share, block_pos);
        ASSERT_EQ(format(fx, fd), 0);
    }
    int total_bytes = 0;
    ASSERT_GE(bits_to_flush(fx.bs, fx.context(), &total_bytes), 0);
    ASSERT_EQ(finish_bit_buffer(&fx.bs, fx.context()), 0);
    fx.take();
    EXPECT_EQ(static_cast<int>(fx.stream.size()), total_bytes);
    // 160 kbps at 48000 Hz gives exactly 480 bytes per frame. The flush completes the last frame,
    // so the total is a whole number of frames.
    EXPECT_EQ(fx.stream.size(), 3u * 480);
    EXPECT_EQ(read_layer3_stream(fx.stream.data(), fx.stream.size()).error, "");
}

// Stream positions are rebased past 10^9 bits without disturbing the stream.
TEST(FrameWriter, PositionWrapKeepsHeadersInPlace) {
    writer_fixture fx({44100, 128, 2, 0});
    fx.bs.total_bits = 1000000000 - 3000;
    // The first header is due at the current position. Moving total_bits alone would leave its
    // insertion point behind, and the header would not meet its place.
    fx.bs.header[0].insert_at_bit = fx.bs.total_bits;
    generator g(22);
    int block_pos = 0;
    for (double share : {0.5, 0.9, 0.9, 0.4}) {
        frame_data fd;
        make_frame(g, fx, fd, share, block_pos);
        ASSERT_EQ(format(fx, fd), 0);
        fx.take();
    }
    // The four frames span 4 * 3336 bits, well past the 3000 left before the limit. A small value
    // here shows that the rebasing really took place.
    EXPECT_LT(fx.bs.total_bits, 1000000);
    ASSERT_EQ(finish_bit_buffer(&fx.bs, fx.context()), 0);
    fx.take();
    read_stream rs = read_layer3_stream(fx.stream.data(), fx.stream.size());
    EXPECT_EQ(rs.error, "");
    EXPECT_EQ(rs.frames.size(), 4u);
    EXPECT_EQ(fx.stream.size(), 4u * 417);
    EXPECT_TRUE(g_messages.empty()) << g_messages.front();
}

// A reservoir size that disagrees with the stream is reported and corrected.
TEST(FrameWriter, ReservoirMismatchIsReportedAndCorrected) {
    writer_fixture fx({44100, 128, 2, 0});
    frame_data fd;
    make_exact_frame(fx, fd, 16);
    fx.side = fd.side;
    // Calls format_frame directly afterwards, because the format() helper would replace this with
    // the matching size.
    fx.reservoir_bits = 800;  // the stream leaves 3336 - 288 - 16 bits
    ASSERT_EQ(format_frame(&fx.bs, fx.context(), 3336, fd.q, fd.sf), 0);
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[0], "Internal buffer inconsistency. flushbits <> ResvSize");
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // message; the lines in between are left open.
    EXPECT_EQ(g_messages[1].rfind("bit reservoir error: \nl3_side->main_data_begin: 3032 \n"
                                  "Resvoir size:             800 \n",
                                  0),
              0u)
        << g_messages[1];
    EXPECT_NE(g_messages[1].find("data bits:                16 \n"), std::string::npos);
    // Both values follow the stream: 3336 - 288 - 16 = 3032 bits, which is 379 bytes, and the
    // false 800 is discarded.
    EXPECT_EQ(fx.side.main_data_begin, 379);
    EXPECT_EQ(fx.reservoir_bits, 3032);
}

// Before any frame there is nothing to complete: the flush reports and writes nothing.
TEST(FrameWriter, FlushWithoutFramesWritesNothing) {
    writer_fixture fx({44100, 128, 2, 0});
    EXPECT_EQ(finish_bit_buffer(&fx.bs, fx.context()), -1);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "strange error flushing buffer ... \n");
    // byte_pos is the index of the last byte written, so -1 means an empty buffer.
    EXPECT_EQ(fx.bs.byte_pos, -1);
}

// ---- Copying out ----

// Reflected CRC-16 with polynomial 0x8005, bit by bit.
uint16_t slow_crc16(uint16_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

TEST(TakeOutputBytes, EmptyZeroSizeAndTooSmall) {
    writer_fixture fx({44100, 128, 2, 0});
    unsigned char out[64];
    EXPECT_EQ(take_output_bytes(&fx.bs, out, sizeof out, 1), 0);
    EXPECT_EQ(take_output_bytes(&fx.bs, out, 0, 1), 0);
    for (int i = 0; i < 20; ++i) fx.raw(i * 7);
    // One byte too few: the call fails without handing out anything, and the music CRC stays at 0
    // because no byte left the buffer.
    EXPECT_EQ(take_output_bytes(&fx.bs, out, 19, 1), -1);
    EXPECT_EQ(take_output_bytes(&fx.bs, out, -4, 1), -1);
    EXPECT_EQ(fx.bs.music_crc, 0);
    // A size of 0 means no limit, while the negative size above is an error. The 20 bytes are
    // still there, which shows the failed calls consumed nothing.
    EXPECT_EQ(take_output_bytes(&fx.bs, out, 0, 1), 20);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], static_cast<unsigned char>(i * 7));
    EXPECT_EQ(fx.bs.music_crc, slow_crc16(0, out, 20));
    EXPECT_EQ(take_output_bytes(&fx.bs, out, 0, 1), 0);
    // Tag bytes copied without the music CRC.
    fx.raw(0x55);
    const uint16_t music = fx.bs.music_crc;
    EXPECT_EQ(take_output_bytes(&fx.bs, out, 1, 0), 1);
    EXPECT_EQ(out[0], 0x55);
    EXPECT_EQ(fx.bs.music_crc, music);
}

// The music CRC runs over frame bytes as they are copied out, in any chunking.
TEST(TakeOutputBytes, MusicCrcOverFrames) {
    writer_fixture fx({32000, 96, 2, 0});
    generator g(31);
    int block_pos = 0;
    for (double share : {0.4, 0.8, 0.95}) {
        frame_data fd;
        make_frame(g, fx, fd, share, block_pos);
        ASSERT_EQ(format(fx, fd), 0);
        fx.take();
    }
    ASSERT_EQ(finish_bit_buffer(&fx.bs, fx.context()), 0);
    fx.take();
    // The frames were taken out in four portions. The CRC carried in the buffer must equal one
    // pass over the whole stream.
    EXPECT_EQ(fx.bs.music_crc, slow_crc16(0, fx.stream.data(), fx.stream.size()));
}

// ---- CRC helpers ----

TEST(Crc, ReflectedTableAndCheckValue) {
    const uint16_t first[4] = {0, 49345, 49537, 320};
    for (unsigned char b = 0; b < 4; ++b) EXPECT_EQ(crc16_update(0, &b, 1), first[b]);
    const unsigned char check[] = "123456789";
    // 0xBB3D is the published check value of this CRC variant for the digits 1 to 9.
    EXPECT_EQ(crc16_update(0, check, 9), 0xBB3D);
    std::mt19937 rng(41);
    std::vector<unsigned char> data(1000);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    // A nonzero start value shows that the function continues from the CRC passed in, as the music
    // CRC needs.
    EXPECT_EQ(crc16_update(0x1234, data.data(), 1000), slow_crc16(0x1234, data.data(), 1000));
}

// The frame CRC of a stereo MPEG-1 frame covers bytes 2-3 and 6-37 only.
TEST(Crc, FrameCrcCoverage) {
    unsigned char frame[40];
    std::mt19937 rng(42);
    for (auto& b : frame) b = static_cast<unsigned char>(rng());
    const uint16_t base = frame_crc(frame, 38);
    for (int i = 0; i < 40; ++i) {
        unsigned char saved = frame[i];
        // Flips a single bit. A CRC changes for any single-bit error in the bytes it covers, so
        // the result differs exactly when byte i is covered. Bytes 4 and 5 hold the CRC itself,
        // and 38 and 39 lie past the given length.
        frame[i] ^= 0x10;
        bool covered = i == 2 || i == 3 || (i >= 6 && i < 38);
        EXPECT_EQ(frame_crc(frame, 38) != base, covered) << "byte " << i;
        frame[i] = saved;
    }
    // CRC-16 of ISO 11172-3 (initial 0xFFFF, MSB first): 0x8005 << 8 of 0x00 bytes.
    unsigned char zeros[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint16_t expect = 0xFFFF;
    // With length 8 only these four bytes are covered. Each data bit is combined with the top bit
    // of the register before the shift.
    for (int i : {2, 3, 6, 7}) {
        for (int k = 7; k >= 0; --k) {
            int bit = ((zeros[i] >> k) & 1) ^ (expect >> 15);
            expect = static_cast<uint16_t>(expect << 1);
            if (bit) expect ^= 0x8005;
        }
    }
    EXPECT_EQ(frame_crc(zeros, 8), expect);
    stamp_frame_crc(frame, 38);
    // The CRC is stored high byte first. base still applies because the loop restored each byte it
    // changed.
    EXPECT_EQ(frame[4], base >> 8);
    EXPECT_EQ(frame[5], base & 0xFF);
}

// ---- Bounded writes ----

struct writer_position {
    // Snapshot of the writer's positions, taken before a call that must be refused and compared
    // after it. It does not hold the buffer's bytes; the rollback test compares those separately.
    int32_t total_bits, byte_pos, free_bits;
    int fill, write, toggle, main_data_begin;
    bool operator==(const writer_position& o) const {
        return total_bits == o.total_bits && byte_pos == o.byte_pos && free_bits == o.free_bits &&
               fill == o.fill && write == o.write && toggle == o.toggle &&
               main_data_begin == o.main_data_begin;
    }
};

writer_position position_of(const writer_fixture& fx) {
    const bit_buffer& bs = fx.bs;
    return {bs.total_bits,          bs.byte_pos,           bs.free_bits,
            bs.header_fill_index,   bs.header_write_index, bs.ancillary_toggle,
            fx.side.main_data_begin};
}

TEST(BoundedWrites, RawBytesStopAtTheEndOfTheBuffer) {
    writer_fixture fx({44100, 128, 2, 0});
    for (int i = 0; i < BIT_BUFFER_SIZE; ++i) ASSERT_EQ(fx.append(i & 0xFF), 0) << i;
    writer_position before = position_of(fx);
    EXPECT_EQ(fx.append(0x42), WRITER_BUFFER_FULL);
    EXPECT_TRUE(position_of(fx) == before);
    ASSERT_EQ(g_messages.size(), 1u);
    std::vector<unsigned char> out(BIT_BUFFER_SIZE);
    // Frees the whole buffer in one go, so the append that was just refused succeeds at the end.
    ASSERT_EQ(take_output_bytes(&fx.bs, out.data(), BIT_BUFFER_SIZE, 0), BIT_BUFFER_SIZE);
    for (int i = 0; i < BIT_BUFFER_SIZE; ++i) ASSERT_EQ(out[i], i & 0xFF);
    EXPECT_EQ(fx.append(0x42), 0);
}

// A frame that does not fit is refused whole; after copying out it goes in
// and the stream reads back intact.
TEST(BoundedWrites, FrameThatDoesNotFitIsRolledBack) {
    writer_fixture fx({48000, 320, 2, 0});
    generator g(51);
    int block_pos = 0;
    std::vector<frame_data> frames;
    std::vector<int> begins;
    int refused = 0;
    while (frames.size() < 24) {
        frame_data fd;
        // The buffer is emptied only after a refusal, so it keeps filling up until a frame no
        // longer fits. Every third frame is light and rebuilds the reservoir for the heavy ones.
        make_frame(g, fx, fd, frames.size() % 3 ? 0.95 : 0.3, block_pos);
        const writer_position before = position_of(fx);
        // byte_pos + 1 is the number of bytes held; for an empty buffer with byte_pos -1 the range
        // is empty.
        std::vector<uint8_t> held(fx.bs.buf, fx.bs.buf + fx.bs.byte_pos + 1);
        const int begin = fx.side.main_data_begin;
        int rc = format(fx, fd);
        if (rc == WRITER_BUFFER_FULL) {
            ++refused;
            EXPECT_TRUE(position_of(fx) == before);
            EXPECT_EQ(std::vector<uint8_t>(fx.bs.buf, fx.bs.buf + fx.bs.byte_pos + 1), held);
            ASSERT_EQ(g_messages.size(), 1u);
            g_messages.clear();
            fx.take();
            // The same record goes in again. format() works out the reservoir anew from
            // main_data_begin, which the refusal left unchanged, so the result is the same as if
            // the first attempt had fitted.
            rc = format(fx, fd);
        }
        ASSERT_EQ(rc, 0);
        frames.push_back(fd);
        begins.push_back(begin);
    }
    // Without at least one refusal the test would pass without having tried the rollback.
    EXPECT_GE(refused, 1);
    ASSERT_EQ(finish_bit_buffer(&fx.bs, fx.context()), 0);
    fx.take();
    EXPECT_TRUE(g_messages.empty()) << g_messages.front();
    read_stream rs = read_layer3_stream(fx.stream.data(), fx.stream.size());
    ASSERT_EQ(rs.error, "");
    ASSERT_EQ(rs.frames.size(), frames.size());
    for (size_t n = 0; n < frames.size(); ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        EXPECT_EQ(rs.frames[n].offset, fx.header_offsets[n]);
        expect_frame_matches(fx, rs.frames[n], frames[n], begins[n]);
    }
}

// The flush is refused whole when the buffer cannot take it.
TEST(BoundedWrites, FlushThatDoesNotFitIsRolledBack) {
    writer_fixture fx({44100, 32, 1, 0});
    // Leaves 50 bytes free. The empty frame below writes no main data and still fits, but its
    // flush needs 104 bytes.
    for (int i = 0; i < BIT_BUFFER_SIZE - 50; ++i) ASSERT_EQ(fx.append(0), 0);
    frame_data fd;
    make_exact_frame(fx, fd, 0);
    ASSERT_EQ(format(fx, fd), 0);
    const writer_position before = position_of(fx);
    EXPECT_EQ(finish_bit_buffer(&fx.bs, fx.context()), WRITER_BUFFER_FULL);
    EXPECT_TRUE(position_of(fx) == before);
    // The 83 bytes are still in the reservoir, so the second flush can complete the frame.
    EXPECT_EQ(fx.reservoir_bits, 8 * (104 - 21));
    g_messages.clear();
    fx.take();
    ASSERT_EQ(finish_bit_buffer(&fx.bs, fx.context()), 0);
    fx.take();
    read_stream rs = read_layer3_stream(fx.stream.data(), fx.stream.size(), BIT_BUFFER_SIZE - 50);
    EXPECT_EQ(rs.error, "");
    EXPECT_EQ(rs.frames.size(), 1u);
    EXPECT_EQ(rs.end_offset, fx.stream.size());
}

// With 255 headers waiting, the next frame would overwrite the oldest slot.
TEST(BoundedWrites, FullHeaderRingRefusesTheFrame) {
    writer_fixture fx({8000, 8, 1, 0});
    frame_data fd;
    make_exact_frame(fx, fd, 0);
    for (int i = 0; i < MAX_HEADER_BUF - 1; ++i) {
        // No main data: every frame's space goes to the reservoir.
        side_info& side = fx.side;
        side = fd.side;
        // Frame i starts 59 bytes further back than the one before, which soon exceeds what the
        // field can hold: i = 5 gives 295, over 255. format() would turn the excess into fill,
        // which would write headers out and empty the ring, so the test calls format_frame itself.
        side.main_data_begin = i * (72 - 13);
        fx.reservoir_bits = 8 * (i + 1) * (72 - 13);
        ASSERT_EQ(format_frame(&fx.bs, fx.context(), 576, fd.q, fd.sf), 0) << i;
    }
    EXPECT_TRUE(g_messages.empty()) << g_messages.front();
    const writer_position before = position_of(fx);
    EXPECT_EQ(format_frame(&fx.bs, fx.context(), 576, fd.q, fd.sf), -1);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "Error: MAX_HEADER_BUF too small in bitstream \n");
    EXPECT_TRUE(position_of(fx) == before);
}

// Values a table cannot code are refused before anything is written.
TEST(BoundedWrites, ValueOutsideItsTableIsRefused) {
    struct bad_case {
        int table, value;
    } cases[] = {{1, 2}, {13, 16}, {15, 16}, {16, 17}, {24, 15 + 16}, {14, 17}};
    for (const bad_case& c : cases) {
        SCOPED_TRACE("table " + std::to_string(c.table));
        writer_fixture fx({44100, 128, 2, 0});
        frame_data fd;
        make_exact_frame(fx, fd, 8);
        // The last granule of the frame, with codable data in the first. The refusal must leave
        // the position untouched, so the values have to be checked before the first granule is
        // written.
        granule_info& gi = fd.side.granules[1][1];
        gi.big_values = 2;
        gi.table_select[0] = gi.table_select[1] = gi.table_select[2] = c.table;
        gi.count1_end = 2;
        // The bad value is the second of its pair and negative, so checking only the first value
        // or ignoring the magnitude of negative ones would miss it.
        fd.q[1][1][1] = -c.value;
        const writer_position before = position_of(fx);
        EXPECT_EQ(format(fx, fd, 0), -1);
        EXPECT_TRUE(position_of(fx) == before);
        EXPECT_EQ(g_messages.size(), 1u);
    }
}

}  // namespace

// ---- A lead ahead of the buffer ----

// The lead goes out first; when it and the buffered bytes do not fit
// together it goes in pieces, one byte of the room left free, and the bytes
// behind it follow in order, never as -1. After the end of the stream the
// copy is all or nothing again.
TEST(TakeOutputBytes, LeadInPiecesThenTheBufferInOrder) {
    writer_fixture fx({44100, 128, 2, 0});
    std::vector<uint8_t> lead(100);
    for (size_t i = 0; i < lead.size(); ++i) lead[i] = (uint8_t)(200 + i);
    // Once accepted, the block belongs to the buffer and the test does not free it. A refused lead
    // stays with the caller, which is why `second` is freed further down.
    uint8_t* owned = static_cast<uint8_t*>(std::malloc(lead.size()));
    std::memcpy(owned, lead.data(), lead.size());
    ASSERT_EQ(set_output_lead(&fx.bs, owned, lead.size()), 0);
    EXPECT_EQ(pending_lead_bytes(&fx.bs), 100u);
    for (int i = 0; i < 20; ++i) fx.raw(i);
    std::vector<uint8_t> expected = lead;
    for (int i = 0; i < 20; ++i) expected.push_back((uint8_t)i);

    struct take_case {
        int dest_size;
        int result;
    };
    // 40 → 39 of the lead; 1 → nothing; 62 → the rest of the lead (61), the
    // last byte of the room left free; 15 → 14 of the buffer; 0 → the rest.
    const take_case steps[] = {{40, 39}, {1, 0}, {62, 61}, {15, 14}, {0, 6}, {0, 0}};
    std::vector<uint8_t> got;
    for (const take_case& t : steps) {
        unsigned char out[128];
        int n = take_output_bytes(&fx.bs, out, t.dest_size, 0);
        EXPECT_EQ(n, t.result) << "dest_size " << t.dest_size;
        if (n > 0) got.insert(got.end(), out, out + n);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(pending_lead_bytes(&fx.bs), 0u);
    // Raw bytes stay out of the music CRC however they were handed out.
    EXPECT_EQ(fx.bs.music_crc, 0);

    // A lead is refused while bytes wait in the buffer.
    fx.raw(7);
    uint8_t* second = static_cast<uint8_t*>(std::malloc(4));
    EXPECT_EQ(set_output_lead(&fx.bs, second, 4), -1);
    std::free(second);
    // After the end of the stream: all or nothing.
    fx.bs.finished = 1;
    unsigned char out[4];
    EXPECT_EQ(take_output_bytes(&fx.bs, out, 1, 1), 1);
    fx.raw(8);
    fx.raw(9);
    EXPECT_EQ(take_output_bytes(&fx.bs, out, 1, 1), -1);
    EXPECT_EQ(take_output_bytes(&fx.bs, out, 2, 1), 2);
}

// Frames made while a lead waits queue behind it: the buffer grows instead
// of refusing them, and the stream reads back intact.
TEST(BoundedWrites, FramesQueueBehindALead) {
    writer_fixture fx({48000, 320, 2, 0});
    const size_t lead_size = 3 * BIT_BUFFER_SIZE;
    uint8_t* owned = static_cast<uint8_t*>(std::calloc(lead_size, 1));
    ASSERT_EQ(set_output_lead(&fx.bs, owned, lead_size), 0);
    generator g(53);
    int block_pos = 0;
    std::vector<frame_data> frames;
    std::vector<int> begins;
    for (int n = 0; n < 40; ++n) {  // about 40 KB, far beyond the buffer
        frame_data fd;
        make_frame(g, fx, fd, 0.9, block_pos);
        begins.push_back(fx.side.main_data_begin);
        // Nothing is taken out in this loop, so the lead stays pending throughout. Without it the
        // buffer would refuse a frame, as in FrameThatDoesNotFitIsRolledBack.
        ASSERT_EQ(format(fx, fd), 0) << "frame " << n;
        frames.push_back(fd);
    }
    EXPECT_GT(fx.bs.buf_size, BIT_BUFFER_SIZE);
    ASSERT_EQ(finish_bit_buffer(&fx.bs, fx.context()), 0);
    // Sized after the flush, which adds bytes of its own. Lead and buffer fit together exactly, so
    // one call hands out both.
    std::vector<uint8_t> all(lead_size + fx.bs.byte_pos + 1);
    ASSERT_EQ(take_output_bytes(&fx.bs, all.data(), (int)all.size(), 1), (int)all.size());
    // Drops the lead, because header_offsets count from the first frame byte.
    fx.stream.assign(all.begin() + lead_size, all.end());
    read_stream rs = read_layer3_stream(fx.stream.data(), fx.stream.size());
    ASSERT_EQ(rs.error, "");
    ASSERT_EQ(rs.frames.size(), frames.size());
    for (size_t n = 0; n < frames.size(); ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        EXPECT_EQ(rs.frames[n].offset, fx.header_offsets[n]);
        expect_frame_matches(fx, rs.frames[n], frames[n], begins[n]);
    }
}
