// MPEG audio Layer I/II/III decoder: the stream side (input queue, header
// search, frame buffers, bit reader) and the entry points of the layer
// decoders and the synthesis filterbank.
#pragma once
#include <cstdint>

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

// A private copy of one input piece.
struct input_chunk {
    unsigned char* data;
    int32_t size;
    int32_t pos;        // next unread byte
    input_chunk* next;  // newer
    input_chunk* prev;  // older
};

struct decoder_state {
    input_chunk* newest_chunk;
    input_chunk* oldest_chunk;
    int32_t info_frame_found;
    int32_t tag_frames;
    int32_t tag_delay;    // -1 when unknown
    int32_t tag_padding;  // -1 when unknown
    int32_t have_header, have_side_info, have_main_data;
    int32_t is_free_format;
    int32_t was_free_format;
    int32_t buffered_bytes;
    int32_t frame_bytes;  // current frame after its header
    int32_t side_info_size;
    int32_t main_data_size;
    int32_t previous_frame_bytes;  // -1 before the first frame
    int32_t previous_frame_bytes_unpadded;
    frame_header header;
    unsigned char frame_buffers[2][FRAME_BUFFER_SIZE];
    int32_t buffer_select;
    uint32_t header_word;
    int32_t resync_pending;
};

// The bit reader over a frame buffer; most significant bit first.
struct bit_reader {
    unsigned char* wordpointer;
    int bit_position;  // 0..7
};

extern decoder_state decoder;  // the process-wide instance
extern bit_reader bits;

// Stream side.
int init_decoder(decoder_state* d);
int decode_frame(decoder_state* d, const unsigned char* in, int in_size, unsigned char* out,
                 int out_size, int* out_bytes);
bool header_plausible(uint32_t word, int layer);
void parse_header(uint32_t word, frame_header* h);
int back_up_main_data(decoder_state* d, int main_data_begin);
// Sample rate in Hz of a sampling_frequency index 0..8.
int decoder_sample_rate(int sampling_frequency);
// Table bitrate of the header's bitrate_index for its layer and version.
int layer_bitrate_kbps(const frame_header* h);
// Releases the queued input (not done by init_decoder, which starts afresh).
void free_decoder_input(decoder_state* d);

// Bit reader. read_bits takes 0..16 bits, read_bits_short 1..9.
inline uint32_t read_bits(int n) {
    if (n == 0) return 0;
    const unsigned char* p = bits.wordpointer;
    uint32_t v = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    v = (v << bits.bit_position) & 0xFFFFFF;
    int consumed = bits.bit_position + n;
    bits.wordpointer += consumed >> 3;
    bits.bit_position = consumed & 7;
    return v >> (24 - n);
}
inline uint32_t read_bits_short(int n) {
    return read_bits(n);
}
inline uint32_t read_bit() {
    uint32_t v = (bits.wordpointer[0] >> (7 - bits.bit_position)) & 1;
    if (++bits.bit_position == 8) {
        bits.bit_position = 0;
        ++bits.wordpointer;
    }
    return v;
}
// The next 32 bits without moving.
inline uint32_t peek_bits32() {
    const unsigned char* p = bits.wordpointer;
    uint64_t v = (uint64_t)p[0] << 32 | (uint64_t)p[1] << 24 | (uint64_t)p[2] << 16 |
                 (uint64_t)p[3] << 8 | p[4];
    return (uint32_t)((v << bits.bit_position) >> 8);
}
inline void skip_bits(int n) {
    int consumed = bits.bit_position + n;
    bits.wordpointer += consumed >> 3;
    bits.bit_position = consumed & 7;
}

// Layer III (layer3.cpp).
void init_layer3_tables();
void reset_layer3_state();
int parse_side_info(const frame_header* h);
int decode_layer3(decoder_state* d, unsigned char* out, int* out_bytes);

// Synthesis filterbank and Layers I and II (synth.cpp, layer12.cpp).
void init_synthesis_tables(double scale);
void reset_synthesis_state();
int synthesize(const double* samples, int channel, unsigned char* out, int* out_bytes);
int synthesize_mono(const double* samples, unsigned char* out, int* out_bytes);
void init_layer2_tables();
// Layer II allocation table of a frame: 0..3 for B.2a..B.2d, 4 the lower-rate one.
int layer2_table_index(const frame_header* h);
int decode_layer1(decoder_state* d, unsigned char* out, int* out_bytes);
int decode_layer2(decoder_state* d, unsigned char* out, int* out_bytes);
