// SPDX-License-Identifier: BSD-2-Clause
// Configuration records for the tests: freed on scope exit, with the
// library's messages captured in a string.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "virn.h"

// Text the capture callback has received.
inline std::string captured;

inline void capture(const char* format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    captured += text;
}

struct record_deleter {
    void operator()(virn_config* cfg) const { virn_destroy(cfg); }
};
using record_ptr = std::unique_ptr<virn_config, record_deleter>;
