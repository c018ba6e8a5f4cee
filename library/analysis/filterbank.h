// Polyphase analysis filterbank and MDCT.
#pragma once

struct virn_state;

struct filterbank_state {
    // Subband samples of the last two granules per channel:
    // [channel][half][slot][subband position].
    double subband_history[2][2][18][32];
};

// One frame of samples (ch1 unread with one output channel) into the spectrum
// xr[granule][channel][576], with the block types of the state's l3_side.
void filterbank_mdct(virn_state* state, const float* ch0, const float* ch1, double xr[2][2][576]);
