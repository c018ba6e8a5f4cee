// The library's decoder entry points over the process-wide decoder.
#include <climits>
#include <cstring>

#include "decoder.h"
#include "virn.h"

namespace {

// The decoder's PCM output area: one frame of 16-bit samples.
constexpr int OUTPUT_AREA_BYTES = 8192;
unsigned char output_area[OUTPUT_AREA_BYTES];

int samples_per_frame(const frame_header& h) {
    if (h.layer == 1) return 384;
    if (h.layer == 2) return 1152;
    return h.reduced_rate ? 576 : 1152;
}

int decode_call(const unsigned char* data, int size, int16_t* left, int16_t* right,
                mp3_stream_info* info, int* encoder_delay, int* encoder_padding) {
    decoder_state* d = &decoder;
    info->header_seen = 0;
    int out_bytes = 0;
    int rc = decode_frame(d, data, size, output_area, OUTPUT_AREA_BYTES, &out_bytes);
    // A frame that gives no samples (its main data reach back before the
    // stream's start) would look like a call that needs more input and stop
    // a caller that drains the queue; the next frame is decoded instead.
    // Every round closes a frame or returns, so the loop ends.
    while (rc == DECODE_OK && out_bytes == 0)
        rc = decode_frame(d, nullptr, 0, output_area, OUTPUT_AREA_BYTES, &out_bytes);
    if (d->have_header || d->previous_frame_bytes >= 0 || d->frame_bytes > 0) {
        const frame_header& h = d->header;
        info->header_seen = 1;
        info->channels = h.channels;
        info->sample_rate = decoder_sample_rate(h.sampling_frequency);
        info->mode = h.mode;
        info->mode_extension = h.mode_extension;
        info->samples_per_frame = samples_per_frame(h);
        int length = d->previous_frame_bytes >= 0 ? d->previous_frame_bytes : d->frame_bytes;
        if (length > 0) {
            double kbps =
                8.0 * (length + 4) * info->sample_rate / (info->samples_per_frame * 1000.0);
            info->bitrate_kbps = (int)(kbps + 0.5);
        } else {
            info->bitrate_kbps = layer_bitrate_kbps(&h);
        }
        if (d->info_frame_found && d->tag_frames > 0) {
            info->total_frames = d->tag_frames;
            // A count from a damaged tag may not fit: the total stops at INT_MAX.
            long long total = (long long)d->tag_frames * info->samples_per_frame;
            info->total_samples = total > INT_MAX ? INT_MAX : (int)total;
            if (encoder_delay) *encoder_delay = d->tag_delay;
            if (encoder_padding) *encoder_padding = d->tag_padding;
        }
    }
    if (rc == DECODE_NEED_MORE) return 0;
    if (rc != DECODE_OK) return -1;
    const int16_t* pcm = (const int16_t*)output_area;
    if (d->header.channels == 1) {
        int n = out_bytes / 2;
        memcpy(left, pcm, (size_t)n * 2);
        return n;
    }
    if (d->header.channels == 2) {
        int n = out_bytes / 4;
        for (int i = 0; i < n; ++i) {
            left[i] = pcm[2 * i];
            right[i] = pcm[2 * i + 1];
        }
        return n;
    }
    return -1;
}

}  // namespace

int virn_decode_init(void) {
    free_decoder_input(&decoder);
    init_decoder(&decoder);
    return 0;
}

int virn_decode_frame_headers(const unsigned char* data, int size, int16_t* left, int16_t* right,
                              mp3_stream_info* info) {
    return decode_call(data, size, left, right, info, nullptr, nullptr);
}

int virn_decode_frame_headers_delay(const unsigned char* data, int size, int16_t* left,
                                    int16_t* right, mp3_stream_info* info, int* encoder_delay,
                                    int* encoder_padding) {
    return decode_call(data, size, left, right, info, encoder_delay, encoder_padding);
}
