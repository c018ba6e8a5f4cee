// Temporary stand-ins for the library entry points the front end calls,
// until the configuration, resolution and encode stages land. The record
// gets its defaults; resolution fixes the frame size and output rate only;
// encoding produces no bytes.
#include <cstdlib>

#include "virn.h"

extern "C" {

// Hands out a settings record, lets callers read and change it through plain C functions, and
// derives the frame size from it. Callers create the record, set fields, resolve, then encode,
// because a setter stores its value without updating anything derived from it. Setters return 0;
// those that check a range return -1 for a bad value and leave the field as it was. Fields that
// creation doesn't list start at zero from calloc, and a null record means the allocation failed.
virn_config* virn_create(void) {
    virn_config* cfg = static_cast<virn_config*>(calloc(1, sizeof(virn_config)));
    if (!cfg) return nullptr;
    cfg->sample_count = 0xFFFFFFFFu;
    cfg->channel_count = 2;
    cfg->input_rate = 44100;
    cfg->write_info_tag = 1;
    cfg->quality_level = -1;
    cfg->stereo_mode = NOT_SET;
    cfg->original_bit = 1;
    cfg->padding_mode = 2;
    cfg->vbr_quality = 4;
    cfg->abr_kbps = 128;
    cfg->lowpass_width_hz = -1;
    cfg->highpass_width_hz = -1;
    cfg->ath_type = -1;
    cfg->athaa_type = -1;
    cfg->athaa_loudness = -1;
    cfg->short_block_mode = -1;
    cfg->temporal_masking = -1;
    cfg->library_owned = 1;
    return cfg;
}

// Null is accepted, since free ignores it. Any other pointer must come from virn_create, whose
// calloc this free matches.
int virn_destroy(virn_config* cfg) {
    free(cfg);
    return 0;
}

int virn_set_sample_count(virn_config* cfg, uint32_t v) {
    cfg->sample_count = v;
    return 0;
}
uint32_t virn_get_sample_count(const virn_config* cfg) {
    return cfg->sample_count;
}
int virn_set_input_rate(virn_config* cfg, int v) {
    cfg->input_rate = v;
    return 0;
}
int virn_get_input_rate(const virn_config* cfg) {
    return cfg->input_rate;
}
int virn_set_channel_count(virn_config* cfg, int v) {
    if (v < 1 || v > 2) return -1;
    cfg->channel_count = v;
    return 0;
}
int virn_get_channel_count(const virn_config* cfg) {
    return cfg->channel_count;
}
int virn_set_output_rate(virn_config* cfg, int v) {
    cfg->output_rate = v;
    return 0;
}
// Reads 0 until a rate is set or virn_resolve_params fills one in.
int virn_get_output_rate(const virn_config* cfg) {
    return cfg->output_rate;
}
int virn_set_write_info_tag(virn_config* cfg, int v) {
    if (v < 0 || v > 1) return -1;
    cfg->write_info_tag = v;
    return 0;
}
int virn_get_write_info_tag(const virn_config* cfg) {
    return cfg->write_info_tag;
}
int virn_get_decode_mode(const virn_config* cfg) {
    return cfg->decode_mode;
}
int virn_set_quality_level(virn_config* cfg, int v) {
    cfg->quality_level = v;
    return 0;
}
int virn_get_quality_level(const virn_config* cfg) {
    return cfg->quality_level;
}
int virn_set_stereo_mode(virn_config* cfg, channel_mode v) {
    // The check relies on the enumerator order: STEREO has to stay lowest and NOT_SET highest, or
    // valid modes are refused. NOT_SET itself passes, so a caller can go back to the default.
    if (v < STEREO || v > NOT_SET) return -1;
    cfg->stereo_mode = v;
    return 0;
}
channel_mode virn_get_stereo_mode(const virn_config* cfg) {
    return cfg->stereo_mode;
}
int virn_set_auto_mid_side(virn_config* cfg, int v) {
    cfg->auto_mid_side = v;
    return 0;
}
int virn_set_force_mid_side(virn_config* cfg, int v) {
    cfg->force_mid_side = v;
    return 0;
}
int virn_get_force_mid_side(const virn_config* cfg) {
    return cfg->force_mid_side;
}
int virn_set_cbr_kbps(virn_config* cfg, int v) {
    cfg->cbr_kbps = v;
    return 0;
}
int virn_get_cbr_kbps(const virn_config* cfg) {
    return cfg->cbr_kbps;
}
float virn_get_target_ratio(const virn_config* cfg) {
    return cfg->target_ratio;
}
int virn_set_crc(virn_config* cfg, int v) {
    cfg->crc_protection = v;
    return 0;
}
int virn_set_padding_mode(virn_config* cfg, int v) {
    cfg->padding_mode = v;
    return 0;
}
int virn_set_strict_iso(virn_config* cfg, int v) {
    cfg->strict_iso = v;
    return 0;
}
int virn_set_no_reservoir(virn_config* cfg, int v) {
    cfg->no_reservoir = v;
    return 0;
}
vbr_mode virn_get_rate_mode(const virn_config* cfg) {
    return cfg->rate_mode;
}
int virn_get_vbr_quality(const virn_config* cfg) {
    return cfg->vbr_quality;
}
int virn_get_abr_kbps(const virn_config* cfg) {
    return cfg->abr_kbps;
}
int virn_set_vbr_min_kbps(virn_config* cfg, int v) {
    cfg->vbr_min_kbps = v;
    return 0;
}
int virn_get_version_flag(const virn_config* cfg) {
    return cfg->version_flag;
}
// Holds 0 before virn_resolve_params has succeeded, so don't size buffers or loops from it
// earlier.
int virn_get_frame_samples(const virn_config* cfg) {
    return cfg->frame_samples;
}
int virn_get_frames_encoded(const virn_config* cfg) {
    return cfg->frames_encoded;
}

const char* virn_version_long(void) {
    return "3.90.3 MMX ";
}
const char* virn_project_address(void) {
    return "https://virn.example.org/";
}

int virn_resolve_params(virn_config* cfg) {
    if (cfg->input_rate <= 0) return -1;
    // Zero means no output rate was chosen. The derived rate is stored in the same field, so a
    // later call sees it as chosen: resolve at 44100, set the input to 22050, resolve again, and
    // the output stays 44100.
    if (cfg->output_rate == 0) cfg->output_rate = cfg->input_rate;
    // 32000 is the lowest MPEG-1 rate and falls on the upper side. An output of 44100 gives flag 1
    // and 1152 samples per frame; 22050 gives flag 0 and 576.
    cfg->version_flag = cfg->output_rate >= 32000 ? 1 : 0;
    cfg->frame_samples = cfg->version_flag ? 1152 : 576;
    return 0;
}

int virn_encode_int(virn_config* cfg, const int32_t*, const int32_t*, int count, unsigned char*,
                    int) {
    // Counts calls that bring samples, not full frames: three calls add 3 whether each passes 1152
    // samples or one. An empty call leaves the count alone.
    if (count > 0) ++cfg->frames_encoded;
    return 0;
}
int virn_flush(virn_config*, unsigned char*, int) {
    return 0;
}
int virn_flush_nogap(virn_config*, unsigned char*, int) {
    return 0;
}
int virn_start_stream(virn_config*) {
    return 0;
}
void virn_write_info_tag(virn_config*, FILE*) {}
void virn_tag_message(virn_config*, int) {}
}
