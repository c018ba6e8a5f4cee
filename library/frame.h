// The per-frame encoder driver.
#pragma once
#include <cstdint>

struct virn_config;

// Encodes one frame from the two frame buffers into out; bytes placed,
// -1 out too small, -4 the psychoacoustic model failed.
int encode_one_frame(virn_config* cfg, const float* buffer_l, const float* buffer_r,
                     unsigned char* out, int out_size);
void reorder_short_spectrum(const int32_t s[14], double xr[576]);
void adjust_ath_for_loudness(virn_config* cfg, const double granule_energy[2][4]);
void count_frame_statistics(virn_config* cfg);
