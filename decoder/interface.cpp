// SPDX-License-Identifier: BSD-2-Clause
// The library's decoder entry points: decoder instances, and the
// process-wide calls over the default instance.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decoder.h"
#include "virn.h"

// The public header names this record; its state is the decoder's.
struct virn_decoder {
    // The sole member, so a zero-filled virn_decoder is a zero-filled decoder_state, whose
    // initialised of 0 makes decode_call start it.
    virn::decoder_state state;
};

namespace virn {

namespace {

// The instance behind virn_decode_init and virn_decode_frame_headers*: a
// zero-filled record, started on its first use.
virn_decoder default_decoder;

int samples_per_frame(const frame_header& h) {
    if (h.layer == 1) return 384;
    if (h.layer == 2) return 1152;
    return h.reduced_rate ? 576 : 1152;
}

// What a decoding round that asks for more input may still have done: read
// a header, side information or main data, or dropped queued bytes (junk, a
// tag, the header frame).
struct progress_mark {
    int32_t buffered_bytes, have_header, have_side_info, have_main_data, info_frame_found;
    int64_t skip_pending;
};

progress_mark mark_of(const decoder_state* d) {
    return {d->buffered_bytes, d->have_header,      d->have_side_info,
            d->have_main_data, d->info_frame_found, d->skip_pending};
}

bool same_mark(const progress_mark& a, const progress_mark& b) {
    return a.buffered_bytes == b.buffered_bytes && a.have_header == b.have_header &&
           a.have_side_info == b.have_side_info && a.have_main_data == b.have_main_data &&
           a.info_frame_found == b.info_frame_found && a.skip_pending == b.skip_pending;
}

// drain: go on while rounds make progress, so that 0 means that no complete
// frame is queued (the instance calls). Without it, the stream's first
// header and the header frame each end a call with 0 (the process-wide
// calls, whose callers count on those zeros).
int decode_call(decoder_state* d, const unsigned char* data, int size, int16_t* left,
                int16_t* right, mp3_stream_info* info, int* encoder_delay, int* encoder_padding,
                bool drain) {
    if (!info || !left || !right || size < 0 || (size > 0 && !data)) return VIRN_ERR_INVALID;
    if (!d->initialised) init_decoder(d);
    info->header_seen = 0;
    int out_bytes = 0;
    unsigned char* area = d->output_area;
    progress_mark before = mark_of(d);
    int rc = decode_frame(d, data, size, area, OUTPUT_AREA_BYTES, &out_bytes);
    // A frame that gives no samples (its main data reach back before the
    // stream's start) would look like a call that needs more input and stop
    // a caller that drains the queue; the next frame is decoded instead.
    // Every round closes a frame, consumes input or returns, so the loop ends.
    for (;;) {
        if (rc == DECODE_OK && out_bytes == 0) {
            rc = decode_frame(d, nullptr, 0, area, OUTPUT_AREA_BYTES, &out_bytes);
            continue;
        }
        if (!drain || rc != DECODE_NEED_MORE) break;
        const progress_mark after = mark_of(d);
        if (same_mark(before, after)) break;
        before = after;
        rc = decode_frame(d, nullptr, 0, area, OUTPUT_AREA_BYTES, &out_bytes);
    }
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
    if (rc != DECODE_OK) return VIRN_ERR_INVALID;
    // The area holds interleaved 16-bit samples as bytes: copied, not read
    // through an int16_t pointer.
    if (d->header.channels == 1) {
        int n = out_bytes / 2;
        memcpy(left, area, (size_t)n * 2);
        return n;
    }
    if (d->header.channels == 2) {
        int n = out_bytes / 4;
        for (int i = 0; i < n; ++i) {
            memcpy(&left[i], area + 4 * i, 2);
            memcpy(&right[i], area + 4 * i + 2, 2);
        }
        return n;
    }
    return VIRN_ERR_INVALID;
}

}  // namespace

// The caller owns the record and gives it back through virn_decoder_destroy, whose free matches
// this calloc. Null means that memory ran out.
extern "C" VIRN_EXPORT virn_decoder* virn_decoder_create(void) {
    virn_decoder* dec = (virn_decoder*)calloc(1, sizeof(virn_decoder));
    if (!dec) return nullptr;
    init_decoder(&dec->state);
    return dec;
}

extern "C" VIRN_EXPORT int virn_decoder_decode(virn_decoder* dec, const unsigned char* data,
                                               int size, int16_t* left, int16_t* right,
                                               mp3_stream_info* info) {
    if (!dec) return VIRN_ERR_INVALID;
    return decode_call(&dec->state, data, size, left, right, info, nullptr, nullptr, true);
}

extern "C" VIRN_EXPORT int virn_decoder_decode_delay(virn_decoder* dec, const unsigned char* data,
                                                     int size, int16_t* left, int16_t* right,
                                                     mp3_stream_info* info, int* encoder_delay,
                                                     int* encoder_padding) {
    if (!dec) return VIRN_ERR_INVALID;
    return decode_call(&dec->state, data, size, left, right, info, encoder_delay, encoder_padding,
                       true);
}

// The queued input is a separate allocation and must go before the record that points to it. The
// handle from virn_decoder_default must not come here: it is static storage, not from calloc.
extern "C" VIRN_EXPORT void virn_decoder_destroy(virn_decoder* dec) {
    if (!dec) return;
    free_decoder_input(&dec->state);
    free(dec);
}

extern "C" VIRN_EXPORT void virn_decoder_set_message_callback(virn_decoder* dec,
                                                              virn_decoder_message_fn callback,
                                                              void* user) {
    if (!dec) return;
    dec->state.message_fn = callback;
    dec->state.message_user = user;
}

// The caller shares this instance, with its stream position, with the process-wide calls below. It
// may be fetched before virn_decode_init, as the first decode call starts it.
extern "C" VIRN_EXPORT virn_decoder* virn_decoder_default(void) {
    return &default_decoder;
}

// Without this mark the last frame would wait for following data to confirm it. Calls with size 0
// can then drain what is queued.
extern "C" VIRN_EXPORT void virn_decoder_end_input(virn_decoder* dec) {
    if (dec) dec->state.end_of_input = 1;
}

extern "C" VIRN_EXPORT int virn_decoder_restart(virn_decoder* dec) {
    if (!dec) return VIRN_ERR_INVALID;
    init_decoder(&dec->state);
    return VIRN_OK;
}

// A null handle gives 0, the same as a decoder without messages.
extern "C" VIRN_EXPORT long virn_decoder_message_count(const virn_decoder* dec) {
    return dec ? dec->state.message_count : 0;
}

// Returns 0 each time, since the instance's address is never null.
extern "C" VIRN_EXPORT int virn_decode_init(void) {
    return virn_decoder_restart(&default_decoder);
}

extern "C" VIRN_EXPORT int virn_decode_frame_headers(const unsigned char* data, int size,
                                                     int16_t* left, int16_t* right,
                                                     mp3_stream_info* info) {
    return decode_call(&default_decoder.state, data, size, left, right, info, nullptr, nullptr,
                       false);
}

extern "C" VIRN_EXPORT int virn_decode_frame_headers_delay(const unsigned char* data, int size,
                                                           int16_t* left, int16_t* right,
                                                           mp3_stream_info* info,
                                                           int* encoder_delay,
                                                           int* encoder_padding) {
    return decode_call(&default_decoder.state, data, size, left, right, info, encoder_delay,
                       encoder_padding, false);
}

}  // namespace virn
