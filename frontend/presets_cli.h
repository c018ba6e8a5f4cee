// SPDX-License-Identifier: BSD-2-Clause
// Presets by name, as the command line gives them.
#pragma once

#include "virn.h"

// Applies the preset called name: "medium", "standard", "extreme" (each also
// with fast), "insane" or "320" (without fast), a bitrate of 8 to 320 kbps
// (average bitrate; with cbr then coded as constant bitrate), or one of the
// bitrate aliases ("phone", "cd", ...). "help" (no flags) prints the preset
// guide to standard output. Returns VIRN_OK; VIRN_ERR_INVALID after "help"
// or after an error text on standard error. program_name appears in the
// texts.
int virn_apply_preset(virn_config* cfg, int fast, int cbr, const char* name,
                      const char* program_name);
