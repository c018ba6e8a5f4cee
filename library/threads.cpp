// SPDX-License-Identifier: BSD-2-Clause
// Encoding in segments on several cores.
//
// The main thread still converts, resamples and analyses the loudness of
// every sample, in order, as with one thread; only the frames' coding moves
// to the workers. Each frame taken from the frame buffer goes into the
// segment being filled. A full segment (its frames, the warm-up frames before
// them and the look-ahead after them) goes to the workers. A worker copies
// the state the record had before its first frame, encodes the warm-up
// frames and throws their bytes away, encodes the segment's frames and
// completes the last of them, so that every segment is a run of whole
// frames. The main thread hands the segments' bytes out in order and keeps
// the whole-stream records (seek table, bitrate histogram, music CRC) from
// them.
//
// The bit reservoir crosses the joins as with one thread, by a fixed amount
// that depends on the stream's settings alone: a segment that another of its
// stream follows ends with at least that much in its reservoir (its last
// frames save it up and spend what lies above), and writes it as stuffing.
// The next segment starts with that reservoir after its warm-up (which codes
// the frames before it as that segment coded them), so its first frame's
// main_data_begin reaches back by that amount, and the main data that lies
// there comes first in its output. The main thread holds the stuffing back
// until the next segment is collected and puts those bytes in its place; at
// the end of a stream the stuffing stays. The first segment of a stream
// starts with main_data_begin 0, and the last spends everything.
//
// Memory stays bounded: one input store per worker and one more, and at
// most two segments beyond the workers' own in flight; the main thread waits
// for a store or a slot when all are in use.
#include "threads.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bitstream/crc.h"
#include "frame.h"
#include "mpeg/frame.h"
#include "state.h"
#include "tags/tags.h"

namespace virn {

namespace {

constexpr int MAX_WORKERS = 256;
constexpr int ERROR_NO_MEMORY = -2;

// The scaling the frame buffer applies to the caller's samples, per
// channel: a 16-bit value q stands for (q f[0]) f[1], computed in that order.
struct channel_scale {
    float f[2];
};

enum job_status { JOB_FREE, JOB_FILLING, JOB_QUEUED, JOB_RUNNING, JOB_DONE };

// The samples a segment is encoded from: the warm-up frames, the segment's
// frames and the last frame's look-ahead, per channel. A channel whose
// samples so far all come back bit for bit from 16-bit values (16-bit input,
// scaled or not, unless it is resampled or mixed to mono) is kept as those
// values, which halves the memory in flight; the first sample that does not
// turns the channel into floats.
struct input_store {
    unsigned char* bytes[2];  // room for floats; 16-bit values while !wide
    int wide[2];
    input_store* next_free;
};

struct segment_job {
    job_status status;
    int64_t first_frame;  // stream index of the segment's first frame
    int warmup;           // frames before it in the input
    int frames;           // the segment's own frames
    input_store* input;
    int input_length;  // samples per channel
    unsigned char* output;
    int output_length;
    uint8_t bitrate_index[SEGMENT_FRAMES];
    uint16_t frame_bytes[SEGMENT_FRAMES];
    int handoff_in;   // starts with the reservoir the segment before left it
    int handoff_out;  // leaves one to the segment after it
    int histogram[16][5];
    int result;  // 0, or the code of the frame or flush that failed
};

struct worker {
    thread_pool* pool;
    pthread_t thread;
    int started;
    float* window[2];  // one frame and its look-ahead of a 16-bit channel
    virn_config cfg;
    virn_state* state;
    ath_record* ath;
    vbr_tuning* vbr;
    psy_tuning* psy_tune;
};

}  // namespace

struct thread_pool {
    pthread_mutex_t lock;
    pthread_cond_t work_ready;  // a job was queued, or stop
    pthread_cond_t work_done;   // a job finished

    int worker_count;
    worker* workers;
    int stop;

    // The record as it was before its first frame: every worker's job starts
    // from it.
    virn_config template_cfg;
    virn_state* template_state;  // but for the stages' records, read from record_state
    const virn_state* record_state;
    ath_record template_ath;
    vbr_tuning template_vbr;
    psy_tuning template_psy_tune;
    int has_ath, has_vbr, has_psy_tune;

    int frame_samples;
    int lookahead;  // samples a frame reads past its own
    int channels;
    int store_samples;  // capacity of an input store per channel
    int output_capacity;
    float* silence;  // the right channel of mono frames
    channel_scale scale[2];

    input_store* stores;
    int store_count;
    input_store* free_stores;

    segment_job* jobs;
    int job_count;
    int64_t filled;   // jobs handed to the workers (or being filled: filled % job_count)
    int64_t written;  // jobs whose bytes went into the queue
    int filling;      // 1 while jobs[filled % job_count] takes frames

    // The last warmup_frames frames' samples: a ring of frames, frame k of
    // the stream in slot k % warmup_frames.
    int warmup_frames;
    float* history[2];
    int history_frames;
    int64_t frames_taken;

    // Bytes of finished segments not yet handed out, in order.
    unsigned char* queue;
    size_t queue_size, queue_start, queue_end;
    int failed;  // the first failed segment's code

    // The reservoir a full segment hands to the next of its stream, in
    // bytes: it ends with them as its last main-data bytes, and the next
    // segment's first frames reach back into them; their bytes come at the
    // start of the next segment's output and take the place of these.
    int handoff_bytes;
    int variable_bitrate;  // the frames choose their bitrate
    int header_bytes;      // header and side information of a frame
    int stream_segments;   // segments opened in the current stream
    int64_t handed_total;  // bytes handed out: the stream position of queue_start
    int64_t held_from;     // stream position from which bytes wait for the next
                           // segment's; -1 when none wait
    int held_count;        // bytes to be put in, at held_at (ascending)
    int64_t held_at[511];
};

namespace {

int available_processors() {
#ifdef CPU_COUNT
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

float scaled(int16_t q, const channel_scale& k) {
    float y = q;
    y = y * k.f[0];
    return y * k.f[1];
}

// The 16-bit value that stands for v bit for bit, if there is one.
bool narrow_value(float v, const channel_scale& k, int16_t* q) {
    const double unit = static_cast<double>(k.f[0]) * k.f[1];
    if (!(unit > 0)) return false;
    const double x = v / unit;
    if (!(x >= -32768.5 && x < 32767.5)) return false;
    *q = static_cast<int16_t>(x < 0 ? x - 0.5 : x + 0.5);
    const float back = scaled(*q, k);
    return std::memcmp(&back, &v, sizeof v) == 0;
}

// Turns the first count 16-bit values of a channel into floats, in place
// from the end (a float never overwrites a value not yet read).
void widen_channel(input_store* st, int ch, int count, const channel_scale& k) {
    unsigned char* b = st->bytes[ch];
    for (int i = count - 1; i >= 0; --i) {
        int16_t q;
        std::memcpy(&q, b + 2 * i, sizeof q);
        const float f = scaled(q, k);
        std::memcpy(b + 4 * i, &f, sizeof f);
    }
    st->wide[ch] = 1;
}

// Appends count samples to a channel of the store that holds at samples.
void store_samples(input_store* st, int ch, int at, const float* from, int count,
                   const channel_scale& k) {
    if (!st->wide[ch]) {
        unsigned char* b = st->bytes[ch] + 2 * static_cast<size_t>(at);
        for (int i = 0; i < count; ++i) {
            int16_t q;
            if (!narrow_value(from[i], k, &q)) {
                widen_channel(st, ch, at + i, k);
                from += i;
                at += i;
                count -= i;
                break;
            }
            std::memcpy(b + 2 * i, &q, sizeof q);
        }
    }
    if (st->wide[ch])
        std::memcpy(st->bytes[ch] + 4 * static_cast<size_t>(at), from, sizeof(float) * count);
}

// count samples of a channel from at on, as floats: in the store itself, or
// made from its 16-bit values in window.
const float* frame_samples_at(const input_store* st, int ch, int at, int count,
                              const channel_scale& k, float* window) {
    if (st->wide[ch]) return reinterpret_cast<const float*>(st->bytes[ch]) + at;
    const unsigned char* b = st->bytes[ch] + 2 * static_cast<size_t>(at);
    for (int i = 0; i < count; ++i) {
        int16_t q;
        std::memcpy(&q, b + 2 * i, sizeof q);
        window[i] = scaled(q, k);
    }
    return window;
}

// Bytes [begin, end) of a state.
struct state_range {
    size_t begin, end;
};

template <typename T>
state_range range_of(const virn_state* s, const T& member) {
    const size_t begin = static_cast<size_t>(reinterpret_cast<const char*>(&member) -
                                             reinterpret_cast<const char*>(s));
    return {begin, begin + sizeof member};
}

// The frame buffer, which a worker never reads.
state_range frame_buffer_range(const virn_state* s) {
    return range_of(s, s->frame_buffer);
}

// The filterbank's, the transform's and the model's records (members in
// that order): only encoding a frame writes them, which the main thread
// never does once it has workers, so the workers copy them from its state
// as they were before the first frame, and the template leaves them out.
state_range stage_range(const virn_state* s) {
    return {range_of(s, s->filterbank).begin, range_of(s, s->psy).end};
}

// Copies bytes [begin, end) of a state.
void copy_range(virn_state* to, const virn_state* from, size_t begin, size_t end) {
    std::memcpy(reinterpret_cast<char*>(to) + begin, reinterpret_cast<const char*>(from) + begin,
                end - begin);
}

// Copies the stages' records of a state but for the model's spreading
// tables (96 KB), which the copy reads from the state it was made from (see
// psy_state): their pages stay untouched.
void copy_stages(virn_state* to, const virn_state* from) {
    const psy_state& psy = from->psy;
    const state_range stages = stage_range(from);
    const state_range holes[2] = {
        {range_of(from, psy.spreading_long).begin, range_of(from, psy.spreading_long_level).end},
        range_of(from, psy.spreading_short)};
    size_t at = stages.begin;
    for (const state_range& hole : holes) {
        copy_range(to, from, at, hole.begin);
        at = hole.end;
    }
    copy_range(to, from, at, stages.end);
}

// Copies a state but for its frame buffer and the stages' records: the
// pages not copied stay untouched.
void copy_template(virn_state* to, const virn_state* from) {
    state_range first = frame_buffer_range(from), second = stage_range(from);
    if (second.begin < first.begin) std::swap(first, second);
    copy_range(to, from, 0, first.begin);
    copy_range(to, from, first.end, second.begin);
    copy_range(to, from, second.end, sizeof *from);
}

int workers_wanted(const virn_state* s) {
    const int n = s->thread_setting > 0 ? s->thread_setting : available_processors();
    return n < MAX_WORKERS ? n : MAX_WORKERS;
}

// Encodes a job on the worker's copy of the template, the frames ahead of a
// hand-off saving the reservoir up at the ramp given (see reservoir_state);
// sets job->result and job->output_length. False when the job was to hand a
// reservoir on and its last frame left less.
bool encode_job_at_ramp(worker* w, segment_job* job, int ramp, bool by_bitrate) {
    thread_pool* p = w->pool;
    virn_state* s = w->state;
    copy_template(s, p->template_state);
    copy_stages(s, p->record_state);
    w->cfg = p->template_cfg;
    w->cfg.state = s;
    s->config = &w->cfg;
    // Nothing the main thread owns is reachable from the copy but the
    // model's spreading tables, which nothing writes once built.
    s->ath = p->has_ath ? w->ath : nullptr;
    s->vbr = p->has_vbr ? w->vbr : nullptr;
    s->psy_tune = p->has_psy_tune ? w->psy_tune : nullptr;
    if (s->ath) *s->ath = p->template_ath;
    if (s->vbr) *s->vbr = p->template_vbr;
    if (s->psy_tune) *s->psy_tune = p->template_psy_tune;
    s->resample.resample_history[0] = s->resample.resample_history[1] = nullptr;
    s->resample.resample_filters = nullptr;
    s->in_buffer[0] = s->in_buffer[1] = nullptr;
    s->pool = nullptr;
    s->bs.buf = nullptr;
    s->bs.lead = nullptr;
    s->first_frame_index = job->first_frame - job->warmup;
    job->output_length = 0;
    job->result = 0;
    if (init_bit_buffer(&s->bs) != 0) {
        job->result = ERROR_NO_MEMORY;
        return true;
    }

    const int fs = p->frame_samples;
    const int total = job->warmup + job->frames;
    int length = 0;
    int result = 0;
    s->reservoir.handoff_bits = 8 * p->handoff_bytes;
    s->reservoir.handoff_ramp = ramp;
    s->reservoir.handoff_by_bitrate = by_bitrate;
    for (int i = 0; i < total && result >= 0; ++i) {
        // The warm-up's frames end the segment before, and are coded as
        // they were there when they handed a reservoir on.
        int left = -1;
        if (i < job->warmup && job->handoff_in) left = job->warmup - 1 - i;
        if (i >= job->warmup && job->handoff_out) left = total - 1 - i;
        s->reservoir.frames_left = left;
        const float* frame[2] = {p->silence, p->silence};
        for (int ch = 0; ch < p->channels; ++ch)
            frame[ch] = frame_samples_at(job->input, ch, i * fs, fs + p->lookahead, p->scale[ch],
                                         w->window[ch]);
        result = encode_one_frame(&w->cfg, frame[0], frame[1], job->output + length,
                                  p->output_capacity - length);
        if (result < 0) break;
        length += result;
        if (i >= job->warmup) {
            job->bitrate_index[i - job->warmup] = static_cast<uint8_t>(s->bitrate_index);
            int bits_per_frame, mean_bits;
            frame_bit_budget(&w->cfg, &bits_per_frame, &mean_bits);
            job->frame_bytes[i - job->warmup] = static_cast<uint16_t>(bits_per_frame / 8);
        }
        if (i + 1 == job->warmup) {
            // The warm-up's bytes go; the segment's first frame finds the
            // reservoir the segment before hands on, or an empty one.
            result = finish_bit_buffer(&s->bs, writer_context_of(&w->cfg));
            if (result < 0) break;
            result =
                take_output_bytes(&s->bs, job->output + length, p->output_capacity - length, 0);
            length = 0;
            std::memset(s->bitrate_mode_histogram, 0, sizeof s->bitrate_mode_histogram);
            if (job->handoff_in)
                reserve_before_next_header(&s->bs, writer_context_of(&w->cfg), p->handoff_bytes);
        }
    }
    const bool handed_on = !job->handoff_out || s->reservoir.ResvSize >= 8 * p->handoff_bytes;
    if (result >= 0) result = finish_bit_buffer(&s->bs, writer_context_of(&w->cfg));
    if (result >= 0) {
        result = take_output_bytes(&s->bs, job->output + length, p->output_capacity - length, 0);
        if (result >= 0) length += result;
    }
    free_bit_buffer(&s->bs);
    std::memcpy(job->histogram, s->bitrate_mode_histogram, sizeof job->histogram);
    job->output_length = result >= 0 ? length : 0;
    job->result = result < 0 ? (result == -1 ? FRAME_REFUSED : result) : 0;
    return handed_on || job->result < 0;
}

// Encodes a job; sets job->result and job->output_length. The frames ahead
// of a hand-off save the reservoir up by a tenth of their mean each, by the
// bitrate they choose where they choose it. A job whose last frame still
// left too little (its frames' coding overran their budgets) is encoded
// again with the granules' limits keeping it too, then saving more gently
// from further back.
void encode_job(worker* w, segment_job* job) {
    const bool variable = w->pool->variable_bitrate;
    if (encode_job_at_ramp(w, job, 10, variable)) return;
    if (variable && encode_job_at_ramp(w, job, 10, false)) return;
    if (encode_job_at_ramp(w, job, 40, false)) return;
    job->output_length = 0;
    job->result = FRAME_REFUSED;
}

void* worker_main(void* arg) {
    worker* w = static_cast<worker*>(arg);
    thread_pool* p = w->pool;
    pthread_mutex_lock(&p->lock);
    while (!p->stop) {
        segment_job* job = nullptr;
        // The oldest queued job first, so that the ordered output waits least.
        for (int64_t k = p->written; k < p->filled; ++k) {
            segment_job* j = &p->jobs[k % p->job_count];
            if (j->status == JOB_QUEUED) {
                job = j;
                break;
            }
        }
        if (!job) {
            pthread_cond_wait(&p->work_ready, &p->lock);
            continue;
        }
        job->status = JOB_RUNNING;
        pthread_mutex_unlock(&p->lock);
        encode_job(w, job);
        pthread_mutex_lock(&p->lock);
        job->status = JOB_DONE;
        job->input->next_free = p->free_stores;
        p->free_stores = job->input;
        job->input = nullptr;
        pthread_cond_broadcast(&p->work_done);
    }
    pthread_mutex_unlock(&p->lock);
    return nullptr;
}

void* zeroed(size_t count, size_t size) {
    return std::calloc(count > 0 ? count : 1, size);
}

void free_pool_memory(thread_pool* p) {
    if (p->workers)
        for (int i = 0; i < p->worker_count; ++i) {
            std::free(p->workers[i].state);
            std::free(p->workers[i].ath);
            std::free(p->workers[i].vbr);
            std::free(p->workers[i].psy_tune);
            std::free(p->workers[i].window[0]);
            std::free(p->workers[i].window[1]);
        }
    std::free(p->workers);
    if (p->stores)
        for (int i = 0; i < p->store_count; ++i) {
            std::free(p->stores[i].bytes[0]);
            std::free(p->stores[i].bytes[1]);
        }
    std::free(p->stores);
    if (p->jobs)
        for (int i = 0; i < p->job_count; ++i) std::free(p->jobs[i].output);
    std::free(p->jobs);
    std::free(p->history[0]);
    std::free(p->history[1]);
    std::free(p->silence);
    std::free(p->queue);
    std::free(p->template_state);
    pthread_mutex_destroy(&p->lock);
    pthread_cond_destroy(&p->work_ready);
    pthread_cond_destroy(&p->work_done);
    std::free(p);
}

void stop_workers(thread_pool* p) {
    pthread_mutex_lock(&p->lock);
    p->stop = 1;
    pthread_cond_broadcast(&p->work_ready);
    pthread_mutex_unlock(&p->lock);
    for (int i = 0; i < p->worker_count; ++i)
        if (p->workers[i].started) pthread_join(p->workers[i].thread, nullptr);
}

// The reservoir a segment hands to the next, in bytes: a share of the
// smallest reservoir limit of the frames the stream can use, which depends
// on the stream's settings alone.
int handoff_size(const virn_config* cfg) {
    const virn_state* s = cfg->state;
    frame_size_inputs f = frame_size_of(cfg);
    f.bitrate_index = cfg->rate_mode == vbr_off ? s->bitrate_index : s->vbr_max_index;
    f.padding_bit = 1;
    int bits_per_frame, mean_bits;
    frame_bit_budget(f, &bits_per_frame, &mean_bits);
    const int limit = reservoir_frame_limit(reservoir_settings_of(cfg), bits_per_frame);
    // Measured on music at the joins (bench_threads): a fifth of the limit
    // at a constant bitrate, where the frames before save it up, and three
    // tenths where the frames keep it by their bitrate. More starves the
    // frames before the join, less the frames after it.
    const int percent = cfg->rate_mode == vbr_off ? 20 : 30;
    return std::max(0, limit / 8 * percent / 100);
}

// The pool of a record about to take its first frame; its state is then
// still as resolution left it, which every job starts from.
thread_pool* make_pool(virn_config* cfg, int lookahead) {
    virn_state* s = cfg->state;
    thread_pool* p = static_cast<thread_pool*>(zeroed(1, sizeof(thread_pool)));
    if (!p) return nullptr;
    pthread_mutex_init(&p->lock, nullptr);
    pthread_cond_init(&p->work_ready, nullptr);
    pthread_cond_init(&p->work_done, nullptr);

    const int n = workers_wanted(s);
    p->worker_count = n;
    p->frame_samples = cfg->frame_samples;
    p->lookahead = lookahead;
    p->channels = s->channels_out;
    p->warmup_frames = cfg->rate_mode == vbr_abr ? ABR_WARMUP_FRAMES : WARMUP_FRAMES;
    p->store_samples = (p->warmup_frames + SEGMENT_FRAMES) * p->frame_samples + lookahead;
    p->output_capacity =
        (p->warmup_frames + SEGMENT_FRAMES + 2) * largest_frame_bytes(cfg) + 2 * BIT_BUFFER_SIZE;
    p->store_count = n + 1;
    // A factor of 0 or 1 leaves the samples as they are.
    auto factor = [](float f) { return f == 0.0f ? 1.0f : f; };
    p->scale[0] = {{factor(cfg->input_scale), factor(cfg->input_scale_left)}};
    p->scale[1] = {{factor(cfg->input_scale), factor(cfg->input_scale_right)}};
    p->job_count = n + 2;
    p->handoff_bytes = handoff_size(cfg);
    p->header_bytes = s->side_info_bytes;
    p->variable_bitrate = cfg->rate_mode != vbr_off;
    p->held_from = -1;

    p->template_cfg = *cfg;
    p->template_cfg.write_info_tag = 0;  // the seek table is the main thread's
    p->template_state = static_cast<virn_state*>(std::malloc(sizeof(virn_state)));
    p->workers = static_cast<worker*>(zeroed(n, sizeof(worker)));
    p->stores = static_cast<input_store*>(zeroed(p->store_count, sizeof(input_store)));
    p->jobs = static_cast<segment_job*>(zeroed(p->job_count, sizeof(segment_job)));
    p->silence = static_cast<float*>(zeroed(p->store_samples, sizeof(float)));
    for (int ch = 0; ch < p->channels; ++ch)
        p->history[ch] =
            static_cast<float*>(zeroed(p->warmup_frames * p->frame_samples, sizeof(float)));
    bool ok = p->template_state && p->workers && p->stores && p->jobs && p->silence &&
              p->history[0] && (p->channels < 2 || p->history[1]);
    if (!ok) {
        free_pool_memory(p);
        return nullptr;
    }
    // The model is set up here, once, so that every worker reads its
    // spreading tables from this record instead of building its own.
    if (s->psymodel_on && !s->psy.psy_initialised) psy_model_init(psy_context_of(cfg));
    copy_template(p->template_state, s);
    p->record_state = s;
    p->has_ath = s->ath != nullptr;
    p->has_vbr = s->vbr != nullptr;
    p->has_psy_tune = s->psy_tune != nullptr;
    if (s->ath) p->template_ath = *s->ath;
    if (s->vbr) p->template_vbr = *s->vbr;
    if (s->psy_tune) p->template_psy_tune = *s->psy_tune;

    for (int i = 0; i < p->store_count && ok; ++i) {
        input_store* st = &p->stores[i];
        for (int ch = 0; ch < p->channels; ++ch) {
            st->bytes[ch] =
                static_cast<unsigned char*>(std::malloc(sizeof(float) * p->store_samples));
            ok = ok && st->bytes[ch];
        }
        st->next_free = p->free_stores;
        p->free_stores = st;
    }
    for (int i = 0; i < p->job_count && ok; ++i) {
        p->jobs[i].output = static_cast<unsigned char*>(std::malloc(p->output_capacity));
        ok = p->jobs[i].output != nullptr;
    }
    for (int i = 0; i < n && ok; ++i) {
        worker* w = &p->workers[i];
        w->pool = p;
        w->state = static_cast<virn_state*>(std::malloc(sizeof(virn_state)));
        w->ath = static_cast<ath_record*>(zeroed(1, sizeof(ath_record)));
        w->vbr = static_cast<vbr_tuning*>(zeroed(1, sizeof(vbr_tuning)));
        w->psy_tune = static_cast<psy_tuning*>(zeroed(1, sizeof(psy_tuning)));
        for (int ch = 0; ch < p->channels; ++ch)
            w->window[ch] =
                static_cast<float*>(std::malloc(sizeof(float) * (p->frame_samples + lookahead)));
        ok = w->state && w->ath && w->vbr && w->psy_tune && w->window[0] &&
             (p->channels < 2 || w->window[1]);
    }
    for (int i = 0; i < n && ok; ++i) {
        worker* w = &p->workers[i];
        ok = pthread_create(&w->thread, nullptr, worker_main, w) == 0;
        w->started = ok;
    }
    if (!ok) {
        stop_workers(p);
        free_pool_memory(p);
        return nullptr;
    }
    return p;
}

// Room in the queue for count more bytes.
bool reserve_queue(thread_pool* p, size_t count) {
    if (p->queue_start > 0 && p->queue_end + count > p->queue_size) {
        std::memmove(p->queue, p->queue + p->queue_start, p->queue_end - p->queue_start);
        p->queue_end -= p->queue_start;
        p->queue_start = 0;
    }
    if (p->queue_end + count <= p->queue_size) return true;
    size_t size = p->queue_size ? p->queue_size : 65536;
    while (size < p->queue_end + count) size *= 2;
    unsigned char* grown = static_cast<unsigned char*>(std::realloc(p->queue, size));
    if (!grown) return false;
    p->queue = grown;
    p->queue_size = size;
    return true;
}

// The byte of the queue at stream position at.
unsigned char* queued_byte(thread_pool* p, int64_t at) {
    return p->queue + p->queue_start + static_cast<size_t>(at - p->handed_total);
}

// Puts a job's prefix (the main data of its first frames that lies in the
// segment before) in the place of the held bytes; false when the held bytes
// are not the prefix's.
bool fill_held_bytes(thread_pool* p, const segment_job* job) {
    if (p->held_count != p->handoff_bytes || job->output_length < p->handoff_bytes) return false;
    for (int i = 0; i < p->held_count; ++i) *queued_byte(p, p->held_at[i]) = job->output[i];
    p->held_count = 0;
    p->held_from = -1;
    return true;
}

// Holds the last handoff_bytes main-data bytes of the job just queued (its
// frames' bytes but their headers), from the last frame back.
void hold_last_main_data(thread_pool* p, const segment_job* job) {
    int64_t end = p->handed_total + static_cast<int64_t>(p->queue_end - p->queue_start);
    int64_t frames_length = 0;
    for (int f = 0; f < job->frames; ++f) frames_length += job->frame_bytes[f];
    int count = 0;
    if (frames_length != job->output_length - (job->handoff_in ? p->handoff_bytes : 0))
        count = -p->handoff_bytes;  // not a run of whole frames
    for (int f = job->frames - 1; f >= 0 && count >= 0 && count < p->handoff_bytes; --f) {
        const int64_t start = end - job->frame_bytes[f];
        for (int64_t at = end - 1; at >= start + p->header_bytes && count < p->handoff_bytes; --at)
            p->held_at[p->handoff_bytes - 1 - count++] = at;
        end = start;
    }
    if (count < p->handoff_bytes) {
        // Fewer main-data bytes than the reservoir handed on: not a segment
        // a worker wrote.
        p->failed = FRAME_REFUSED;
        return;
    }
    p->held_count = count;
    p->held_from = p->held_at[0];
}

// Moves the bytes of the finished jobs, oldest first, into the queue and
// their frames into the stream's records; with wait, first waits until the
// oldest job in flight is finished. Called with the lock held.
void collect_jobs(virn_config* cfg, thread_pool* p, bool wait) {
    virn_state* s = cfg->state;
    while (p->written < p->filled) {
        segment_job* job = &p->jobs[p->written % p->job_count];
        if (job->status != JOB_DONE) {
            if (!wait) return;
            pthread_cond_wait(&p->work_done, &p->lock);
            continue;
        }
        wait = false;
        if (job->result < 0 && !p->failed) p->failed = job->result;
        const int prefix = job->handoff_in ? p->handoff_bytes : 0;
        if (!p->failed && prefix > 0 && !fill_held_bytes(p, job)) p->failed = FRAME_REFUSED;
        if (!p->failed) {
            if (!reserve_queue(p, static_cast<size_t>(job->output_length - prefix))) {
                p->failed = ERROR_NO_MEMORY;
            } else {
                std::memcpy(p->queue + p->queue_end, job->output + prefix,
                            job->output_length - prefix);
                p->queue_end += job->output_length - prefix;
                if (job->handoff_out) hold_last_main_data(p, job);
                for (int i = 0; i < job->frames; ++i) {
                    s->bitrate_index = job->bitrate_index[i];
                    if (cfg->write_info_tag) record_seek_frame(cfg);
                }
                for (int i = 0; i < 16; ++i)
                    for (int k = 0; k < 5; ++k)
                        s->bitrate_mode_histogram[i][k] += job->histogram[i][k];
            }
        }
        job->status = JOB_FREE;
        p->written += 1;
    }
}

// Hands out what the queue holds as far as room allows, after any bytes the
// record's own writer still holds (its version 2 tag and reserved header
// frame go first).
int hand_out(virn_state* s, thread_pool* p, unsigned char* out, int room, bool all) {
    size_t waiting = p->queue_end - p->queue_start;
    if (p->held_from >= 0) waiting = static_cast<size_t>(p->held_from - p->handed_total);
    if (waiting == 0) return 0;
    if (s->bs.byte_pos >= 0 || pending_lead_bytes(&s->bs) > 0) return all ? -1 : 0;
    size_t count = waiting;
    if (room < 0) count = 0;
    if (room > 0 && static_cast<size_t>(room) < waiting) count = static_cast<size_t>(room);
    if (all && count < waiting) return -1;
    if (count == 0) return 0;
    std::memcpy(out, p->queue + p->queue_start, count);
    s->bs.music_crc = crc16_update(s->bs.music_crc, out, static_cast<int>(count));
    p->queue_start += count;
    p->handed_total += static_cast<int64_t>(count);
    if (p->queue_start == p->queue_end) p->queue_start = p->queue_end = 0;
    return static_cast<int>(count);
}

// Queues the job being filled, with the look-ahead after its last frame.
void close_segment(thread_pool* p, const float* const lookahead[2]) {
    segment_job* job = &p->jobs[p->filled % p->job_count];
    for (int ch = 0; ch < p->channels; ++ch)
        store_samples(job->input, ch, job->input_length, lookahead[ch], p->lookahead, p->scale[ch]);
    job->input_length += p->lookahead;
    job->handoff_out = p->handoff_bytes > 0 && job->frames == SEGMENT_FRAMES;
    job->status = JOB_QUEUED;
    p->filled += 1;
    p->filling = 0;
    pthread_cond_signal(&p->work_ready);
}

// Starts a job at the next frame, its input beginning with the history.
// Called with the lock held; waits for a free job and input store.
void open_segment(virn_config* cfg, thread_pool* p) {
    // A slot is taken until its job's bytes are collected, a store until its
    // job is encoded: either wait ends when a worker finishes a job.
    for (;;) {
        collect_jobs(cfg, p, false);
        if (p->jobs[p->filled % p->job_count].status == JOB_FREE && p->free_stores) break;
        pthread_cond_wait(&p->work_done, &p->lock);
    }
    segment_job* job = &p->jobs[p->filled % p->job_count];
    job->status = JOB_FILLING;
    job->input = p->free_stores;
    p->free_stores = job->input->next_free;
    job->first_frame = p->frames_taken;
    job->warmup = p->history_frames;
    job->frames = 0;
    job->handoff_in = p->handoff_bytes > 0 && p->stream_segments > 0 && job->warmup > 0;
    p->stream_segments += 1;
    job->input_length = p->history_frames * p->frame_samples;
    const int fs = p->frame_samples;
    for (int ch = 0; ch < p->channels; ++ch) {
        job->input->wide[ch] = 0;
        for (int k = 0; k < p->history_frames; ++k) {
            const int64_t frame = p->frames_taken - p->history_frames + k;
            const float* from = p->history[ch] + (frame % p->warmup_frames) * fs;
            store_samples(job->input, ch, k * fs, from, fs, p->scale[ch]);
        }
    }
    p->filling = 1;
}

}  // namespace

bool segments_active(const virn_state* s) {
    return s->thread_setting_given && s->thread_setting != 1;
}

int take_segment_frame(virn_config* cfg, int needed, unsigned char* out, int room) {
    virn_state* s = cfg->state;
    const int fs = cfg->frame_samples;
    if (!s->pool) {
        s->pool = make_pool(cfg, needed - fs);
        if (!s->pool) {
            virn_report_error(s, "Error: can't start the encoding threads\n");
            return ERROR_NO_MEMORY;
        }
    }
    thread_pool* p = s->pool;
    pthread_mutex_lock(&p->lock);
    if (p->failed) {
        pthread_mutex_unlock(&p->lock);
        return p->failed;
    }
    if (!p->filling) open_segment(cfg, p);
    segment_job* job = &p->jobs[p->filled % p->job_count];
    pthread_mutex_unlock(&p->lock);

    // The frame's samples into the job and the history, without the lock:
    // only this thread touches a filling job.
    const size_t slot = static_cast<size_t>(p->frames_taken % p->warmup_frames) * fs;
    for (int ch = 0; ch < p->channels; ++ch) {
        store_samples(job->input, ch, job->input_length, s->frame_buffer[ch], fs, p->scale[ch]);
        std::memcpy(p->history[ch] + slot, s->frame_buffer[ch], sizeof(float) * fs);
    }
    job->input_length += fs;
    job->frames += 1;
    p->frames_taken += 1;
    if (p->history_frames < p->warmup_frames) p->history_frames += 1;

    pthread_mutex_lock(&p->lock);
    if (job->frames == SEGMENT_FRAMES) {
        const float* const lookahead[2] = {s->frame_buffer[0] + fs, s->frame_buffer[1] + fs};
        close_segment(p, lookahead);
    }
    collect_jobs(cfg, p, false);
    int result = p->failed ? p->failed : hand_out(s, p, out, room, false);
    pthread_mutex_unlock(&p->lock);
    return result;
}

int finish_segments(virn_config* cfg, unsigned char* out, int room) {
    virn_state* s = cfg->state;
    thread_pool* p = s->pool;
    if (!p) return 0;
    pthread_mutex_lock(&p->lock);
    if (p->filling) {
        const float* const lookahead[2] = {s->frame_buffer[0], s->frame_buffer[1]};
        close_segment(p, lookahead);
    }
    while (p->written < p->filled && !p->failed) collect_jobs(cfg, p, true);
    // The stream ends here: bytes held for a next segment stay the stuffing
    // they were written as, and the next stream starts afresh.
    p->held_count = 0;
    p->held_from = -1;
    p->stream_segments = 0;
    int result = p->failed;
    if (!result) {
        // The record's own writer may still hold the stream's version 2 tag
        // and reserved header frame (a stream whose frames all came in the
        // flush had no encode call to take them): they go before the frames.
        const int own = copy_finished_bytes(s, out, room, 0);
        const int left = room == 0 ? 0 : room - own > 0 ? room - own : -1;
        const int frames = own < 0 ? own : hand_out(s, p, out + own, left, true);
        result = frames < 0 ? frames : own + frames;
    }
    pthread_mutex_unlock(&p->lock);
    return result;
}

int64_t segment_output_bound(const virn_config* cfg) {
    const virn_state* s = cfg->state;
    const int n = s->pool ? s->pool->worker_count : workers_wanted(s);
    const int64_t jobs = n + 2;
    // Constant-bitrate frames all have the size of that bitrate.
    const int64_t frame_bytes =
        cfg->rate_mode == vbr_off && cfg->cbr_kbps > 0 && cfg->output_rate > 0
            ? mpeg_frame_bytes(3, cfg->version_flag == 0, cfg->cbr_kbps, cfg->output_rate, 1)
            : largest_frame_bytes(cfg);
    const int64_t per_job = static_cast<int64_t>(SEGMENT_FRAMES + 2) * frame_bytes + 512;
    // The last frames of a segment, held for the reservoir it hands on, are
    // less than a segment: they are counted as one more, not as queued, so
    // that the bound stays what it was at the start of the stream.
    int64_t queued = 0;
    if (s->pool) {
        const thread_pool* p = s->pool;
        queued = static_cast<int64_t>(p->queue_end - p->queue_start);
        if (p->held_from >= 0) queued = p->held_from - p->handed_total;
    }
    const bool hands_on = s->pool ? s->pool->handoff_bytes > 0 : handoff_size(cfg) > 0;
    return (jobs + (hands_on ? 1 : 0)) * per_job + queued;
}

void free_thread_pool(virn_state* s) {
    if (!s || !s->pool) return;
    stop_workers(s->pool);
    free_pool_memory(s->pool);
    s->pool = nullptr;
}

}  // namespace virn

extern "C" {

VIRN_EXPORT int virn_set_threads(virn_config* cfg, int count) {
    if (!cfg || !cfg->state) return VIRN_ERR_NOT_RESOLVED;
    virn_state* s = cfg->state;
    if (count < 0 || count > virn::MAX_WORKERS) return VIRN_ERR_INVALID;
    if (count == virn_get_threads(cfg)) return VIRN_OK;
    // The stream's split is fixed once encoding began. Resolution does not
    // read the count, so a resolved record needs no new resolution.
    if (s->encoding_began || s->pool) return VIRN_ERR_ENCODING_BEGAN;
    s->thread_setting = count;
    s->thread_setting_given = 1;
    return VIRN_OK;
}

VIRN_EXPORT int virn_get_threads(const virn_config* cfg) {
    if (!cfg || !cfg->state) return VIRN_ERR_NOT_RESOLVED;
    const virn_state* s = cfg->state;
    return s->thread_setting_given ? s->thread_setting : 1;
}

}  // extern "C"
