// SPDX-License-Identifier: BSD-2-Clause
// Stereo music read from the Ogg Vorbis files that Debian's game music
// packages install, for measurements on real recordings.
#pragma once
#include <string>

#include "signals.h"

// Appends the samples of a stereo Ogg Vorbis file, from start_seconds on
// (0: from its first sample, without a seek), to pcm until pcm holds seconds
// of audio. pcm->rate 0 takes the file's rate; a file of another rate, not
// stereo, absent or unreadable adds nothing and gives false. Without Ogg
// Vorbis support every file gives false.
bool append_ogg(const std::string& path, double start_seconds, double seconds, pcm_signal* pcm);

// seconds of a stereo Ogg Vorbis file from start_seconds on; false when the
// file is absent, unreadable, not stereo or too short.
bool read_ogg_excerpt(const std::string& path, double start_seconds, double seconds,
                      pcm_signal* out);
