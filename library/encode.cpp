// Encode entry points: sample conversion, buffering into the frame buffer,
// one frame per frame_samples of input, the end-of-stream flush and the
// stream start.
//
// Output room is passed down as one int: 0 means no limit, a positive value
// is the bytes left in the caller's buffer, and a negative value means the
// buffer is already full (so any finished byte gives -1 and stays queued).
#include <cstdlib>
#include <cstring>

#include "analysis/replaygain.h"
#include "frame.h"
#include "resample.h"
#include "state.h"
#include "tags/tags.h"
#include "virn.h"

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
        return -2;
    }
    s->in_buffer_size = count;
    return 0;
}

// Shared by both entries and the flush: buffers count samples per channel and
// encodes a frame whenever enough are buffered.
int encode_buffer(virn_config* cfg, float* left, float* right, int count, unsigned char* out,
                  int room) {
    if (!is_resolved(cfg)) return -3;
    if (count <= 0) return 0;
    virn_state* s = cfg->state;

    int written = copy_finished_bytes(s, out, room, 0);
    if (written < 0) return written;

    const int frame_samples = cfg->frame_samples;
    int needed = GRANULE_LINES * s->granules_per_frame + 862;
    if (frame_samples + 752 > needed) needed = frame_samples + 752;

    if (s->channels_in == 2 && s->channels_out == 1)
        for (int i = 0; i < count; ++i) {
            left[i] = (left[i] + right[i]) * 0.5f;
            right[i] = 0.0f;
        }

    const float* in_l = left;
    const float* in_r = right ? right : left;
    while (count > 0) {
        const float* const input[2] = {in_l, in_r};
        int n_in = 0, n_out = 0;
        int fill = fill_frame_buffer(cfg, input, count, &n_in, &n_out);
        if (fill < 0) return fill;
        // Loudness of what is encoded, at the output rate; the flush's
        // silence does not count.
        if (!s->flushing && !s->replaygain.disabled)
            replaygain_feed(&s->replaygain, s->frame_buffer[0] + s->samples_buffered,
                            s->frame_buffer[1] + s->samples_buffered, n_out, s->channels_out,
                            cfg->output_rate);
        in_l += n_in;
        if (s->channels_out == 2) in_r += n_in;
        count -= n_in;
        s->samples_buffered += n_out;
        s->samples_owed += n_out;

        if (s->samples_buffered >= needed) {
            int result = encode_one_frame(cfg, s->frame_buffer[0], s->frame_buffer[1],
                                          out + written, room_after(room, written));
            cfg->frames_encoded += 1;
            // The frame is consumed even when its bytes could not be handed
            // out (they stay queued in the frame writer): keeping the samples
            // would encode them again and let the buffer overrun.
            s->samples_buffered -= frame_samples;
            s->samples_owed -= frame_samples;
            for (int ch = 0; ch < s->channels_out; ++ch)
                std::memmove(s->frame_buffer[ch], s->frame_buffer[ch] + frame_samples,
                             sizeof(float) * s->samples_buffered);
            if (result < 0) return result;
            written += result;
        }
        // A fill that consumed nothing cannot make progress on this input.
        if (n_in == 0) break;
    }
    return written;
}

}  // namespace

extern "C" {

int virn_encode_float(virn_config* cfg, float* left, float* right, int count, unsigned char* out,
                      int out_size) {
    if (!is_resolved(cfg)) return -3;
    if (count <= 0) return 0;
    const virn_state* s = cfg->state;
    bool right_read = s->channels_in == 2 || s->channels_out == 2;
    if (!left || (right_read && !right)) return -1;
    return encode_buffer(cfg, left, right, count, out, out_size);
}

int virn_encode_int(virn_config* cfg, const int32_t* left, const int32_t* right, int count,
                    unsigned char* out, int out_size) {
    if (!is_resolved(cfg)) return -3;
    if (count <= 0) return 0;
    virn_state* s = cfg->state;
    bool right_read = s->channels_in == 2 || s->channels_out == 2;
    if (!left || (right_read && !right)) return -1;
    if (reserve_in_buffer(s, count) < 0) return -2;

    float* l = s->in_buffer[0];
    float* r = s->in_buffer[1];
    for (int i = 0; i < count; ++i) l[i] = static_cast<float>(left[i] * INT_SAMPLE_SCALE);
    if (right_read)
        for (int i = 0; i < count; ++i) r[i] = static_cast<float>(right[i] * INT_SAMPLE_SCALE);
    else
        r = l;
    return encode_buffer(cfg, l, r, count, out, out_size);
}

int virn_flush(virn_config* cfg, unsigned char* out, int out_size) {
    if (!is_resolved(cfg)) return -3;
    virn_state* s = cfg->state;
    const int frame_samples = cfg->frame_samples;
    int padding = 1152;
    int total = 0;
    replaygain_finish_track(&s->replaygain);

    s->flushing = 1;
    while (s->samples_owed > 0) {
        if (reserve_in_buffer(s, frame_samples) < 0) return -2;
        std::memset(s->in_buffer[0], 0, sizeof(float) * frame_samples);
        std::memset(s->in_buffer[1], 0, sizeof(float) * frame_samples);
        int result = encode_buffer(cfg, s->in_buffer[0], s->in_buffer[1], frame_samples,
                                   out + total, room_after(out_size, total));
        s->samples_owed -= frame_samples;
        if (s->samples_owed < 0) padding -= s->samples_owed;
        if (result < 0) {
            s->flushing = 0;
            return result;
        }
        total += result;
    }
    s->flushing = 0;

    // A shortfall (-1) is reported by the writer and leaves the stream as it
    // is; a full buffer cannot take the fill and fails the flush.
    if (finish_bit_buffer(cfg) == WRITER_BUFFER_FULL) return WRITER_BUFFER_FULL;
    int frames = copy_finished_bytes(s, out + total, room_after(out_size, total), 1);
    if (frames < 0) return frames;
    total += frames;

    write_id3v1_tag(cfg);
    int tag = copy_finished_bytes(s, out + total, room_after(out_size, total), 0);
    if (tag < 0) return tag;
    total += tag;

    cfg->encoder_padding = padding;
    return total;
}

int virn_flush_nogap(virn_config* cfg, unsigned char* out, int out_size) {
    if (!is_resolved(cfg)) return -3;
    if (finish_bit_buffer(cfg) == WRITER_BUFFER_FULL) return WRITER_BUFFER_FULL;
    write_id3v1_tag(cfg);
    return copy_finished_bytes(cfg->state, out, out_size, 1);
}

int virn_start_stream(virn_config* cfg) {
    if (!cfg || !cfg->state) return -3;
    virn_state* s = cfg->state;
    cfg->frames_encoded = 0;
    write_id3v2_tag(cfg);
    std::memset(s->bitrate_mode_histogram, 0, sizeof s->bitrate_mode_histogram);
    if (cfg->write_info_tag) reserve_info_frame(cfg);
    return 0;
}

int virn_write_info_tag(virn_config* cfg, FILE* stream) {
    if (!is_resolved(cfg) || !cfg->write_info_tag) return 0;
    if (!stream || std::fseek(stream, 0, SEEK_SET) != 0) return -1;
    return write_info_frame(cfg, stream) < 0 ? -1 : 0;
}

int virn_max_output_bytes(const virn_config* cfg, int count) {
    if (!is_resolved(cfg)) return -3;
    (void)count;
    return 0;  // not yet computed
}

}  // extern "C"
