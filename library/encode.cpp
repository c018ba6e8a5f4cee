// SPDX-License-Identifier: BSD-2-Clause
// Encode entry points: sample conversion, buffering into the frame buffer,
// one frame per frame_samples of input, the end-of-stream flush and the
// stream start.
//
// Output room is passed down as one int: 0 means no limit, a positive value
// is the bytes left in the caller's buffer, and a negative value means the
// buffer is already full (so any finished byte gives -1 and stays queued).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "analysis/replaygain.h"
#include "cpu.h"
#include "frame.h"
#include "frame_buffer.h"
#include "mpeg/frame.h"
#include "resample.h"
#include "state.h"
#include "tags/tags.h"
#include "threads.h"
#include "virn.h"

namespace virn {

namespace {

// Scale of the integer entry: full 32-bit range onto the 16-bit scale.
constexpr double INT_SAMPLE_SCALE = 1.52587890625e-05;  // 2^-16

bool is_resolved(const virn_config* cfg) {
    return cfg && cfg->state && cfg->state->check_value == VIRN_CHECK_VALUE;
}

// Room left after used bytes of a buffer of room bytes (same convention).
int room_after(int room, int used) {
    if (room == 0) return 0;
    if (room < 0) return -1;
    int left = room - used;
    return left > 0 ? left : -1;
}

// Makes both scratch arrays hold at least count samples.
int reserve_in_buffer(virn_state* s, int count) {
    if (s->in_buffer[0] && s->in_buffer[1] && s->in_buffer_size >= count) return 0;
    std::free(s->in_buffer[0]);
    std::free(s->in_buffer[1]);
    size_t bytes = sizeof(float) * static_cast<size_t>(count > 0 ? count : 1);
    s->in_buffer[0] = static_cast<float*>(std::malloc(bytes));
    s->in_buffer[1] = static_cast<float*>(std::malloc(bytes));
    if (!s->in_buffer[0] || !s->in_buffer[1]) {
        std::free(s->in_buffer[0]);
        std::free(s->in_buffer[1]);
        s->in_buffer[0] = s->in_buffer[1] = nullptr;
        s->in_buffer_size = 0;
        virn_report_error(s, "Error: can't allocate in_buffer buffer\n");
        return VIRN_ERR_NO_MEMORY;
    }
    s->in_buffer_size = count;
    return 0;
}

// Samples the frame buffer must hold before a frame is encoded: the frame
// and the analysis look-ahead.
int samples_needed(const virn_config* cfg) {
    int needed = GRANULE_LINES * cfg->state->granules_per_frame + 862;
    if (cfg->frame_samples + 752 > needed) needed = cfg->frame_samples + 752;
    return needed;
}

// Encodes the frame at the start of the frame buffer and shifts the buffer
// by one frame. Bytes written, or a negative code.
int encode_buffered_frame(virn_config* cfg, unsigned char* out, int room) {
    virn_state* s = cfg->state;
    const int frame_samples = cfg->frame_samples;
    int result = segments_active(s)
                     ? take_segment_frame(cfg, samples_needed(cfg), out, room)
                     : encode_one_frame(cfg, s->frame_buffer[0], s->frame_buffer[1], out, room);
    cfg->frames_encoded += 1;
    // The frame is consumed even when its bytes could not be handed out (they
    // stay queued in the frame writer): keeping the samples would encode them
    // again and let the buffer overrun.
    s->samples_buffered -= frame_samples;
    s->samples_owed -= frame_samples;
    for (int ch = 0; ch < s->channels_out; ++ch)
        std::memmove(s->frame_buffer[ch], s->frame_buffer[ch] + frame_samples,
                     sizeof(float) * s->samples_buffered);
    return result;
}

// Takes n_out new outputs at samples_buffered into the stream's totals and
// the loudness analysis, then encodes a frame when enough are buffered.
int take_outputs(virn_config* cfg, int n_out, unsigned char* out, int room) {
    virn_state* s = cfg->state;
    if (!s->replaygain.disabled)
        replaygain_feed(&s->replaygain, s->frame_buffer[0] + s->samples_buffered,
                        s->frame_buffer[1] + s->samples_buffered, n_out, s->channels_out,
                        cfg->output_rate, (s->cpu_features & CPU_AVX2) != 0);
    s->samples_buffered += n_out;
    s->samples_owed += n_out;
    s->resample.outputs_made += n_out;
    if (s->samples_buffered < samples_needed(cfg)) return 0;
    return encode_buffered_frame(cfg, out, room);
}

// Shared by both entries: buffers count samples per channel and encodes a
// frame whenever enough are buffered. right is read only for stereo output.
int encode_buffer(virn_config* cfg, const float* left, const float* right, int count,
                  unsigned char* out, int room) {
    virn_state* s = cfg->state;
    // A version 2 tag still queued, with a buffer that may not hold it and
    // this call's frames: the tag goes out in pieces from the start. Handed
    // out whole, it would leave the frames behind it too little room.
    const size_t lead = pending_lead_bytes(&s->bs);
    int first_room = room;
    if (room > 0 && lead > 0 && room < virn_max_output_bytes(cfg, count) &&
        lead < static_cast<size_t>(room))
        first_room = static_cast<int>(lead);
    int written = copy_finished_bytes(s, out, first_room, 0);
    if (written < 0) return written;
    s->resample.inputs_given += count;

    const float* in_l = left;
    const float* in_r = right ? right : left;
    while (count > 0) {
        const float* const input[2] = {in_l, in_r};
        int n_in = 0, n_out = 0;
        int fill = fill_frame_buffer(cfg, input, count, &n_in, &n_out);
        if (fill < 0) return fill;
        in_l += n_in;
        if (s->channels_out == 2) in_r += n_in;
        count -= n_in;
        int result = take_outputs(cfg, n_out, out + written, room_after(room, written));
        if (result < 0) return result;
        written += result;
        // A fill that consumed nothing cannot make progress on this input.
        if (n_in == 0) break;
    }
    return written;
}

// Pushes silence through the resampler until every output owed for the
// input given is in the frame buffer (those outputs carry the input's tail
// and are analysed like the rest). Adds the bytes written to *total.
int drain_resampler(virn_config* cfg, unsigned char* out, int out_size, int* total) {
    virn_state* s = cfg->state;
    if (s->resample_ratio == 1.0f) return 0;
    const int64_t owed =
        resampled_count(s->resample.inputs_given, cfg->input_rate, cfg->output_rate);
    const double ratio = static_cast<double>(cfg->input_rate) / cfg->output_rate;
    int idle = 0;
    while (s->resample.outputs_made < owed) {
        int64_t left_over = owed - s->resample.outputs_made;
        int want =
            left_over < cfg->frame_samples ? static_cast<int>(left_over) : cfg->frame_samples;
        // Enough silence for want outputs and the filter's reach.
        int inputs = static_cast<int>(std::ceil(want * ratio)) + 40;
        if (reserve_in_buffer(s, inputs) < 0) return VIRN_ERR_NO_MEMORY;
        std::memset(s->in_buffer[0], 0, sizeof(float) * inputs);
        std::memset(s->in_buffer[1], 0, sizeof(float) * inputs);
        const float* const input[2] = {s->in_buffer[0], s->in_buffer[1]};
        int n_in = 0, n_out = 0;
        int fill = fill_frame_buffer_limited(cfg, input, inputs, want, &n_in, &n_out);
        if (fill < 0) return fill;
        int result = take_outputs(cfg, n_out, out + *total, room_after(out_size, *total));
        if (result < 0) return result;
        *total += result;
        // Each pass makes outputs; two in a row without any cannot happen
        // unless the resampler's state is broken.
        idle = n_out == 0 ? idle + 1 : 0;
        if (idle > 2) break;
    }
    return 0;
}

// A stream after virn_flush starts as the record's first one did: the
// encoder delay ahead of its first sample, the resampler without history,
// and its own sample totals, so that its delay and padding describe it. The
// flush left only silence behind in the frame buffer.
void restart_sample_accounting(virn_state* s) {
    s->samples_owed = START_SAMPLES_OWED;
    s->samples_buffered = START_SAMPLES_BUFFERED;
    std::memset(s->frame_buffer, 0, sizeof s->frame_buffer);
    free_resampler(&s->resample);
    resampler_state& r = s->resample;
    r.resample_time[0] = r.resample_time[1] = 0.0;
    r.inputs_given = r.outputs_made = 0;
}

// What the encode calls check before they take anything: a resolved record,
// a stream not yet ended by virn_flush, and room for the most the call may
// return. A refused call changes nothing, so that the caller may retry the
// same samples with a larger buffer. A version 2 tag still going out may go
// in pieces, so its bytes need no room of their own; but not right after a
// flush (the writer then hands out only whole streams).
int refuse_call(const virn_config* cfg, int count, const unsigned char* out, int out_size) {
    if (!is_resolved(cfg)) return VIRN_ERR_NOT_RESOLVED;
    const virn_state* s = cfg->state;
    if (s->stream_ended) return VIRN_ERR_STREAM_ENDED;
    if (!out) return VIRN_ERR_NULL_ARRAY;
    const bool in_pieces = count > 0 && pending_lead_bytes(&s->bs) > 0 && !s->bs.finished;
    if (out_size > 0 && !in_pieces && out_size < virn_max_output_bytes(cfg, count))
        return VIRN_ERR_OUT_TOO_SMALL;
    return VIRN_OK;
}

}  // namespace

extern "C" {

extern "C" VIRN_EXPORT int virn_encode_float(virn_config* cfg, float* left, float* right, int count,
                                             unsigned char* out, int out_size) {
    if (!is_resolved(cfg)) return VIRN_ERR_NOT_RESOLVED;
    if (count <= 0) return 0;
    virn_state* s = cfg->state;
    bool right_read = s->channels_in == 2 || s->channels_out == 2;
    if (!left || (right_read && !right)) return VIRN_ERR_NULL_ARRAY;
    if (int refused = refuse_call(cfg, count, out, out_size)) return refused;
    s->encoding_began = 1;
    if (s->channels_in == 2 && s->channels_out == 1) {
        // The mono mix goes to the scratch: the caller's arrays stay as given.
        if (reserve_in_buffer(s, count) < 0) return VIRN_ERR_NO_MEMORY;
        float* mix = s->in_buffer[0];
        for (int i = 0; i < count; ++i) mix[i] = (left[i] + right[i]) * 0.5f;
        return encode_buffer(cfg, mix, mix, count, out, out_size);
    }
    return encode_buffer(cfg, left, right, count, out, out_size);
}

extern "C" VIRN_EXPORT int virn_encode_int(virn_config* cfg, const int32_t* left,
                                           const int32_t* right, int count, unsigned char* out,
                                           int out_size) {
    if (!is_resolved(cfg)) return VIRN_ERR_NOT_RESOLVED;
    if (count <= 0) return 0;
    virn_state* s = cfg->state;
    bool right_read = s->channels_in == 2 || s->channels_out == 2;
    if (!left || (right_read && !right)) return VIRN_ERR_NULL_ARRAY;
    if (int refused = refuse_call(cfg, count, out, out_size)) return refused;
    s->encoding_began = 1;
    if (reserve_in_buffer(s, count) < 0) return VIRN_ERR_NO_MEMORY;

    float* l = s->in_buffer[0];
    float* r = s->in_buffer[1];
    for (int i = 0; i < count; ++i) l[i] = static_cast<float>(left[i] * INT_SAMPLE_SCALE);
    if (right_read)
        for (int i = 0; i < count; ++i) r[i] = static_cast<float>(right[i] * INT_SAMPLE_SCALE);
    else
        r = l;
    if (s->channels_in == 2 && s->channels_out == 1)
        for (int i = 0; i < count; ++i) l[i] = (l[i] + r[i]) * 0.5f;
    return encode_buffer(cfg, l, r, count, out, out_size);
}

extern "C" VIRN_EXPORT int virn_flush(virn_config* cfg, unsigned char* out, int out_size) {
    if (int refused = refuse_call(cfg, 0, out, out_size)) return refused;
    virn_state* s = cfg->state;
    s->encoding_began = 1;
    int total = 0;

    // The resampler's tail carries input and is analysed like the rest; the
    // silence after it goes straight into the frame buffer and never is.
    s->flushing = 1;
    int drained = drain_resampler(cfg, out, out_size, &total);
    replaygain_finish_track(&s->replaygain);
    if (drained < 0) {
        s->flushing = 0;
        return drained;
    }
    // Then silence straight into the frame buffer until the encoder delay,
    // every owed output and one frame more are coded: samples_owed counts
    // delay + 1152 + outputs - frames x frame_samples.
    const int needed = samples_needed(cfg);
    while (s->samples_owed > 0) {
        for (int ch = 0; ch < s->channels_out; ++ch)
            if (s->samples_buffered < needed)
                std::memset(s->frame_buffer[ch] + s->samples_buffered, 0,
                            sizeof(float) * (needed - s->samples_buffered));
        if (s->samples_buffered < needed) s->samples_buffered = needed;
        int result = encode_buffered_frame(cfg, out + total, room_after(out_size, total));
        if (result < 0) {
            s->flushing = 0;
            return result;
        }
        total += result;
    }
    s->flushing = 0;
    // delay + outputs + padding = frames x frame_samples.
    int padding = 1152 - s->samples_owed;

    // A shortfall (-1) is reported by the writer and leaves the stream as it
    // is; a full buffer cannot take the fill and fails the flush.
    int frames;
    if (segments_active(s)) {
        frames = finish_segments(cfg, out + total, room_after(out_size, total));
    } else {
        if (finish_bit_buffer(&s->bs, writer_context_of(cfg)) == WRITER_BUFFER_FULL)
            return WRITER_BUFFER_FULL;
        frames = copy_finished_bytes(s, out + total, room_after(out_size, total), 1);
    }
    if (frames < 0) return frames;
    total += frames;

    write_id3v1_tag(cfg);
    int tag = copy_finished_bytes(s, out + total, room_after(out_size, total), 0);
    if (tag < 0) return tag;
    total += tag;

    cfg->encoder_padding = padding;
    s->stream_ended = 1;
    s->stream_open = 0;
    return total;
}

extern "C" VIRN_EXPORT int virn_flush_nogap(virn_config* cfg, unsigned char* out, int out_size) {
    if (int refused = refuse_call(cfg, 0, out, out_size)) return refused;
    cfg->state->encoding_began = 1;
    cfg->state->stream_open = 0;
    // Every stream of the sequence is a track of its own; the album is over
    // all of them.
    replaygain_finish_track(&cfg->state->replaygain);
    int segments = 0;
    if (segments_active(cfg->state)) {
        // The stream's last segment ends here; the next stream's first one
        // warms up on this stream's last frames, as one thread goes on from them.
        segments = finish_segments(cfg, out, out_size);
        if (segments < 0) return segments;
    } else if (cfg->frames_encoded > 0 &&
               finish_bit_buffer(&cfg->state->bs, writer_context_of(cfg)) == WRITER_BUFFER_FULL) {
        // A stream too short for a frame of its own has nothing to finish: its
        // samples go on into the next stream.
        return WRITER_BUFFER_FULL;
    }
    write_id3v1_tag(cfg);
    int tag = copy_finished_bytes(cfg->state, out + segments, room_after(out_size, segments), 1);
    return tag < 0 ? tag : segments + tag;
}

extern "C" VIRN_EXPORT int virn_start_stream(virn_config* cfg) {
    // A record never resolved has no bit buffer to queue the stream's start in.
    if (!is_resolved(cfg)) return VIRN_ERR_NOT_RESOLVED;
    virn_state* s = cfg->state;
    // A second start amid a stream would queue another reserved header frame
    // and tag, which no output bound counts.
    if (s->stream_open) return VIRN_ERR_STREAM_OPEN;
    s->stream_open = 1;
    if (s->stream_ended) restart_sample_accounting(s);
    s->stream_ended = 0;
    cfg->frames_encoded = 0;
    write_id3v2_tag(cfg);
    std::memset(s->bitrate_mode_histogram, 0, sizeof s->bitrate_mode_histogram);
    if (cfg->write_info_tag) reserve_info_frame(cfg);
    return VIRN_OK;
}

extern "C" VIRN_EXPORT int virn_write_info_tag(virn_config* cfg, FILE* stream) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    if (!is_resolved(cfg) || !cfg->write_info_tag) return VIRN_OK;
    if (!stream) return VIRN_ERR_INVALID;
    // Back where it was found, so that what the caller appends next (an APE
    // tag, say) lands after the audio.
    const long position = std::ftell(stream);
    if (position < 0 || std::fseek(stream, 0, SEEK_SET) != 0) return VIRN_ERR_INVALID;
    int result = write_info_frame(cfg, stream) < 0 ? VIRN_ERR_INVALID : VIRN_OK;
    if (std::fseek(stream, position, SEEK_SET) != 0) result = VIRN_ERR_INVALID;
    return result;
}

extern "C" VIRN_EXPORT int virn_max_output_bytes(const virn_config* cfg, int count) {
    if (!is_resolved(cfg)) return VIRN_ERR_NOT_RESOLVED;
    if (count < 0) return VIRN_ERR_INVALID;
    const virn_state* s = cfg->state;
    const int fs = cfg->frame_samples;
    const int64_t frame_bytes = largest_frame_bytes(cfg);

    // Outputs one call can add: its own and those the resampler's history
    // (32 taps) held back from earlier calls.
    int64_t outputs = count;
    if (s->resample_ratio != 1.0f)
        outputs =
            resampled_count(static_cast<int64_t>(count) + 40, cfg->input_rate, cfg->output_rate) +
            1;
    if (count == 0) {
        // The flush: what the buffer and the encoder delay hold (samples_owed
        // stays within samples_needed + 1200), the resampler's tail, and one
        // frame more.
        outputs = samples_needed(cfg) + 1200 + fs;
        if (s->resample_ratio != 1.0f)
            outputs += resampled_count(40, cfg->input_rate, cfg->output_rate) + 1;
    }
    // A frame is encoded per frame_samples outputs once the buffer holds its
    // look-ahead; the writer may still hold the bytes of frames whose main
    // data the reservoir lets run into later frames (at most 511 bytes).
    int64_t frames = outputs / fs + 2;
    int64_t bytes = frames * frame_bytes + 511;
    if (count == 0) bytes += 128;  // the ID3v1 tag
    bytes += static_cast<int64_t>(id3v2_pending_bytes(cfg));
    if (cfg->write_info_tag) bytes += s->info_frame_size;
    // With workers, the bytes of every segment in flight may come at once.
    if (segments_active(s)) bytes += segment_output_bound(cfg);
    return bytes > INT32_MAX ? INT32_MAX : static_cast<int>(bytes);
}

}  // extern "C"

}  // namespace virn
