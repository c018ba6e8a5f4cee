/*
 * virn: MPEG audio Layer III encoding library with an MPEG audio decoder.
 * The public interface: the only header a client needs.
 *
 * Copyright (c) The virn developers.
 * SPDX-License-Identifier: BSD-2-Clause (the text is in the LICENSE file
 * shipped with the library).
 *
 * One record, virn_config, drives the encoder. A client creates it, sets
 * fields through the setters, resolves the parameters once, then feeds
 * samples and collects the bitstream:
 *
 *     virn_config* cfg = virn_create();
 *     virn_set_input_rate(cfg, 44100);
 *     virn_set_cbr_kbps(cfg, 128);
 *     if (virn_resolve_params(cfg) < 0) { ... }
 *     while ((n = read_samples(left, right)) > 0) {
 *         int bytes = virn_encode_int(cfg, left, right, n, out, sizeof out);
 *         if (bytes < 0) { ... }
 *         fwrite(out, 1, bytes, file);
 *     }
 *     int bytes = virn_flush(cfg, out, sizeof out);
 *     fwrite(out, 1, bytes, file);
 *     virn_write_info_tag(cfg, file);
 *     virn_destroy(cfg);
 *
 * Results: VIRN_OK (0) or a byte count on success, else one of the
 * negative VIRN_ERR_ codes below (each call's description says which).
 * Setters refuse out-of-range values with VIRN_ERR_INVALID and leave the
 * field unchanged.
 *
 * Pointers: the record argument of the setters, the getters, virn_set_preset,
 * virn_report_config and virn_report_internals must not be NULL (they use it without a check). The
 * calls that return -3 for a record never resolved (encoding, flushing,
 * virn_destroy, virn_max_output_bytes) also return -3 for a NULL record;
 * the tag setters and virn_tag_message do nothing on a NULL record. Any other
 * pointer may be NULL only where its declaration says so.
 *
 * Threads: the library starts no thread and takes no lock. Separate records
 * and separate decoder instances may be used from separate threads at once;
 * one record (or one instance) is used by one thread at a time: calls on the
 * same record must not overlap. The process-wide decoder calls
 * (virn_decode_init, virn_decode_frame_headers...) share one default
 * instance, so they are called from one thread at a time. Callbacks run on
 * the calling thread, inside the call that reports.
 *
 * Messages: the library writes only through the callbacks of the record (or
 * of the decoder instance). A record without a callback of a kind writes the
 * messages of that kind to standard error; with the callbacks set, nothing
 * reaches standard error.
 *
 * Linking: with the shared library, -lvirn is all a C program needs. With
 * the static one, use what `pkg-config --static --libs virn` says (the
 * library is written in C++: its runtime and libm come along) and compile
 * with VIRN_STATIC defined (pkg-config's Cflags and the CMake package
 * virn::virn do both). No C++ exception or run-time type information leaves
 * the library.
 *
 * This header compiles as C (C11) and as C++ (C++17).
 */
#ifndef VIRN_H
#define VIRN_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* VIRN_EXPORT marks the names the shared library exports (every function
 * below); the library is built with all other names hidden. Compiling
 * against the static library (VIRN_STATIC) leaves the declarations plain, so
 * that a shared object linking the archive does not export them in turn. */
#ifndef VIRN_EXPORT
#if defined(VIRN_STATIC) && !defined(VIRN_BUILDING_LIBRARY)
#define VIRN_EXPORT
#elif defined(__GNUC__)
#define VIRN_EXPORT __attribute__((visibility("default")))
#else
#define VIRN_EXPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. Some values carry two names, one per kind of call that
 * gives them; the values never change. */
enum {
    VIRN_OK = 0,
    VIRN_ERR_INVALID = -1,        /* a value out of range; a stream that cannot be read,
                                     written or sought; a decoding error */
    VIRN_ERR_OUT_TOO_SMALL = -1,  /* the output buffer cannot hold what the call may
                                     return: nothing was consumed or written */
    VIRN_ERR_NO_MEMORY = -2,      /* an allocation failed */
    VIRN_ERR_NOT_OURS = -2,       /* virn_write_album_gain: not a file this library made,
                                     or its header frame is damaged or cut */
    VIRN_ERR_NOT_RESOLVED = -3,   /* a NULL record, or one whose parameters were never
                                     resolved */
    VIRN_ERR_PSY_MODEL = -4,      /* the psychoacoustic model failed */
    VIRN_ERR_BUFFER_FULL = -5,    /* the internal bit buffer is full */
    VIRN_ERR_FRAME = -6,          /* the frame writer refused a frame */
    VIRN_ERR_NULL_ARRAY = -7,     /* a NULL array argument that is read or written */
    VIRN_ERR_STREAM_ENDED = -8,   /* encoding or flushing after virn_flush, before the
                                     next virn_start_stream */
    VIRN_ERR_ENCODING_BEGAN = -9, /* virn_resolve_params, or a setter, once encoding began */
    VIRN_ERR_STREAM_OPEN = -10    /* virn_start_stream before the stream was flushed */
};

/* Rate control. */
typedef enum vbr_mode {
    vbr_off = 0, /* constant bitrate */
    vbr_mt = 1,  /* VBR, turned into vbr_mtrh by resolution */
    vbr_rh = 2,  /* VBR, old quantizer */
    vbr_abr = 3, /* average bitrate */
    vbr_mtrh = 4 /* VBR, new quantizer */
} vbr_mode;

/* Stereo mode; the values are the header's mode field (NOT_SET aside). */
typedef enum channel_mode {
    STEREO = 0,
    JOINT_STEREO = 1,
    DUAL_CHANNEL = 2,
    MONO = 3,
    NOT_SET = 4
} channel_mode;

/* Message callback: receives a printf format and its arguments (valid only
 * during the call). */
typedef void (*virn_report_fn)(const char* format, va_list args);

struct virn_state;

/* The configuration record. Fields in declaration order; "default" is the
 * value virn_create gives. Set them through the setters below; the library
 * writes the fields of "Results and status" and the state. */
typedef struct virn_config {
    /* Input description. */
    uint32_t sample_count;   /* samples per channel; 0xFFFFFFFF unknown (default) */
    int channel_count;       /* 1 or 2; default 2 */
    int input_rate;          /* Hz; default 44100 */
    int output_rate;         /* Hz; 0 (default) lets resolution choose */
    float input_scale;       /* factor on both channels; 0 (default) none */
    float input_scale_left;  /* extra factor on channel 0; 0 none */
    float input_scale_right; /* extra factor on channel 1; 0 none */

    /* Stream control. */
    int write_info_tag;       /* 0/1; write the Xing/Info frame; default 1 */
    int decode_mode;          /* 0/1; the client decodes instead; default 0 */
    int vorbis_output;        /* always 0 (getter only) */
    int quality_level;        /* 0 best .. 9 fastest; -1 not set (default) */
    channel_mode stereo_mode; /* default NOT_SET */
    int auto_mid_side;        /* 0/1; fall back to stereo at low ratios */
    int force_mid_side;       /* 0/1; joint stereo codes every frame M/S */
    int use_free_format;      /* 0/1; bitrate_index 0 */
    int cbr_kbps;             /* kbit/s; 0 (default) lets resolution choose */
    float target_ratio;       /* compression ratio asked; after resolution the one in force */
    int copy_bit;             /* header copyright bit; default 0 */
    int original_bit;         /* header original bit; default 1 */
    int crc_protection;       /* 0/1; frames carry a CRC */
    int padding_mode;         /* 0 never, 1 always, 2 as needed (default) */
    int strict_iso;           /* 0/1; keep frames within ISO limits */
    int no_reservoir;         /* 0/1; bit reservoir off */
    int experimental_x;       /* noise measure selection */
    int experimental_y;       /* ignore sfb21 noise */
    int experimental_z;       /* experimental counter; the setter adds */
    int psy_tuning_bits;      /* alternative psychoacoustic tuning bit field */
    int preset_code;          /* last preset given to virn_set_preset */

    /* Rate control. */
    vbr_mode rate_mode; /* default vbr_off */
    int vbr_quality;    /* 0 best .. 9; default 4 */
    int abr_kbps;       /* ABR target; default 128 */
    int vbr_min_kbps;   /* 0 (default): the table's lowest */
    int vbr_max_kbps;   /* 0 (default): the table's highest */
    int vbr_strict_min; /* 0/1 */

    /* Filters, Hz. */
    int lowpass_hz;        /* 0 (default) resolution chooses; -1 disabled */
    int highpass_hz;       /* 0 (default) none; -1 disabled */
    int lowpass_width_hz;  /* negative (default -1): resolution chooses */
    int highpass_width_hz; /* negative (default -1): resolution chooses */

    /* Psychoacoustic tuning. */
    int ath_only;
    int ath_only_short;
    int no_ath;
    int ath_type;             /* -1 (default) resolution chooses */
    float ath_lower;          /* dB */
    int athaa_type;           /* -1 (default) resolution chooses */
    int athaa_loudness;       /* -1 (default) means 2 */
    float athaa_sensitivity;  /* dB */
    int tonality_limit_hz;    /* 0 or less: resolution chooses */
    int short_block_mode;     /* -1 unset, 0 allowed, 1 coupled, 2 dispensed, 3 forced */
    int temporal_masking;     /* -1 (default) means on */
    float interchannel_ratio; /* 0.0 .. 1.0 */
    int emphasis;             /* 0..3 */
    float ms_fix;             /* mid/side masking adjustment */
    int tune_given;           /* --tune given */
    float tune_value;         /* dB, replaces the masking adjustment */

    /* Callbacks, set directly; none writes to standard error. */
    virn_report_fn message_callback;
    virn_report_fn debug_callback;
    virn_report_fn error_callback;

    /* Results and status, written by the library. */
    int version_flag;         /* 1 MPEG-1, 0 MPEG-2 and MPEG-2.5 */
    int encoder_delay;        /* samples; 576 after resolution */
    int encoder_padding;      /* samples; set by virn_flush */
    int frame_samples;        /* samples per channel per frame: 1152 or 576 */
    int frames_encoded;       /* frames produced in this stream */
    int library_owned;        /* 1 when made by virn_create */
    struct virn_state* state; /* internal state, owned by the record */
} virn_config;

/* Creation and destruction.
 * virn_create: a new record with every default, or NULL when memory is
 * short. Free it with virn_destroy.
 * virn_setup_record: sets every field of a record the caller owns (on the
 * stack, inside a struct of its own) to the defaults and allocates its state;
 * cfg must not be NULL; the whole record is overwritten. 0, or -1 when the
 * state cannot be allocated. virn_destroy frees the state; the record stays
 * the caller's.
 * virn_destroy: frees the record's state, and the record itself when
 * virn_create made it. 0; -3 for a NULL record or one never resolved (whose
 * state is freed all the same). The record is not used afterwards. */
VIRN_EXPORT virn_config* virn_create(void);
VIRN_EXPORT int virn_setup_record(virn_config* cfg);
VIRN_EXPORT int virn_destroy(virn_config* cfg);

/* Setters (VIRN_OK or VIRN_ERR_INVALID) and getters: before
 * virn_resolve_params, which reads them. A setter that changes a field of a
 * resolved record asks for a new resolution (until then the encode calls give
 * VIRN_ERR_NOT_RESOLVED); once encoding began, it gives
 * VIRN_ERR_ENCODING_BEGAN and changes nothing. Setting a field to the value
 * it has is always taken, and so is the input description (sample count,
 * rate, channel count), which a caller may set again to compare a new
 * input's format; a rate or channel count changed that way must be set back
 * before the next encode call. The getters return the field. cfg must not be
 * NULL. */
VIRN_EXPORT int virn_set_sample_count(virn_config* cfg, uint32_t value);
VIRN_EXPORT uint32_t virn_get_sample_count(const virn_config* cfg);
VIRN_EXPORT int virn_set_input_rate(virn_config* cfg, int value);
VIRN_EXPORT int virn_get_input_rate(const virn_config* cfg);
VIRN_EXPORT int virn_set_channel_count(virn_config* cfg, int value); /* 1 or 2 */
VIRN_EXPORT int virn_get_channel_count(const virn_config* cfg);
VIRN_EXPORT int virn_set_scale(virn_config* cfg, float value);
VIRN_EXPORT int virn_set_scale_left(virn_config* cfg, float value);
VIRN_EXPORT int virn_set_scale_right(virn_config* cfg, float value);
VIRN_EXPORT int virn_set_output_rate(virn_config* cfg, int value);
VIRN_EXPORT int virn_get_output_rate(const virn_config* cfg);
VIRN_EXPORT int virn_set_write_info_tag(virn_config* cfg, int value); /* 0 or 1 */
VIRN_EXPORT int virn_get_write_info_tag(const virn_config* cfg);
VIRN_EXPORT int virn_set_decode_mode(virn_config* cfg, int value); /* 0 or 1 */
VIRN_EXPORT int virn_get_decode_mode(const virn_config* cfg);
VIRN_EXPORT int virn_get_vorbis_output(const virn_config* cfg);
VIRN_EXPORT int virn_set_quality_level(virn_config* cfg, int value);
VIRN_EXPORT int virn_get_quality_level(const virn_config* cfg);
VIRN_EXPORT int virn_set_stereo_mode(virn_config* cfg, channel_mode value); /* 0..4 */
VIRN_EXPORT channel_mode virn_get_stereo_mode(const virn_config* cfg);
VIRN_EXPORT int virn_set_auto_mid_side(virn_config* cfg, int value);  /* 0 or 1 */
VIRN_EXPORT int virn_set_force_mid_side(virn_config* cfg, int value); /* 0 or 1 */
VIRN_EXPORT int virn_get_force_mid_side(const virn_config* cfg);
VIRN_EXPORT int virn_set_free_format(virn_config* cfg, int value); /* 0 or 1 */
VIRN_EXPORT int virn_get_free_format(const virn_config* cfg);
VIRN_EXPORT int virn_set_cbr_kbps(virn_config* cfg, int value);
VIRN_EXPORT int virn_get_cbr_kbps(const virn_config* cfg);
VIRN_EXPORT int virn_set_target_ratio(virn_config* cfg, float value);
VIRN_EXPORT float virn_get_target_ratio(const virn_config* cfg);
VIRN_EXPORT int virn_set_copy_bit(virn_config* cfg, int value);     /* 0 or 1 */
VIRN_EXPORT int virn_set_original(virn_config* cfg, int value);     /* 0 or 1 */
VIRN_EXPORT int virn_set_crc(virn_config* cfg, int value);          /* 0 or 1 */
VIRN_EXPORT int virn_set_padding_mode(virn_config* cfg, int value); /* 0..3 */
VIRN_EXPORT int virn_set_strict_iso(virn_config* cfg, int value);   /* 0 or 1 */
VIRN_EXPORT int virn_set_no_reservoir(virn_config* cfg, int value); /* 0 or 1 */
VIRN_EXPORT int virn_set_experimental_x(virn_config* cfg, int value);
VIRN_EXPORT int virn_set_experimental_y(virn_config* cfg, int value);
VIRN_EXPORT int virn_set_experimental_z(virn_config* cfg, int value); /* adds to the field */
VIRN_EXPORT int virn_set_psy_tuning(virn_config* cfg, int value);
VIRN_EXPORT int virn_get_psy_tuning(const virn_config* cfg);
VIRN_EXPORT int virn_set_rate_mode(virn_config* cfg, vbr_mode value); /* 0..4 */
VIRN_EXPORT vbr_mode virn_get_rate_mode(const virn_config* cfg);
VIRN_EXPORT int virn_set_vbr_quality(virn_config* cfg, int value); /* 0..9 */
VIRN_EXPORT int virn_get_vbr_quality(const virn_config* cfg);
VIRN_EXPORT int virn_set_abr_kbps(virn_config* cfg, int value);
VIRN_EXPORT int virn_get_abr_kbps(const virn_config* cfg);
VIRN_EXPORT int virn_set_vbr_min_kbps(virn_config* cfg, int value);
VIRN_EXPORT int virn_get_vbr_min_kbps(const virn_config* cfg);
VIRN_EXPORT int virn_set_vbr_max_kbps(virn_config* cfg, int value);
VIRN_EXPORT int virn_get_vbr_max_kbps(const virn_config* cfg);
VIRN_EXPORT int virn_set_vbr_strict_min(virn_config* cfg, int value); /* 0 or 1 */
VIRN_EXPORT int virn_set_lowpass_hz(virn_config* cfg, int value);
VIRN_EXPORT int virn_set_lowpass_width_hz(virn_config* cfg, int value);
VIRN_EXPORT int virn_set_highpass_hz(virn_config* cfg, int value);
VIRN_EXPORT int virn_set_highpass_width_hz(virn_config* cfg, int value);
VIRN_EXPORT int virn_set_ath_only(virn_config* cfg, int value);
VIRN_EXPORT int virn_set_ath_only_short(virn_config* cfg, int value);
VIRN_EXPORT int virn_set_no_ath(virn_config* cfg, int value);
VIRN_EXPORT int virn_set_ath_type(virn_config* cfg, int value);
VIRN_EXPORT int virn_set_athaa_type(virn_config* cfg, int value);
VIRN_EXPORT int virn_set_athaa_loudness(virn_config* cfg, int value);
VIRN_EXPORT int virn_set_ath_lower(virn_config* cfg, float value);
VIRN_EXPORT int virn_set_athaa_sensitivity(virn_config* cfg, float value);
VIRN_EXPORT int virn_set_tonality_limit(virn_config* cfg, int value);
VIRN_EXPORT int virn_set_temporal_masking(virn_config* cfg, int value);     /* 0 or 1 */
VIRN_EXPORT int virn_set_interchannel_ratio(virn_config* cfg, float value); /* 0.0 .. 1.0 */
VIRN_EXPORT int virn_set_no_short_blocks(virn_config* cfg, int value);      /* 0 or 1 */
VIRN_EXPORT int virn_set_force_short_blocks(virn_config* cfg, int value);   /* 0 or 1 */
VIRN_EXPORT int virn_set_emphasis(virn_config* cfg, int value);             /* 0..3 */
VIRN_EXPORT int virn_set_ms_fix(virn_config* cfg, double value);
VIRN_EXPORT int virn_set_tune(virn_config* cfg, float value);

/* Threads that code the frames: 1 (the default) codes them in the calling
 * thread. Any other count cuts the stream into segments of a fixed number
 * of frames (and at the end of each stream of a gapless sequence), each
 * handing a bit reservoir of a fixed size on to the next of its stream and
 * coded by one of that many worker threads (0: one per processor available
 * to the process); the stream is
 * the same for every count but 1, on every machine. VIRN_OK;
 * VIRN_ERR_INVALID for a count below 0 or above 256; VIRN_ERR_ENCODING_BEGAN
 * for another count once encoding began. Resolution does not read it: a
 * resolved record takes a new count without a new resolution.
 *
 * The record owns its workers, made at the first frame; virn_destroy joins
 * them. They work only on copies of the record's state, on tables the
 * record built before they started and nothing changes, and on the segments
 * handed to them, so any call on the record may be made while they run
 * (from one thread at a time, as always); the message callbacks may then be
 * called from a worker. An encode call takes all its samples and returns
 * the bytes of every segment finished so far, in order; more segments than
 * the call's own samples fill may finish at once, and virn_max_output_bytes
 * counts them (and any bytes still queued), so a buffer of that size takes
 * every call's bytes. The flushes wait for every segment. */
VIRN_EXPORT int virn_set_threads(virn_config* cfg, int count);
/* The count set (1 when none was). */
VIRN_EXPORT int virn_get_threads(const virn_config* cfg);

/* Results of resolution and encoding (the fields of the same name). */
VIRN_EXPORT int virn_get_version_flag(const virn_config* cfg);
VIRN_EXPORT int virn_get_encoder_delay(const virn_config* cfg);
VIRN_EXPORT int virn_get_encoder_padding(const virn_config* cfg);
VIRN_EXPORT int virn_get_frame_samples(const virn_config* cfg);
VIRN_EXPORT int virn_get_frames_encoded(const virn_config* cfg);
/* 2 + sample_count * output_rate / (input_rate * frame_samples), rounded;
 * 0 before resolution. */
VIRN_EXPORT int virn_estimated_frames(const virn_config* cfg);

/* Bitrate in kbit/s of a header bitrate_index (1..14) for version_flag 1
 * (MPEG-1) or 0 (MPEG-2 and MPEG-2.5); -1 for any other pair. */
VIRN_EXPORT int virn_bitrate_kbps(int version_flag, int bitrate_index);

/* Messages: through the message, error or debug callback of the record
 * whose state is given (cfg->state), or to standard error (flushed) when
 * that callback is not set or state is NULL. format must not be NULL. */
#if defined(__GNUC__)
#define VIRN_PRINTF_FORMAT __attribute__((format(printf, 2, 3)))
#else
#define VIRN_PRINTF_FORMAT
#endif
VIRN_EXPORT void virn_report(const struct virn_state* state, const char* format,
                             ...) VIRN_PRINTF_FORMAT;
VIRN_EXPORT void virn_report_error(const struct virn_state* state, const char* format,
                                   ...) VIRN_PRINTF_FORMAT;
VIRN_EXPORT void virn_report_debug(const struct virn_state* state, const char* format,
                                   ...) VIRN_PRINTF_FORMAT;

/* Processor features of the running machine: 0 or 1. They choose among
 * routines that give the same results, never the output bytes. */
VIRN_EXPORT int cpu_has_fpu(void);
VIRN_EXPORT int cpu_has_mmx(void);
VIRN_EXPORT int cpu_has_3dnow(void);
VIRN_EXPORT int cpu_has_sse(void);
VIRN_EXPORT int cpu_has_sse2(void);

/* Version texts: static strings, never to be freed. */
VIRN_EXPORT const char* virn_version_long(void);  /* "3.90.3" */
VIRN_EXPORT const char* virn_version_short(void); /* "3.90.3" */
VIRN_EXPORT const char* virn_version_tag(void);   /* "VIRN3.90.3 " */
VIRN_EXPORT const char* virn_project_address(void);

/* Turns the requested settings into a complete set-up; once per record,
 * after the setters and before the first encode call. It writes the fields of
 * "Results and status", fills the state and starts the first stream (the
 * version 2 tag and the reserved header frame are then queued for the first
 * encode call). VIRN_OK; VIRN_ERR_INVALID when the rate or a bitrate has no
 * MPEG header index; VIRN_ERR_NO_MEMORY on an allocation failure;
 * VIRN_ERR_NOT_RESOLVED for a NULL record; VIRN_ERR_ENCODING_BEGAN once an
 * encode or flush call took samples on this record (the record and its
 * stream are left as they were). Called again before that, it resolves the
 * record afresh. */
VIRN_EXPORT int virn_resolve_params(virn_config* cfg);

/* Encoding. Each returns the bytes written into out (0 or more) or a
 * negative code: VIRN_ERR_OUT_TOO_SMALL (-1), VIRN_ERR_NO_MEMORY (-2),
 * VIRN_ERR_NOT_RESOLVED (-3, also for NULL), VIRN_ERR_PSY_MODEL (-4),
 * VIRN_ERR_BUFFER_FULL (-5), VIRN_ERR_FRAME (-6), VIRN_ERR_NULL_ARRAY (-7: a
 * NULL array that is read or written: left; right where it is read; out),
 * VIRN_ERR_STREAM_ENDED (-8: after virn_flush, until virn_start_stream).
 * out_size 0 means "no limit" (then out must hold virn_max_output_bytes);
 * any other size is never written past.
 *
 * A too-small buffer: when out_size is below virn_max_output_bytes(cfg,
 * count) (count 0 for the flushes), the call returns VIRN_ERR_OUT_TOO_SMALL
 * before it takes anything: no sample is consumed, nothing is written, and
 * a caller who repeats the call with the same samples and a large enough
 * buffer gets the stream it would have had without the refusal. While a
 * version 2 tag of the stream's start is still going out, the encode calls
 * take any buffer instead and hand the tag out in pieces.
 *
 * virn_encode_float and virn_encode_int take count samples per channel
 * (count 0 or less: nothing is done, 0). Float samples are on the 16-bit
 * scale (full scale +-32768); int samples use the full 32-bit range (a 16-bit
 * sample shifted left by 16). right is read when channel_count is 2 or the
 * output is stereo; with one input channel coded as mono it may be NULL. The
 * library only reads the caller's arrays: neither call writes into left or
 * right (the mono downmix is made in the library's own buffers).
 *
 * virn_flush ends the stream: it encodes the buffered samples and the
 * encoder delay with silence, writes the last frames and the version 1 tag,
 * and sets encoder_padding; then comes virn_write_info_tag. The stream is
 * then over: encode and flush calls give VIRN_ERR_STREAM_ENDED until
 * virn_start_stream.
 * virn_flush_nogap ends one stream of a gapless sequence: it writes the
 * finished frames but keeps the delay line and the reservoir, so that the
 * next stream, started with virn_start_stream, carries on without a gap.
 * virn_start_stream starts a new stream on a resolved record: the frame
 * count and the statistics restart, and the version 2 tag and, when
 * write_info_tag is set, a reserved header frame are queued. After
 * virn_flush the new stream starts as the first one did (its own encoder
 * delay and padding); after virn_flush_nogap it carries on without a gap.
 * Only after one of the flushes: while a stream is open it gives
 * VIRN_ERR_STREAM_OPEN and changes nothing (the first stream is started by
 * virn_resolve_params). VIRN_OK, or VIRN_ERR_NOT_RESOLVED (also for a record
 * never resolved). */
VIRN_EXPORT int virn_encode_float(virn_config* cfg, float* left, float* right, int count,
                                  unsigned char* out, int out_size);
VIRN_EXPORT int virn_encode_int(virn_config* cfg, const int32_t* left, const int32_t* right,
                                int count, unsigned char* out, int out_size);
VIRN_EXPORT int virn_flush(virn_config* cfg, unsigned char* out, int out_size);
VIRN_EXPORT int virn_flush_nogap(virn_config* cfg, unsigned char* out, int out_size);
VIRN_EXPORT int virn_start_stream(virn_config* cfg);

/* Largest number of bytes that one encode call of count samples per channel,
 * or one flush (count 0), can return on a resolved record, queued bytes and
 * tags included: an out buffer of this size is never too small. -3 for a
 * record never resolved (or NULL). */
VIRN_EXPORT int virn_max_output_bytes(const virn_config* cfg, int count);

/* Applies a preset by its code (before virn_resolve_params): 8..320 the average-bitrate preset of
 * that many kbit/s; 1000 kestrel, 1001 standard, 1002 extreme, 1003 insane, 1004 fast standard,
 * 1005 fast extreme, 1006 medium, 1007 fast medium. Stores the code in preset_code (any other code
 * changes nothing else) and returns it. */
VIRN_EXPORT int virn_set_preset(virn_config* cfg, int preset);

/* Settings report through the message callback: a short summary, and a
 * detailed listing of the settings that steer the encoder. On a resolved
 * record. */
VIRN_EXPORT void virn_report_config(const virn_config* cfg);
VIRN_EXPORT void virn_report_internals(const virn_config* cfg);

/* Bitrate statistics of the current stream: frames per bitrate_index 1..14,
 * frames per mode_extension 0..3, and both together. out must not be NULL;
 * every element is written. */
VIRN_EXPORT void virn_bitrate_histogram(const virn_config* cfg, int out[14]);
VIRN_EXPORT void virn_stereo_mode_histogram(const virn_config* cfg, int out[4]);
VIRN_EXPORT void virn_bitrate_stereo_mode_histogram(const virn_config* cfg, int out[14][4]);

/* ID3 tags: set before resolution; written at the stream's start (version 2)
 * and end (version 1). Strings must stay valid until the stream ends; a NULL
 * or empty string leaves the field as it is, and a NULL record is ignored.
 * virn_tag_init clears every field; virn_tag_add_v2 adds a version 2 tag even
 * when version 1 would do (or no field is set: it holds the ReplayGain
 * frames); virn_tag_v1_only and virn_tag_v2_only write one version alone;
 * virn_tag_space_v1 pads the version 1 fields with spaces; virn_tag_pad_v2
 * adds padding to the version 2 tag. */
VIRN_EXPORT void virn_tag_init(virn_config* cfg);
VIRN_EXPORT void virn_tag_add_v2(virn_config* cfg);
VIRN_EXPORT void virn_tag_v1_only(virn_config* cfg);
VIRN_EXPORT void virn_tag_v2_only(virn_config* cfg);
VIRN_EXPORT void virn_tag_space_v1(virn_config* cfg);
VIRN_EXPORT void virn_tag_pad_v2(virn_config* cfg);
VIRN_EXPORT void virn_tag_set_title(virn_config* cfg, const char* title);
VIRN_EXPORT void virn_tag_set_artist(virn_config* cfg, const char* artist);
VIRN_EXPORT void virn_tag_set_album(virn_config* cfg, const char* album);
VIRN_EXPORT void virn_tag_set_year(virn_config* cfg, const char* year);
VIRN_EXPORT void virn_tag_set_comment(virn_config* cfg, const char* comment);
VIRN_EXPORT void virn_tag_set_track(virn_config* cfg, const char* track);
/* 0 on a known name or number 0..147 (or an empty string), -1 otherwise. */
VIRN_EXPORT int virn_tag_set_genre(virn_config* cfg, const char* genre);
/* Calls callback once per known genre, in display order, with its number,
 * its name (a static string) and user; a NULL callback does nothing. */
typedef void (*virn_genre_fn)(int index, const char* name, void* user);
VIRN_EXPORT void virn_tag_genre_list(virn_genre_fn callback, void* user);
/* A genre name outside the list, written as text into the version 2 tag. */
VIRN_EXPORT void virn_tag_set_genre_text(virn_config* cfg, const char* genre);
VIRN_EXPORT void virn_tag_set_album_artist(virn_config* cfg, const char* album_artist);
/* Disc number, "2" or "2/3". */
VIRN_EXPORT void virn_tag_set_disc(virn_config* cfg, const char* disc);
/* Front-cover picture for the version 2 tag, copied. The type comes from the
 * data's first bytes (JPEG, PNG or GIF). 0; -1 not a JPEG, PNG or GIF
 * picture; -2 larger than VIRN_MAX_ALBUM_ART_BYTES; -3 out of memory. A NULL
 * or empty picture removes the one set before. */
#define VIRN_MAX_ALBUM_ART_BYTES (16 * 1024 * 1024)
VIRN_EXPORT int virn_tag_set_album_art(virn_config* cfg, const unsigned char* data, size_t size);
/* Text encoding of the version 2 frames. */
typedef enum virn_tag_encoding {
    virn_tag_encoding_auto = 0,   /* ISO-8859-1 when every character fits, else UTF-16 */
    virn_tag_encoding_latin1 = 1, /* always ISO-8859-1 ('?' for what does not fit) */
    virn_tag_encoding_utf16 = 2   /* always UTF-16 with a byte-order mark */
} virn_tag_encoding;
VIRN_EXPORT int virn_tag_set_text_encoding(virn_config* cfg,
                                           virn_tag_encoding encoding); /* 0 or -1 */
/* Fields for virn_tag_clear, OR-ed together. */
enum {
    VIRN_TAG_TITLE = 1,
    VIRN_TAG_ARTIST = 2,
    VIRN_TAG_ALBUM = 4,
    VIRN_TAG_YEAR = 8,
    VIRN_TAG_COMMENT = 16,
    VIRN_TAG_TRACK = 32, /* number and total */
    VIRN_TAG_GENRE = 64, /* from the list or as text */
    VIRN_TAG_ART = 128,
    VIRN_TAG_ALBUM_ARTIST = 256,
    VIRN_TAG_DISC = 512 /* number and total */
};
/* Clears the given fields, which the setters cannot (they ignore NULL and
 * empty strings): a gapless sequence gives each stream its own tags this way,
 * before virn_start_stream. The tag kinds, padding and text encoding stay. A
 * NULL record is ignored. */
VIRN_EXPORT void virn_tag_clear(virn_config* cfg, unsigned fields);
/* A further value of one field that holds several: VIRN_TAG_TITLE, _ARTIST,
 * _ALBUM, _COMMENT or _ALBUM_ARTIST (the field's setter replaces them all).
 * Version 2 keeps every value in order, joined by "/" in the text frame and
 * each comment in a COMM frame of its own; version 1 keeps the first.
 * VIRN_OK (also for a NULL or empty text, which adds nothing);
 * VIRN_ERR_INVALID for another field; VIRN_ERR_NO_MEMORY;
 * VIRN_ERR_NOT_RESOLVED for a NULL record. */
VIRN_EXPORT int virn_tag_add_value(virn_config* cfg, unsigned field, const char* text);

/* ReplayGain analysis of the encoded samples (on by default; set it before
 * virn_resolve_params). The results
 * are written into the header frame and, when a version 2 tag is written,
 * into its TXXX frames. */
VIRN_EXPORT int virn_set_replaygain(virn_config* cfg, int on); /* 0 or 1 */
VIRN_EXPORT int virn_get_replaygain(const virn_config* cfg);
/* Results after virn_flush: the track's gain in dB and its sample peak
 * (1.0 full scale); the album's over every stream of the record so far.
 * 0 when no analysis ran. */
VIRN_EXPORT float virn_get_track_gain(const virn_config* cfg);
VIRN_EXPORT float virn_get_track_peak(const virn_config* cfg);
VIRN_EXPORT float virn_get_album_gain(const virn_config* cfg);
VIRN_EXPORT float virn_get_album_peak(const virn_config* cfg);
/* Writes the ReplayGain results into a finished file made by this library
 * (stream readable, writable and seekable; not NULL), the album's known only
 * once every stream of it is encoded (a --nogap run): the track and album
 * gain and peak into the TXXX room of its version 2 tag, and the album gain
 * into its header frame's audiophile field (with the CRCs), each where the
 * file has one. 0 when it wrote what the file has room for, also when it has
 * neither; VIRN_ERR_INVALID (-1) when the stream cannot be read, written or
 * sought; VIRN_ERR_NOT_OURS (-2) when the file is empty, ends inside its
 * version 2 tag or inside its first frame, does not start, after its version
 * 2 tag, with an MPEG audio frame, or its header frame is damaged (nothing
 * is written then). The stream position is left where it was found. */
VIRN_EXPORT int virn_write_album_gain(FILE* stream, float track_gain_db, float track_peak,
                                      float album_gain_db, float album_peak);

/* Description of a decoded MPEG stream. */
typedef struct mp3_stream_info {
    int header_seen; /* 1 once a frame header has been parsed */
    int channels;    /* 1 or 2 */
    int sample_rate; /* Hz */
    int bitrate_kbps;
    int mode; /* header mode: 0 stereo .. 3 mono */
    int mode_extension;
    int samples_per_frame; /* 384, 1152 or 576 */
    int total_samples;     /* from a Xing/Info frame's frame count */
    int total_frames;
    int frame_number; /* not set by the library */
} mp3_stream_info;

/* The MPEG audio decoder (one process-wide instance). Feed any piece of an
 * MPEG file; each call returns the samples per channel of at most one frame
 * (0 when more input is needed) or -1 on error. The bytes are copied: data
 * need not stay valid after the call; data may be NULL when size is 0 (to
 * drain what is queued). left and right hold at least 1152 samples each and
 * are written with the frame's samples (right only for two channels); info
 * must not be NULL and is written on every call; encoder_delay and
 * encoder_padding (may be NULL) receive the values of the stream's Xing/Info
 * header frame once it is seen, and are left as they are when the stream has
 * none. virn_decode_init starts a new stream (0). */
VIRN_EXPORT int virn_decode_init(void);
VIRN_EXPORT int virn_decode_frame_headers(const unsigned char* data, int size, int16_t* left,
                                          int16_t* right, mp3_stream_info* info);
VIRN_EXPORT int virn_decode_frame_headers_delay(const unsigned char* data, int size, int16_t* left,
                                                int16_t* right, mp3_stream_info* info,
                                                int* encoder_delay, int* encoder_padding);

/* Decoder instances: each holds its own state, so separate instances may be
 * used from separate threads at once (one thread at a time per instance).
 * The process-wide calls above use a default instance. virn_decoder_decode
 * and virn_decoder_decode_delay take and write what the process-wide calls
 * do, with one difference: they return 0 only when no complete frame is
 * queued (the process-wide calls also end with 0 the call that reads the
 * stream's first header and the one that consumes the header frame). So a
 * caller may feed a piece and call with size 0 until 0, and header_seen is
 * 1 from the call that consumed the header frame on, as far as the input
 * given reaches the next frame's header. decoder must not be NULL. virn_decoder_destroy frees an
 * instance made by virn_decoder_create (NULL does nothing; never the default instance). */
typedef struct virn_decoder virn_decoder;
VIRN_EXPORT virn_decoder* virn_decoder_create(void); /* NULL when memory is short */
VIRN_EXPORT int virn_decoder_decode(virn_decoder* decoder, const unsigned char* data, int size,
                                    int16_t* left, int16_t* right, mp3_stream_info* info);
VIRN_EXPORT int virn_decoder_decode_delay(virn_decoder* decoder, const unsigned char* data,
                                          int size, int16_t* left, int16_t* right,
                                          mp3_stream_info* info, int* encoder_delay,
                                          int* encoder_padding);
VIRN_EXPORT void virn_decoder_destroy(virn_decoder* decoder);
/* The decoder's warnings ("big_values too large", "resyncing", ...) go to
 * the callback, one complete message per call; with none set they are only
 * counted. */
typedef void (*virn_decoder_message_fn)(void* user, const char* message);
VIRN_EXPORT void virn_decoder_set_message_callback(virn_decoder* decoder,
                                                   virn_decoder_message_fn callback, void* user);
/* The default instance of the process-wide calls. */
VIRN_EXPORT virn_decoder* virn_decoder_default(void);
/* No more input will come: a last frame that no following header can confirm
 * is confirmed by the end of the input, and a cut last frame is closed. Call
 * it at the end of the input, then call the decode function with size 0
 * until it returns 0 to collect the last frames. NULL does nothing. */
VIRN_EXPORT void virn_decoder_end_input(virn_decoder* decoder);
/* Starts the instance afresh for a new stream: queued input dropped, the
 * message callback kept. 0, or -1 for NULL. */
VIRN_EXPORT int virn_decoder_restart(virn_decoder* decoder);
/* Messages the instance has produced, whether a callback took them or not;
 * 0 for NULL. */
VIRN_EXPORT long virn_decoder_message_count(const virn_decoder* decoder);

/* Rewrites the first frame of the finished file with the Xing/Info header;
 * call it after virn_flush, with the file holding the stream from its start
 * (a version 2 tag included).
 * The stream must be readable, writable and seekable; its position is left
 * where it was found, so that what the caller appends next follows the
 * audio. VIRN_OK (also when no header frame is due), or VIRN_ERR_INVALID when
 * the stream cannot be sought, read or written. */
VIRN_EXPORT int virn_write_info_tag(virn_config* cfg, FILE* stream);
/* "Writing VIRN Tag..." (on) or "done\n" (off) when write_info_tag is set. */
VIRN_EXPORT void virn_tag_message(virn_config* cfg, int on);

#ifdef __cplusplus
}
#endif

#endif /* VIRN_H */
