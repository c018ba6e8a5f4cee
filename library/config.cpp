// SPDX-License-Identifier: BSD-2-Clause
// The configuration record: creation and destruction, setters and getters,
// messages and version texts.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "resample.h"
#include "state.h"
#include "threads.h"
#include "tags/tags.h"

namespace virn {

#ifndef VIRN_PROJECT_ADDRESS
// A build can supply its own text by defining this macro, since the guard above keeps an earlier
// definition. virn_project_address returns it unchanged.
#define VIRN_PROJECT_ADDRESS "https://virn.example.org/"
#endif

namespace {

// The setters for 0/1 switches refuse any other int with VIRN_ERR_INVALID before they touch the
// record, so 2 or -1 is an error here and is not taken as true.
bool is_flag(int value) {
    return value == 0 || value == 1;
}

// Settings are read by resolution and by the encoder as it runs. A setter
// that changes a field of a resolved record: once encoding began, it is
// refused and the record is put back as it was before; earlier, the record
// must be resolved again, and the encode calls refuse it until then. A value
// that changes nothing is always taken. The input description (rate, channel
// count, sample count) is always taken: a gapless sequence reads each file's
// format into the record to compare it with the first file's.
int settled(virn_config* cfg, const virn_config& before) {
    // The setters write their field first and call this last, with a copy of the record from
    // before the write. The return value is the setter's own result, so a refusal here reaches the
    // client as VIRN_ERR_ENCODING_BEGAN with the record already restored.
    virn_state* s = cfg->state;
    // Without a state, or with one that is not resolved, nothing has been derived from the
    // settings yet, so the new value simply stays. This is the path taken between
    // virn_setup_record and the first resolution.
    if (!s || s->check_value != VIRN_CHECK_VALUE) return VIRN_OK;
    // The whole record is compared byte by byte, so one test serves every field and a setter needs
    // no comparison of its own. Floats are compared by their bits too: storing 0.0 over -0.0
    // counts as a change, while storing the same NaN bits again does not.
    if (std::memcmp(&before, cfg, sizeof before) == 0) return VIRN_OK;
    // This test must come after the comparison. In the other order, repeating a value already in
    // force would be refused during encoding.
    if (s->encoding_began) {
        *cfg = before;
        return VIRN_ERR_ENCODING_BEGAN;
    }
    // Clearing the mark is what makes the record unresolved again. The new value is kept. If
    // virn_destroy is called before another resolution, it reports VIRN_ERR_NOT_RESOLVED but still
    // releases everything.
    s->check_value = 0;
    return VIRN_OK;
}

// The bits of an enum argument as an int. A C caller may pass any int for an
// enum parameter; reading such a value through the enum type is undefined
// (the compiler may assume it is one of the enumerators and drop the range
// check), while copying its bytes is not.
template <typename E>
int enum_as_int(const E& value) {
    // The memcpy below reads sizeof(int) bytes from the enum. With a smaller enum it would read
    // past the object, so such a build stops here.
    static_assert(sizeof(E) == sizeof(int), "the enum is passed as an int");
    // Callers test the range on this int and convert it back to the enum only once it has passed,
    // so an out-of-range value is never held in a variable of the enum type.
    int v;
    std::memcpy(&v, &value, sizeof v);
    return v;
}

// Formats through the callback when there is one, else onto standard error.
void emit(virn_report_fn callback, const char* format, va_list args) {
    // The argument list can be walked only once, so it goes either to the callback or to vfprintf,
    // never to both. The functions that call emit start the list and end it, also after a callback
    // has used it.
    if (callback) {
        callback(format, args);
        return;
    }
    vfprintf(stderr, format, args);
    // Some messages do not end a line, such as the "Writing VIRN Tag..." of virn_tag_message. The
    // flush shows them at once even when the client has given standard error a buffer.
    fflush(stderr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and destruction.

extern "C" VIRN_EXPORT int virn_setup_record(virn_config* cfg) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    // The old contents are overwritten without being looked at, so the memory may be
    // uninitialised. A record that still holds a state must go through virn_destroy first, because
    // the pointer to that state is lost here. The clearing also sets library_owned to 0, which
    // marks the record's memory as the caller's.
    memset(cfg, 0, sizeof *cfg);
    // calloc leaves check_value at 0, the mark of a state that is not resolved, and leaves the
    // buffer pointers null. virn_destroy can therefore release the state at any time from here on,
    // even if resolution never runs.
    virn_state* s = static_cast<virn_state*>(calloc(1, sizeof(virn_state)));
    if (!s) return VIRN_ERR_INVALID;  // this call's documented value for a failed allocation
    cfg->state = s;

    // The largest uint32_t value. virn_estimated_frames uses it like any other count: at equal
    // input and output rates and 1152 samples per frame it gives 3728272 frames.
    cfg->sample_count = 0xFFFFFFFFu;
    cfg->channel_count = 2;
    cfg->input_rate = 44100;
    cfg->write_info_tag = 1;
    // The fields set to -1 from here on start at a value that differs from the zero left by
    // memset, so a field for which 0 is a real choice can be told from one that still has its
    // default. short_block_mode is an example: its setters store 0, 2 or 3.
    cfg->quality_level = -1;
    cfg->stereo_mode = NOT_SET;
    cfg->original_bit = 1;
    cfg->padding_mode = 2;
    cfg->rate_mode = vbr_off;
    cfg->vbr_quality = 4;
    cfg->abr_kbps = 128;
    cfg->lowpass_width_hz = -1;
    cfg->highpass_width_hz = -1;
    cfg->ath_type = -1;
    cfg->athaa_type = -1;
    cfg->athaa_loudness = -1;
    cfg->short_block_mode = -1;
    cfg->temporal_masking = -1;

    // These lines replace zeros left by calloc. A field added to virn_state starts at zero unless
    // it is given a line here.
    s->masking_adjust = 1.0;
    s->reservoir.last_global_gain[0] = 180;
    s->reservoir.last_global_gain[1] = 180;
    s->reservoir.gain_search_step = 4;
    s->vbr_min_index = 1;
    s->vbr_max_index = 13;
    s->lowpass_band = 32;
    s->highpass_band = -1;
    s->resample_ratio = 1.0f;
    s->samples_owed = START_SAMPLES_OWED;
    s->samples_buffered = START_SAMPLES_BUFFERED;
    s->l3_side.main_data_begin = 0;
    // Called once cfg->state is in place. Its counterpart free_tag_state is called in virn_destroy
    // while the state is still there.
    virn_tag_init(cfg);  // no genre until one is set
    return VIRN_OK;
}

// Allocates the record on the heap and fills it through virn_setup_record. The client gets either
// a complete record or a null pointer, and must return a complete one through virn_destroy.
extern "C" VIRN_EXPORT virn_config* virn_create(void) {
    virn_config* cfg = static_cast<virn_config*>(calloc(1, sizeof(virn_config)));
    if (!cfg) return nullptr;
    // When setup fails it has left no state behind, so freeing the record alone is enough.
    if (virn_setup_record(cfg) != 0) {
        free(cfg);
        return nullptr;
    }
    // Must follow virn_setup_record, which clears the whole record. Set any earlier, the mark
    // would be lost and virn_destroy would not free the record.
    cfg->library_owned = 1;
    return cfg;
}

// Releases the state and what it holds, then the record too if virn_create made it. A record in
// the caller's own memory stays readable, and a second call on it finds a null state and returns
// VIRN_ERR_NOT_RESOLVED. A pointer from virn_create must not be used again after a call that
// released it.
extern "C" VIRN_EXPORT int virn_destroy(virn_config* cfg) {
    if (!cfg || !cfg->state) return VIRN_ERR_NOT_RESOLVED;
    virn_state* s = cfg->state;
    // A record whose parameters were never resolved (check value still 0)
    // reports -3, yet its state is released all the same: a client has no
    // other way to free a record whose resolution failed. Any other value is
    // not a state this library made and is left untouched.
    int result = VIRN_OK;
    // Three cases: the resolved mark releases everything and returns VIRN_OK, 0 releases
    // everything and returns VIRN_ERR_NOT_RESOLVED, and any other value returns the same error
    // with nothing freed. The error code alone does not tell the last two apart.
    if (s->check_value != VIRN_CHECK_VALUE) {
        if (s->check_value != 0) return VIRN_ERR_NOT_RESOLVED;
        result = VIRN_ERR_NOT_RESOLVED;
    }
    // From here on the state no longer counts as resolved, whatever the release functions below
    // do.
    s->check_value = 0;
    free_thread_pool(s);
    free_resampler(&s->resample);
    free_bit_buffer(&s->bs);
    // free accepts a null pointer, so these need no test when resolution never allocated them.
    free(s->ath);
    free(s->vbr);
    free(s->psy_tune);
    s->ath = nullptr;
    s->vbr = nullptr;
    s->psy_tune = nullptr;
    for (float*& b : s->in_buffer) {
        free(b);
        b = nullptr;
    }
    // Takes the record, not the state, so it has to run before the state is freed and cfg->state
    // is cleared.
    free_tag_state(cfg);
    replaygain_free(&s->replaygain);
    free(s);
    cfg->state = nullptr;
    // Reads the record, so it comes after the last write to it. The result was kept in a local
    // variable because the record may be gone at the return.
    if (cfg->library_owned) free(cfg);
    return result;
}

// ---------------------------------------------------------------------------
// Setters and getters.

extern "C" VIRN_EXPORT int virn_set_sample_count(virn_config* cfg, uint32_t value) {
    // This setter does not go through settled(), so a resolved record stays resolved and the call
    // is accepted during encoding as well.
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    cfg->sample_count = value;
    return VIRN_OK;
}
extern "C" VIRN_EXPORT uint32_t virn_get_sample_count(const virn_config* cfg) {
    // A null record reads as 0, which is also a count that can be set, so the caller cannot tell
    // the two apart. The getters below answer a null record with zero in the same way.
    if (!cfg) return 0;
    return cfg->sample_count;
}

extern "C" VIRN_EXPORT int virn_set_input_rate(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    // Stored as given. virn_estimated_frames answers 0 when this rate is zero.
    cfg->input_rate = value;
    return VIRN_OK;
}
extern "C" VIRN_EXPORT int virn_get_input_rate(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->input_rate;
}

extern "C" VIRN_EXPORT int virn_set_channel_count(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    // Although this field may change at any time, its range is still checked. A refused value
    // leaves the previous count in place.
    if (value != 1 && value != 2) return VIRN_ERR_INVALID;
    cfg->channel_count = value;
    return VIRN_OK;
}
extern "C" VIRN_EXPORT int virn_get_channel_count(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->channel_count;
}

extern "C" VIRN_EXPORT int virn_set_scale(virn_config* cfg, float value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    // The pattern of the setters from here on: copy the whole record, write the field, and let
    // settled() decide from the copy whether to keep the write. The copy has to be taken before
    // the write, or settled() would see no difference and a resolved record would carry on with
    // outdated derived values.
    const virn_config before = *cfg;
    cfg->input_scale = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_set_scale_left(virn_config* cfg, float value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->input_scale_left = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_set_scale_right(virn_config* cfg, float value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->input_scale_right = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_output_rate(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->output_rate = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_get_output_rate(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->output_rate;
}

extern "C" VIRN_EXPORT int virn_set_write_info_tag(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    // Argument checks come before the copy and the write, so an invalid value neither changes the
    // record nor makes it unresolved, whether or not encoding has begun.
    if (!is_flag(value)) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    // On by default. virn_tag_message also reads this field and stays silent when it is 0.
    cfg->write_info_tag = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_get_write_info_tag(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->write_info_tag;
}

extern "C" VIRN_EXPORT int virn_set_decode_mode(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    if (!is_flag(value)) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    cfg->decode_mode = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_get_decode_mode(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->decode_mode;
}

extern "C" VIRN_EXPORT int virn_get_vorbis_output(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->vorbis_output;
}

extern "C" VIRN_EXPORT int virn_set_quality_level(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    // Any int is stored, including the -1 that setup puts here, so a client can go back to the
    // default.
    cfg->quality_level = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_get_quality_level(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->quality_level;
}

extern "C" VIRN_EXPORT int virn_set_stereo_mode(virn_config* cfg, channel_mode value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const int v = enum_as_int(value);
    // NOT_SET is inside the accepted range, so a client can return the mode to the default that
    // setup gave it.
    if (v < STEREO || v > NOT_SET) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    // The cast comes after the range check, so the record holds only values from STEREO to NOT_SET
    // through this setter.
    cfg->stereo_mode = static_cast<channel_mode>(v);
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT channel_mode virn_get_stereo_mode(const virn_config* cfg) {
    // For an enum result, empty braces give the value 0, whichever enumerator that is. It is not
    // necessarily the default that setup stores.
    if (!cfg) return {};
    return cfg->stereo_mode;
}

extern "C" VIRN_EXPORT int virn_set_auto_mid_side(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    if (!is_flag(value)) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    cfg->auto_mid_side = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_force_mid_side(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    if (!is_flag(value)) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    cfg->force_mid_side = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_get_force_mid_side(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->force_mid_side;
}

extern "C" VIRN_EXPORT int virn_set_free_format(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    if (!is_flag(value)) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    cfg->use_free_format = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_get_free_format(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->use_free_format;
}

extern "C" VIRN_EXPORT int virn_set_cbr_kbps(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->cbr_kbps = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_get_cbr_kbps(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->cbr_kbps;
}

extern "C" VIRN_EXPORT int virn_set_target_ratio(virn_config* cfg, float value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    // Stored without a check of its range. A fresh record holds 0 here from the memset in setup.
    cfg->target_ratio = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT float virn_get_target_ratio(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->target_ratio;
}

extern "C" VIRN_EXPORT int virn_set_copy_bit(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    if (!is_flag(value)) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    cfg->copy_bit = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_original(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    if (!is_flag(value)) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    cfg->original_bit = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_crc(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    if (!is_flag(value)) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    cfg->crc_protection = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_padding_mode(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    // Four modes, 0 to 3, are accepted. Setup starts with 2.
    if (value < 0 || value > 3) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    cfg->padding_mode = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_strict_iso(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    if (!is_flag(value)) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    cfg->strict_iso = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_no_reservoir(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    if (!is_flag(value)) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    cfg->no_reservoir = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_experimental_x(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->experimental_x = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_experimental_y(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->experimental_y = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_experimental_z(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    // The value is added to the field and does not replace it: on a fresh record, calls with 1 and
    // then 2 leave 3. A call with 0 changes nothing and so keeps a resolved record resolved.
    cfg->experimental_z += value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_psy_tuning(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->psy_tuning_bits = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_get_psy_tuning(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->psy_tuning_bits;
}

extern "C" VIRN_EXPORT int virn_set_rate_mode(virn_config* cfg, vbr_mode value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    // Read as an int first, as in virn_set_stereo_mode, so that the range check on the next line
    // also works for a number that is no enumerator.
    const int v = enum_as_int(value);
    if (v < vbr_off || v > vbr_mtrh) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    cfg->rate_mode = static_cast<vbr_mode>(v);
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT vbr_mode virn_get_rate_mode(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->rate_mode;
}

extern "C" VIRN_EXPORT int virn_set_vbr_quality(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    // Ten steps, 0 to 9, both ends included. Setup starts with 4.
    if (value < 0 || value > 9) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    cfg->vbr_quality = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_get_vbr_quality(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->vbr_quality;
}

extern "C" VIRN_EXPORT int virn_set_abr_kbps(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->abr_kbps = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_get_abr_kbps(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->abr_kbps;
}

extern "C" VIRN_EXPORT int virn_set_vbr_min_kbps(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    // Not compared with vbr_max_kbps, and the maximum's setter does not look at this field, so a
    // client may set the two in either order.
    cfg->vbr_min_kbps = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_get_vbr_min_kbps(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->vbr_min_kbps;
}

extern "C" VIRN_EXPORT int virn_set_vbr_max_kbps(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->vbr_max_kbps = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_get_vbr_max_kbps(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->vbr_max_kbps;
}

extern "C" VIRN_EXPORT int virn_set_vbr_strict_min(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    if (!is_flag(value)) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    cfg->vbr_strict_min = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_lowpass_hz(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->lowpass_hz = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_set_lowpass_width_hz(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    // Setup stores -1 here, so a width of 0 set by the client is different from a width never set.
    cfg->lowpass_width_hz = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_set_highpass_hz(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->highpass_hz = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_set_highpass_width_hz(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->highpass_width_hz = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_ath_only(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    // The threshold switches in this group take any int, unlike the setters that call is_flag, and
    // store it as it is.
    cfg->ath_only = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_set_ath_only_short(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->ath_only_short = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_set_no_ath(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->no_ath = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_set_ath_type(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->ath_type = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_set_athaa_type(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->athaa_type = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_set_athaa_loudness(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->athaa_loudness = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_set_ath_lower(virn_config* cfg, float value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->ath_lower = value;
    return settled(cfg, before);
}
extern "C" VIRN_EXPORT int virn_set_athaa_sensitivity(virn_config* cfg, float value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->athaa_sensitivity = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_tonality_limit(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    cfg->tonality_limit_hz = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_temporal_masking(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    // Only 0 and 1 are taken, so once this has been set, the -1 from setup cannot be restored
    // through this function.
    if (!is_flag(value)) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    cfg->temporal_masking = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_interchannel_ratio(virn_config* cfg, float value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    if (!(value >= 0.0f && value <= 1.0f)) return VIRN_ERR_INVALID;  // also refuses NaN
    const virn_config before = *cfg;
    cfg->interchannel_ratio = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_no_short_blocks(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    if (!is_flag(value)) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    // Shares short_block_mode with virn_set_force_short_blocks, so the last call that writes the
    // field wins. Passing 1 stores 2. Passing 0 stores 0 whatever was there, which also cancels a
    // forced mode of 3.
    cfg->short_block_mode = value ? 2 : 0;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_force_short_blocks(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    if (!is_flag(value)) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    // Passing 0 withdraws only what passing 1 did: mode 3 becomes 0, while 2 from
    // virn_set_no_short_blocks and the initial -1 stay as they are. For example,
    // no_short_blocks(1) followed by force_short_blocks(0) leaves 2, but with
    // force_short_blocks(1) in between the result is 0.
    if (value)
        cfg->short_block_mode = 3;
    else if (cfg->short_block_mode == 3)
        cfg->short_block_mode = 0;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_emphasis(virn_config* cfg, int value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    if (value < 0 || value > 3) return VIRN_ERR_INVALID;
    const virn_config before = *cfg;
    cfg->emphasis = value;
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_ms_fix(virn_config* cfg, double value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    // The value is narrowed before settled() compares, so two doubles that round to the same float
    // count as equal: 1.0 followed by 1.000000000001 leaves a resolved record resolved.
    cfg->ms_fix = static_cast<float>(value);
    return settled(cfg, before);
}

extern "C" VIRN_EXPORT int virn_set_tune(virn_config* cfg, float value) {
    if (!cfg) return VIRN_ERR_NOT_RESOLVED;
    const virn_config before = *cfg;
    // The mark records that a value was given, which tune_value cannot show by itself because 0.0
    // may be given too. Passing 0.0 to a fresh record therefore still changes it. If settled()
    // refuses the call, both fields are put back together.
    cfg->tune_given = 1;
    cfg->tune_value = value;
    return settled(cfg, before);
}

// ---------------------------------------------------------------------------
// Results.

extern "C" VIRN_EXPORT int virn_get_version_flag(const virn_config* cfg) {
    // This and the results below are plain reads of the record. Setup leaves them at 0, so 0 is
    // what a client sees until a value has been stored.
    if (!cfg) return {};
    return cfg->version_flag;
}
extern "C" VIRN_EXPORT int virn_get_encoder_delay(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->encoder_delay;
}
extern "C" VIRN_EXPORT int virn_get_encoder_padding(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->encoder_padding;
}
extern "C" VIRN_EXPORT int virn_get_frame_samples(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->frame_samples;
}
extern "C" VIRN_EXPORT int virn_get_frames_encoded(const virn_config* cfg) {
    if (!cfg) return {};
    return cfg->frames_encoded;
}

// Converts the input length to the output rate, divides it by the frame length, and adds 2 frames.
// With 441000 samples, both rates at 44100 and 1152 samples per frame, that is 2 + 382.8125 =
// 384.8125, which gives 385. The result follows the current sample count, so it changes as soon as
// virn_set_sample_count is called.
extern "C" VIRN_EXPORT int virn_estimated_frames(const virn_config* cfg) {
    if (!cfg) return 0;
    // Undefined before resolution (no frame length) or with a bad rate.
    double denominator = static_cast<double>(cfg->input_rate) * cfg->frame_samples;
    // Keeps the division below from meeting a zero denominator. A fresh record ends here because
    // its frame length and output rate are both 0.
    if (!(denominator > 0.0) || cfg->output_rate <= 0) return 0;
    // The multiplication is done in double. In 32-bit integers the product of sample count and
    // rate would already wrap at 441000 samples and 44100 Hz.
    double frames = 2.0 + static_cast<double>(cfg->sample_count) * cfg->output_rate / denominator;
    // Converting a double that does not fit an int is undefined, so larger estimates stop at the
    // highest int value.
    if (frames >= 2147483647.0) return 2147483647;
    // nearbyint follows the current rounding mode. The usual one rounds to the nearest whole
    // number and takes the even one on a tie, so 384.5 gives 384.
    return static_cast<int>(std::nearbyint(frames));
}

// ---------------------------------------------------------------------------
// Messages.

extern "C" VIRN_EXPORT void virn_report(const virn_state* state, const char* format, ...) {
    // Accepts a null state and then writes to standard error, so messages can be reported before a
    // record exists. The error and debug variants differ only in the callback they pick, and each
    // kind without a callback falls back to standard error independently of the others.
    va_list args;
    va_start(args, format);
    emit(state ? state->message_callback : nullptr, format, args);
    va_end(args);
}

extern "C" VIRN_EXPORT void virn_report_error(const virn_state* state, const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(state ? state->error_callback : nullptr, format, args);
    va_end(args);
}

extern "C" VIRN_EXPORT void virn_report_debug(const virn_state* state, const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(state ? state->debug_callback : nullptr, format, args);
    va_end(args);
}

extern "C" VIRN_EXPORT void virn_tag_message(virn_config* cfg, int on) {
    // Called in pairs around the writing of the tag: a nonzero value prints the start of a line
    // without a line break, and 0 completes it with "done". A message sent between the two calls
    // would land in the middle of that line.
    if (!cfg || !cfg->write_info_tag) return;
    if (on)
        virn_report(cfg->state, "Writing VIRN Tag...");
    else
        virn_report(cfg->state, "done\n");
}

// ---------------------------------------------------------------------------
// Loudness analysis: the switch and the results of the last track and album.

extern "C" VIRN_EXPORT int virn_set_replaygain(virn_config* cfg, int on) {
    // The switch is kept in the state and not in the record, so a null state has to be refused as
    // well.
    if (!cfg || !cfg->state) return -3;
    if (on != 0 && on != 1) return -1;
    // Stored inverted, so the zeroed state from setup means that analysis is on. The change does
    // not pass through settled(), which compares only the record: it neither makes a resolved
    // record unresolved nor is refused once encoding has begun.
    cfg->state->replaygain.disabled = !on;
    return 0;
}

extern "C" VIRN_EXPORT int virn_get_replaygain(const virn_config* cfg) {
    // Turns the inverted field back, giving 1 for a freshly set up record. A null record or state
    // reads as 0, the same as analysis switched off.
    return cfg && cfg->state ? !cfg->state->replaygain.disabled : 0;
}

extern "C" VIRN_EXPORT float virn_get_track_gain(const virn_config* cfg) {
    // 0.0 is returned without a state and also before a gain has been stored, so it cannot be told
    // from a measured gain of 0 dB. The other three results below behave alike.
    return cfg && cfg->state ? cfg->state->replaygain.track_gain_db : 0.0f;
}

extern "C" VIRN_EXPORT float virn_get_track_peak(const virn_config* cfg) {
    return cfg && cfg->state ? cfg->state->replaygain.track_peak : 0.0f;
}

extern "C" VIRN_EXPORT float virn_get_album_gain(const virn_config* cfg) {
    // The state holds this separately from the track gain, and virn_destroy releases both, so a
    // client must read the results before it destroys the record.
    return cfg && cfg->state ? cfg->state->replaygain.album_gain_db : 0.0f;
}

extern "C" VIRN_EXPORT float virn_get_album_peak(const virn_config* cfg) {
    return cfg && cfg->state ? cfg->state->replaygain.album_peak : 0.0f;
}

// ---------------------------------------------------------------------------
// Version texts.

extern "C" VIRN_EXPORT const char* virn_version_long(void) {
    // The version number is written out in this function and in the two below, so all three have
    // to change together. The texts are string literals: they stay valid for the life of the
    // program, and the caller must not free them.
    return "3.90.3";
}
extern "C" VIRN_EXPORT const char* virn_version_short(void) {
    return "3.90.3";
}
extern "C" VIRN_EXPORT const char* virn_version_tag(void) {
    // Ends with a space, which makes the text 11 characters long without its terminating zero.
    // Code that copies it by length has to count that space.
    return "VIRN3.90.3 ";
}
extern "C" VIRN_EXPORT const char* virn_project_address(void) {
    return VIRN_PROJECT_ADDRESS;
}

}  // namespace virn
