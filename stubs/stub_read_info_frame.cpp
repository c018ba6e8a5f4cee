// Stand-in for the Xing/Info frame reader of the tags stage until it lands:
// enough of the layout for the decoder's tests (magic, flags, frame count,
// encoder delay and padding, frame size).
#include <cstring>

#include "bitstream/tables.h"
#include "tags/tags.h"

// Recognizes an info frame by its magic and unpacks the optional fields behind it, returning 1 on
// a match and 0 otherwise. Each flag bit says whether its field is present, so the read position
// moves on field by field and their order matters. On a 0 return, flags is the sole field written.
int read_info_frame(info_frame_data* data, const unsigned char* frame, int size) {
    data->flags = 0;
    if (size < 4) return 0;
    int mpeg1 = (frame[1] >> 3) & 1;
    int mono = (frame[3] >> 6) == 3;
    // The magic follows the 4-byte header and the side info, whose size depends on version and
    // channels: MPEG-1 stereo puts it at 4 + 32 = 36.
    int o = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    if (size < o + 8) return 0;
    if (memcmp(frame + o, "Xing", 4) != 0 && memcmp(frame + o, "Info", 4) != 0) return 0;
    auto be32 = [&](int p) {
        return (int32_t)((uint32_t)frame[p] << 24 | (uint32_t)frame[p + 1] << 16 |
                         (uint32_t)frame[p + 2] << 8 | frame[p + 3]);
    };
    int kbps = bitrate_table[mpeg1][frame[2] >> 4];
    int sf = (frame[2] >> 2) & 3;
    int rate = sf == 3 ? -1 : samplerate_table[mpeg1][sf];
    if ((frame[1] >> 4) == 0xE && rate > 0) rate /= 2;
    data->mpeg1 = mpeg1;
    data->sample_rate = rate;
    data->flags = be32(o + 4);
    int p = o + 8;
    data->frame_count = data->byte_count = 0;
    data->vbr_scale = -1;
    if (data->flags & 1) data->frame_count = be32(p), p += 4;
    if (data->flags & 2) data->byte_count = be32(p), p += 4;
    if (data->flags & 4) p += 100;
    if (data->flags & 8) data->vbr_scale = be32(p), p += 4;
    data->frame_size = rate > 0 && kbps > 0 ? kbps * (mpeg1 ? 144000 : 72000) / rate : 0;
    data->encoder_delay = data->encoder_padding = -1;
    if (p + 24 <= size) {
        // Two 12-bit values share three bytes: 0x24 0x05 0x40 gives delay 576 and padding 1344.
        int delay = frame[p + 21] * 16 + (frame[p + 22] >> 4);
        int padding = (frame[p + 22] & 15) * 256 + frame[p + 23];
        data->encoder_delay = delay > 3000 ? -1 : delay;
        data->encoder_padding = padding > 3000 ? -1 : padding;
    }
    return 1;
}
