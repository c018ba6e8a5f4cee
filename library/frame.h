// SPDX-License-Identifier: BSD-2-Clause
// The per-frame encoder driver.
#pragma once
#include <cstdint>

struct virn_config;
struct virn_state;

namespace virn {

// Result of a frame the writer refused (a full header ring or a record it
// cannot code); -5 (WRITER_BUFFER_FULL) is passed on as it stands.
constexpr int FRAME_REFUSED = -6;

// Encodes one frame from the two frame buffers into out; bytes placed,
// -1 out too small, -4 the psychoacoustic model failed, -5 the bit buffer is
// full, -6 the writer refused the frame. out_size 0 means
// no limit; a negative out_size means no room at all (any finished byte
// then gives -1 and stays queued).
int encode_one_frame(virn_config* cfg, const float* buffer_l, const float* buffer_r,
                     unsigned char* out, int out_size);
void reorder_short_spectrum(const int32_t s[14], double xr[576]);
void adjust_ath_for_loudness(virn_config* cfg, const double granule_energy[2][4]);
void count_frame_statistics(virn_config* cfg);
// Bytes of the largest frame the resolved record can write: the version's
// top bitrate, or a higher free-format one, with its padding byte.
int largest_frame_bytes(const virn_config* cfg);

// Pieces of the frame driver, exposed for tests.

// Fixes the padding remainder and lag of the stream's first frame.
void init_padding(virn_config* cfg);
// The padding bit of the next frame; advances the lag.
int decide_padding_bit(virn_config* cfg);
// 0 (left/right) or 2 (mid/side) for the frame, from the side shares in the
// state, the block types of l3_side and the perceptual entropies.
int decide_mode_extension(const virn_config* cfg, double previous_side_share,
                          double next_side_share, const double pe_lr[2][2],
                          const double pe_ms[2][2]);
// Pushes the frame's mean entropy into pe_history and rescales pe by the
// smoothed history.
void smooth_perceptual_entropy(virn_config* cfg, double pe[2][2]);
// Moves the finished bytes of the frame writer into dest. room 0 means no
// limit, a negative room means none: -1 when any byte is waiting.
int copy_finished_bytes(virn_state* state, unsigned char* dest, int room, int update_crc);

}  // namespace virn
