/* SPDX-License-Identifier: BSD-2-Clause */
/* A C client of the installed library, built by scripts/install-test.sh
 * against the installed files only.
 *
 *   virn_client encode OUT.mp3   encodes a tone into OUT.mp3 with the header
 *                                frame, in one thread, then the same tone in
 *                                two threads at once (two records): both
 *                                streams equal the single-thread one.
 *   virn_client check FILE.mp3 [equal]
 *                                decodes FILE back with the library's decoder
 *                                (and with two decoder instances in two
 *                                threads), and with libmad when built with it:
 *                                no decode error, the tone's length and level
 *                                (right at half the left one, or "equal", as
 *                                encode_example.c writes it).
 *
 * Build switches: VIRN_CLIENT_WITH_MAD (link -lmad) adds the libmad check;
 * VIRN_CLIENT_DECODER_INSTANCES adds the threaded decoder instances. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <virn.h>
#ifdef VIRN_CLIENT_WITH_MAD
#include <mad.h>
#endif

#define RATE 44100
#define SECONDS 2
#define BLOCK 1152
#define TONE_SAMPLES (SECONDS * RATE)
#define OUT_BYTES 16384

static int failures = 0;

static void fail(const char* what, long value) {
    fprintf(stderr, "virn_client: %s (%ld)\n", what, value);
    ++failures;
}

/* ---- Encoding --------------------------------------------------------- */

/* A growing byte buffer. */
typedef struct bytes {
    unsigned char* data;
    size_t size, capacity;
} bytes;

static int append(bytes* b, const unsigned char* data, size_t n) {
    if (b->size + n > b->capacity) {
        size_t capacity = b->capacity ? 2 * b->capacity : 65536;
        while (capacity < b->size + n) capacity *= 2;
        unsigned char* grown = realloc(b->data, capacity);
        if (!grown) return -1;
        b->data = grown;
        b->capacity = capacity;
    }
    memcpy(b->data + b->size, data, n);
    b->size += n;
    return 0;
}

/* The message callback: the library must not print on its own. */
static void quiet(const char* format, va_list args) {
    (void)format;
    (void)args;
}

/* 441 Hz at half of full scale on the left, a quarter on the right, by the
 * recurrence y[n] = 2 cos(w) y[n-1] - y[n-2]: no libm needed. */
static void make_tone(int32_t* left, int32_t* right, int count) {
    const double two_cos_w = 1.9960534568565431;
    double y1 = 0.0, y2 = -0.5 * 0.06279051952931336;
    for (int i = 0; i < count; ++i) {
        double y = two_cos_w * y1 - y2;
        y2 = y1;
        y1 = y;
        left[i] = (int32_t)(y * 2147483647.0);
        right[i] = left[i] / 2;
    }
}

typedef struct encode_job {
    const int32_t* left;
    const int32_t* right;
    FILE* file; /* NULL, or also written there, with the header frame */
    bytes stream;
    int result;
} encode_job;

static int keep(encode_job* job, const unsigned char* out, int n) {
    if (n <= 0) return n;
    if (append(&job->stream, out, (size_t)n) < 0) return -102;
    if (job->file && fwrite(out, 1, (size_t)n, job->file) != (size_t)n) return -103;
    return n;
}

/* Encodes the tone with a record of its own into job->stream. */
static void* encode_tone(void* arg) {
    encode_job* job = arg;
    static const int kbps = 128;
    unsigned char out[OUT_BYTES];
    job->result = -100;
    virn_config* cfg = virn_create();
    if (!cfg) return NULL;
    cfg->message_callback = quiet;
    cfg->debug_callback = quiet;
    cfg->error_callback = quiet;
    if (virn_set_input_rate(cfg, RATE) < 0 || virn_set_channel_count(cfg, 2) < 0 ||
        virn_set_cbr_kbps(cfg, kbps) < 0 || virn_resolve_params(cfg) < 0) {
        virn_destroy(cfg);
        return NULL;
    }
    int limit = virn_max_output_bytes(cfg, BLOCK);
    int result = 0;
    for (int done = 0; done < TONE_SAMPLES && result >= 0; done += BLOCK) {
        int n = TONE_SAMPLES - done < BLOCK ? TONE_SAMPLES - done : BLOCK;
        result = virn_encode_int(cfg, job->left + done, job->right + done, n, out, OUT_BYTES);
        /* The bound, where the library computes one (0: not yet). */
        if (limit > 0 && result > limit) result = -101;
        result = keep(job, out, result);
    }
    if (result >= 0) result = keep(job, out, virn_flush(cfg, out, OUT_BYTES));
    if (result >= 0 && job->file && virn_write_info_tag(cfg, job->file) != 0) result = -104;
    job->result = result < 0 ? result : 0;
    virn_destroy(cfg);
    return NULL;
}

static int encode_command(const char* path) {
    int32_t* left = malloc(sizeof(int32_t) * TONE_SAMPLES);
    int32_t* right = malloc(sizeof(int32_t) * TONE_SAMPLES);
    if (!left || !right) return 1;
    make_tone(left, right, TONE_SAMPLES);

    /* One thread, into a file, with the header frame. */
    FILE* file = fopen(path, "w+b");
    if (!file) {
        perror(path);
        return 1;
    }
    encode_job single = {left, right, file, {NULL, 0, 0}, 0};
    encode_tone(&single);
    if (single.result < 0 || single.stream.size == 0) fail("single encode", single.result);
    /* The header frame replaces the reserved first frame in place. */
    if (fseek(file, 0, SEEK_END) != 0 || ftell(file) != (long)single.stream.size)
        fail("file length differs from the stream", ftell(file));
    if (fclose(file) != 0) fail("fclose", 0);

    /* Two threads at once, two records, in memory. */
    encode_job jobs[2] = {{left, right, NULL, {NULL, 0, 0}, 0},
                          {left, right, NULL, {NULL, 0, 0}, 0}};
    pthread_t threads[2];
    for (int t = 0; t < 2; ++t)
        if (pthread_create(&threads[t], NULL, encode_tone, &jobs[t]) != 0) fail("pthread", t);
    for (int t = 0; t < 2; ++t) pthread_join(threads[t], NULL);
    for (int t = 0; t < 2; ++t) {
        if (jobs[t].result < 0) fail("threaded encode", jobs[t].result);
        if (jobs[t].stream.size != single.stream.size ||
            memcmp(jobs[t].stream.data, single.stream.data, single.stream.size) != 0)
            fail("threaded stream differs from the single-thread one, thread", t);
        free(jobs[t].stream.data);
    }
    free(single.stream.data);
    free(left);
    free(right);
    return failures ? 1 : 0;
}

/* ---- Decoding --------------------------------------------------------- */

typedef struct decoded {
    long samples; /* per channel */
    int peak_left, peak_right;
    int errors;
    int channels, sample_rate;
    uint32_t checksum; /* of every sample, in order */
} decoded;

static void take(decoded* d, const int16_t* left, const int16_t* right, int n,
                 const mp3_stream_info* info) {
    d->channels = info->channels;
    d->sample_rate = info->sample_rate;
    for (int i = 0; i < n; ++i) {
        int l = left[i], r = info->channels == 2 ? right[i] : l;
        if (abs(l) > d->peak_left) d->peak_left = abs(l);
        if (abs(r) > d->peak_right) d->peak_right = abs(r);
        d->checksum = d->checksum * 31u + (uint16_t)l;
        d->checksum = d->checksum * 31u + (uint16_t)r;
    }
    d->samples += n;
}

static int read_file(const char* path, bytes* b) {
    FILE* file = fopen(path, "rb");
    if (!file) return -1;
    unsigned char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        if (append(b, chunk, n) < 0) break;
    fclose(file);
    return 0;
}

/* Feeds the stream in chunks of 1000 bytes, then drains the queue. */
static decoded decode_process_wide(const bytes* stream) {
    decoded d;
    memset(&d, 0, sizeof d);
    static int16_t left[1152], right[1152];
    mp3_stream_info info;
    virn_decode_init();
    for (size_t at = 0; at < stream->size; at += 1000) {
        int size = stream->size - at < 1000 ? (int)(stream->size - at) : 1000;
        int n = virn_decode_frame_headers(stream->data + at, size, left, right, &info);
        while (n != 0) {
            if (n < 0) {
                ++d.errors;
                break;
            }
            take(&d, left, right, n, &info);
            n = virn_decode_frame_headers(NULL, 0, left, right, &info);
        }
    }
    return d;
}

#ifdef VIRN_CLIENT_DECODER_INSTANCES
typedef struct decode_job {
    const bytes* stream;
    decoded result;
    int messages;
} decode_job;

static void count_message(void* user, const char* message) {
    (void)message;
    ++((decode_job*)user)->messages;
}

static void* decode_instance(void* arg) {
    decode_job* job = arg;
    memset(&job->result, 0, sizeof job->result);
    virn_decoder* decoder = virn_decoder_create();
    if (!decoder) {
        job->result.errors = 1000;
        return NULL;
    }
    virn_decoder_set_message_callback(decoder, count_message, job);
    int16_t left[1152], right[1152];
    mp3_stream_info info;
    const bytes* s = job->stream;
    for (size_t at = 0; at < s->size; at += 1000) {
        int size = s->size - at < 1000 ? (int)(s->size - at) : 1000;
        int n = virn_decoder_decode(decoder, s->data + at, size, left, right, &info);
        while (n != 0) {
            if (n < 0) {
                ++job->result.errors;
                break;
            }
            take(&job->result, left, right, n, &info);
            n = virn_decoder_decode(decoder, NULL, 0, left, right, &info);
        }
    }
    virn_decoder_destroy(decoder);
    return NULL;
}
#endif

#ifdef VIRN_CLIENT_WITH_MAD
/* Frames libmad decodes, and its errors other than the lost sync before
 * the first frame. */
static void decode_with_mad(const bytes* stream, int* frames, int* errors) {
    unsigned char* data = calloc(stream->size + MAD_BUFFER_GUARD, 1);
    memcpy(data, stream->data, stream->size);
    struct mad_stream s;
    struct mad_frame f;
    mad_stream_init(&s);
    mad_frame_init(&f);
    mad_stream_buffer(&s, data, stream->size + MAD_BUFFER_GUARD);
    *frames = *errors = 0;
    for (;;) {
        if (mad_frame_decode(&f, &s) == 0) {
            ++*frames;
            continue;
        }
        if (s.error == MAD_ERROR_BUFLEN) break;
        if (s.error == MAD_ERROR_LOSTSYNC && *frames == 0) continue;
        /* The guard bytes after the last frame read as a lost sync. */
        if (s.error == MAD_ERROR_LOSTSYNC && s.this_frame >= data + stream->size) break;
        ++*errors;
        if (!MAD_RECOVERABLE(s.error)) break;
    }
    mad_frame_finish(&f);
    mad_stream_finish(&s);
    free(data);
}
#endif

/* right_share: the right channel's level as a share of the left one's. */
static int check_command(const char* path, double right_share) {
    bytes stream = {NULL, 0, 0};
    if (read_file(path, &stream) < 0 || stream.size == 0) {
        fail("cannot read the stream", 0);
        return 1;
    }
    decoded d = decode_process_wide(&stream);
    /* The header frame decodes as one frame of silence; the delay and the
     * flush add less than three frames more. */
    long least = TONE_SAMPLES, most = TONE_SAMPLES + 4 * 1152;
    if (d.errors) fail("decode errors", d.errors);
    if (d.channels != 2 || d.sample_rate != RATE) fail("stream format", d.sample_rate);
    if (d.samples < least || d.samples > most) fail("decoded length", d.samples);
    /* Half and a quarter of full scale, within 10%. */
    if (d.peak_left < 14745 || d.peak_left > 18022) fail("left level", d.peak_left);
    if (d.peak_right < 14745 * right_share || d.peak_right > 18022 * right_share)
        fail("right level", d.peak_right);

#ifdef VIRN_CLIENT_DECODER_INSTANCES
    decode_job jobs[2] = {{&stream, {0}, 0}, {&stream, {0}, 0}};
    pthread_t threads[2];
    for (int t = 0; t < 2; ++t)
        if (pthread_create(&threads[t], NULL, decode_instance, &jobs[t]) != 0) fail("pthread", t);
    for (int t = 0; t < 2; ++t) pthread_join(threads[t], NULL);
    for (int t = 0; t < 2; ++t) {
        const decoded* r = &jobs[t].result;
        if (r->errors || jobs[t].messages) fail("decoder instance errors, thread", t);
        if (r->samples != d.samples || r->checksum != d.checksum)
            fail("decoder instance differs from the process-wide decoder, thread", t);
    }
#endif

#ifdef VIRN_CLIENT_WITH_MAD
    int frames = 0, errors = 0;
    decode_with_mad(&stream, &frames, &errors);
    if (errors) fail("libmad decode errors", errors);
    if ((long)frames * 1152 < least || (long)frames * 1152 > most) fail("libmad frames", frames);
#endif
    free(stream.data);
    return failures ? 1 : 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "encode") == 0) return encode_command(argv[2]);
    if (argc == 3 && strcmp(argv[1], "check") == 0) return check_command(argv[2], 0.5);
    if (argc == 4 && strcmp(argv[1], "check") == 0 && strcmp(argv[3], "equal") == 0)
        return check_command(argv[2], 1.0);
    fprintf(stderr, "usage: virn_client encode OUT.mp3 | check FILE.mp3 [equal]\n");
    return 2;
}
