// SPDX-License-Identifier: BSD-2-Clause
// Encoding on several cores: the frames are cut into segments of a fixed
// number of frames, each encoded by a worker on a copy of the freshly
// resolved state, and handed out in stream order.
#pragma once
#include <cstdint>

struct virn_config;
struct virn_state;

namespace virn {

struct thread_pool;

// Frames of a segment; its frames are the stream's, cut at the multiples of
// this count (and at the end of every stream of a --nogap sequence), so that
// the bytes never depend on how many workers encode them.
constexpr int SEGMENT_FRAMES = 64;
// Frames encoded (and thrown away) before a segment, so that its first frame
// finds the cross-frame state (filterbank and transform overlap, model
// history, block-type look-ahead, entropy history, threshold adaptation)
// warm.
constexpr int WARMUP_FRAMES = 8;
// The same for an average bitrate, whose frames' targets follow a smoothed
// perceptual entropy (19 frames) and the model's slower history: after 8
// frames the first frames of a segment still took about 170 bytes more
// than in one stream; after 20 they take what they took there.
constexpr int ABR_WARMUP_FRAMES = 20;

// True when the record encodes in segments: any thread setting but 1.
bool segments_active(const virn_state* s);

// Takes the frame at the start of the frame buffer, which holds the needed
// samples (the frame's and its look-ahead), into the current segment; hands
// the segment to the workers once it is full; hands out the bytes of every
// segment finished so far, in order, as far as room allows (room as for the
// frame writer: 0 no limit, negative none). Bytes handed out, or a negative
// code of a failed segment or -2 (no memory or no thread).
int take_segment_frame(virn_config* cfg, int needed, unsigned char* out, int room);

// Ends the current segment at the last frame taken (the frame buffer then
// starts with that frame's look-ahead), waits for every segment and hands
// out all their bytes, after what the record's own writer still holds (the
// stream's version 2 tag and reserved header frame): their count, -1 when
// they do not fit room (they stay queued), or a failed segment's code.
int finish_segments(virn_config* cfg, unsigned char* out, int room);

// Bytes the segments may hand out in one call beyond the frames of the call
// itself: every segment in flight and the bytes queued.
int64_t segment_output_bound(const virn_config* cfg);

// Joins the workers and frees the pool.
void free_thread_pool(virn_state* s);

}  // namespace virn
