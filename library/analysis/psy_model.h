// Psychoacoustic model: masking thresholds, perceptual entropy, block types.
#pragma once
#include "../quantize/granule.h"

struct virn_config;

// Tuning record that parameter resolution fills.
struct psy_tuning {
    int vbr_psy_on;
    float tonality_limit;            // Hz
    double partition_noise_ratio[64];
};

// Persistent state of the model (tables and one granule of look-ahead).
struct psy_state {
    int psy_initialised;
    double granule_loudness[2][2];   // [granule][channel], read by the frame driver
    double temporal_masking_decay;   // read by the quantizer
    // The model's own tables and memories follow.
};

void psy_model_init(virn_config* cfg);
// Analyses one granule and returns the results of the previous call's granule.
int psy_model(virn_config* cfg, const float* const buffers[2], int gr, double* side_share,
              double* next_side_share, masking_ratio ratio_lr[2][2], masking_ratio ratio_ms[2][2],
              double pe_lr[2], double pe_ms[2], double energy[4], int block_type[2]);
