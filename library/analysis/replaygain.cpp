// ReplayGain analysis (not yet built: the results stay 0).
#include "analysis/replaygain.h"

#include "state.h"
#include "virn.h"

void replaygain_feed(replaygain_results*, const float*, const float*, int, int, int) {}
void replaygain_finish_track(replaygain_results*) {}
void replaygain_free(replaygain_results*) {}

extern "C" {

int virn_set_replaygain(virn_config* cfg, int on) {
    if (!cfg || !cfg->state) return -3;
    if (on != 0 && on != 1) return -1;
    cfg->state->replaygain.disabled = !on;
    return 0;
}

int virn_get_replaygain(const virn_config* cfg) {
    return cfg && cfg->state ? !cfg->state->replaygain.disabled : 0;
}

float virn_get_track_gain(const virn_config* cfg) {
    return cfg && cfg->state ? cfg->state->replaygain.track_gain_db : 0.0f;
}

float virn_get_track_peak(const virn_config* cfg) {
    return cfg && cfg->state ? cfg->state->replaygain.track_peak : 0.0f;
}

float virn_get_album_gain(const virn_config* cfg) {
    return cfg && cfg->state ? cfg->state->replaygain.album_gain_db : 0.0f;
}

float virn_get_album_peak(const virn_config* cfg) {
    return cfg && cfg->state ? cfg->state->replaygain.album_peak : 0.0f;
}

}  // extern "C"
