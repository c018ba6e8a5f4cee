// Stand-in for the MPEG decoder while it is built on its own branch: it finds
// and checks frame headers (all three layers, fixed bitrates only), skips a
// Xing/Info header frame while keeping its frame count, delay and padding,
// and returns, for each complete frame, a known sample pattern instead of
// decoded audio: left sample n of the stream is (n % 20000) - 10000, right
// the negated value minus 1. Mono frames fill only the left array.
#include <cstring>
#include <vector>

#include "virn.h"

// Lets tests that need real decoded audio recognise the stand-in.
extern "C" const int virn_stand_in_decoder = 1;

namespace {

// Filled by parse_header from the four header bytes alone. The byte count covers the whole frame
// including its header, and decode uses it to decide when a frame is complete and how much to
// drop.
struct frame_header {
    int layer;         // 1, 2, 3
    int version_flag;  // 1 MPEG-1, 0 MPEG-2/2.5
    int sample_rate;
    int bitrate_kbps;
    int mode;
    int mode_extension;
    int channels;
    int samples_per_frame;
    int bytes;
    int side_info_bytes;  // Layer III
};

// Bytes stay in the queue between calls until a whole frame has arrived. A tag_frames of 0 means
// no frame count is known, and -1 in tag_delay or tag_padding means that value is unknown.
struct stub_state {
    std::vector<unsigned char> queue;
    bool first_header_seen = false;
    bool info_checked = false;
    bool have_header = false;
    frame_header last{};
    long long produced = 0;
    int tag_frames = 0;
    int tag_delay = -1;
    int tag_padding = -1;
};

// Both public decode calls work on this one object, so streams cannot be interleaved.
// virn_decode_init has to run before a new stream, or queued bytes, tag values and the sample
// position carry over.
stub_state state;

// Rows are chosen by version_flag and columns by the header's bitrate index. Columns 0 and 15 are
// placeholders, since parse_header rejects those indexes before looking here.
const int layer1_kbps[2][16] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0}};
const int layer2_kbps[2][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0}};

// Needs four readable bytes at b. The reserved version, layer and rate codes are refused, and so
// is bitrate index 0, because a free-format header does not give the frame length.
bool parse_header(const unsigned char* b, frame_header* h) {
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
    int version = (b[1] >> 3) & 3;  // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
    int layer_bits = (b[1] >> 1) & 3;
    int bitrate_index = b[2] >> 4;
    int rate_index = (b[2] >> 2) & 3;
    if (version == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 ||
        rate_index == 3)
        return false;
    static const int rates[3] = {44100, 48000, 32000};
    h->layer = 4 - layer_bits;
    h->version_flag = version == 3;
    // MPEG-2 halves the MPEG-1 rate and MPEG-2.5 quarters it, so 44100 becomes 22050 or 11025.
    h->sample_rate = rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    h->mode = b[3] >> 6;
    h->mode_extension = (b[3] >> 4) & 3;
    h->channels = h->mode == 3 ? 1 : 2;
    int padding = (b[2] >> 1) & 1;
    if (h->layer == 1) {
        h->bitrate_kbps = layer1_kbps[h->version_flag][bitrate_index];
        h->samples_per_frame = 384;
        h->bytes = (12000 * h->bitrate_kbps / h->sample_rate + padding) * 4;
    } else if (h->layer == 2) {
        h->bitrate_kbps = layer2_kbps[h->version_flag][bitrate_index];
        h->samples_per_frame = 1152;
        h->bytes = 144000 * h->bitrate_kbps / h->sample_rate + padding;
    } else {
        h->bitrate_kbps = virn_bitrate_kbps(h->version_flag, bitrate_index);
        h->samples_per_frame = h->version_flag ? 1152 : 576;
        // The factor is samples per frame / 8 * 1000, hence half as much for 576-sample frames. At
        // 128 kbps and 44100 Hz, 144000 * 128 / 44100 truncates to 417, or 418 with padding.
        h->bytes = (h->version_flag ? 144000 : 72000) * h->bitrate_kbps / h->sample_rate + padding;
    }
    h->side_info_bytes =
        h->version_flag ? (h->channels == 1 ? 17 : 32) : (h->channels == 1 ? 9 : 17);
    // A frame longer than its header also means that dropping one always moves the queue forward.
    return h->bytes > 4;
}

void describe(const frame_header& h, mp3_stream_info* info) {
    info->header_seen = 1;
    info->channels = h.channels;
    info->sample_rate = h.sample_rate;
    info->mode = h.mode;
    info->mode_extension = h.mode_extension;
    info->samples_per_frame = h.samples_per_frame;
    info->bitrate_kbps = h.bitrate_kbps;
    // Without a tag count the two totals are left as the caller had them. With 100 frames of 1152
    // samples, total_samples becomes 115200.
    if (state.tag_frames > 0) {
        info->total_frames = state.tag_frames;
        info->total_samples = state.tag_frames * h.samples_per_frame;
    }
}

// Drops bytes until a header starts the queue; false when none is buffered.
bool find_header(frame_header* h) {
    size_t at = 0;
    while (at + 4 <= state.queue.size() && !parse_header(&state.queue[at], h)) ++at;
    // A failed scan keeps the last three bytes, because a header may be split across two calls.
    // Ten bytes of junk shrink to three, and the size test below then reports no header.
    state.queue.erase(state.queue.begin(), state.queue.begin() + static_cast<long>(at));
    return state.queue.size() >= 4;
}

// Each call yields at most one frame. A return of 0 can mean more data is needed, a tag was
// skipped or a header was just reported, so buffered frames are drained by calling again with size
// 0.
int decode(const unsigned char* data, int size, int16_t* left, int16_t* right,
           mp3_stream_info* info, int* delay, int* padding) {
    info->header_seen = 0;
    if (data && size > 0) state.queue.insert(state.queue.end(), data, data + size);
    frame_header h{};
    if (!find_header(&h)) {
        if (state.have_header) describe(state.last, info);
        return 0;
    }
    if (!state.info_checked) {
        // Layer III header frame: "Xing" or "Info" after the side information.
        size_t o = 4 + static_cast<size_t>(h.side_info_bytes);
        // 144 bytes cover the largest tag read below: 8 for name and flags, 4 + 4 + 100 + 4 for
        // the optional fields, and 24 up to the last padding byte. Until they arrive, header_seen
        // stays 0.
        if (state.queue.size() < o + 144) return 0;
        state.info_checked = true;
        const unsigned char* f = &state.queue[0];
        if (h.layer == 3 && (memcmp(f + o, "Xing", 4) == 0 || memcmp(f + o, "Info", 4) == 0)) {
            if (state.queue.size() < static_cast<size_t>(h.bytes)) {
                // Clearing the flag makes the next call examine the same frame again once more of
                // it has arrived.
                state.info_checked = false;
                return 0;
            }
            int flags = f[o + 7];
            size_t p = o + 8;
            if (flags & 1) {
                state.tag_frames = (f[p] << 24) | (f[p + 1] << 16) | (f[p + 2] << 8) | f[p + 3];
                p += 4;
            }
            if (flags & 2) p += 4;
            if (flags & 4) p += 100;
            if (flags & 8) p += 4;
            if (p + 24 <= static_cast<size_t>(h.bytes) && state.tag_frames > 0) {
                // Delay and padding are 12-bit values packed into three bytes. Bytes 0x24 0x04
                // 0x50 give 36 * 16 + 0 = 576 and 4 * 256 + 80 = 1104.
                state.tag_delay = f[p + 21] * 16 + f[p + 22] / 16;
                state.tag_padding = (f[p + 22] & 15) * 256 + f[p + 23];
                if (state.tag_delay > 3000) state.tag_delay = -1;
                if (state.tag_padding > 3000) state.tag_padding = -1;
                // The caller's values are written only on this path, so they should be preset to
                // something that means unknown.
                if (delay) *delay = state.tag_delay;
                if (padding) *padding = state.tag_padding;
            }
            state.queue.erase(state.queue.begin(), state.queue.begin() + h.bytes);
            state.last = h;
            state.have_header = true;
            describe(h, info);
            return 0;
        }
    }
    state.last = h;
    state.have_header = true;
    describe(h, info);
    if (!state.first_header_seen) {
        // The very first frame is reported before it is decoded.
        state.first_header_seen = true;
        // Nothing is removed from the queue here, so the next call finds the same header and can
        // decode that frame.
        return 0;
    }
    if (state.queue.size() < static_cast<size_t>(h.bytes)) return 0;
    state.queue.erase(state.queue.begin(), state.queue.begin() + h.bytes);
    for (int i = 0; i < h.samples_per_frame; ++i) {
        // The position runs on from frame to frame, so the ramp has no seam. With 1152-sample
        // frames the second one starts at -8848 on the left and 8847 on the right.
        int v = static_cast<int>((state.produced + i) % 20000) - 10000;
        left[i] = static_cast<int16_t>(v);
        if (h.channels == 2) right[i] = static_cast<int16_t>(-v - 1);
    }
    state.produced += h.samples_per_frame;
    return h.samples_per_frame;
}

}  // namespace

int virn_decode_init(void) {
    state = stub_state{};
    return 0;
}

int virn_decode_frame_headers(const unsigned char* data, int size, int16_t* left, int16_t* right,
                              mp3_stream_info* info) {
    return decode(data, size, left, right, info, nullptr, nullptr);
}

int virn_decode_frame_headers_delay(const unsigned char* data, int size, int16_t* left,
                                    int16_t* right, mp3_stream_info* info, int* encoder_delay,
                                    int* encoder_padding) {
    return decode(data, size, left, right, info, encoder_delay, encoder_padding);
}
