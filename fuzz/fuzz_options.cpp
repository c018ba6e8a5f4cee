// SPDX-License-Identifier: BSD-2-Clause
// The option parser on arbitrary argument vectors: the input is split at NUL
// bytes into arguments. When the first byte is 0x01, the first argument is
// taken as VIRNOPT instead (its quoting, and its errors).
#include <strings.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Help texts are not what is tested here (the fuzzer reports on stderr).
    static bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    const bool environment = size > 0 && data[0] == 0x01;
    std::vector<std::string> words{"virn"};
    std::string word;
    for (size_t i = environment ? 1 : 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back((char)data[i]);
        }
    }
    if (!word.empty()) words.push_back(word);
    // Options that act on the process itself are left out: --kzpsytune2
    // ends it when its file is missing, --priority changes the fuzzer's own
    // priority and --? waits for standard input.
    for (size_t i = 1; i < words.size();) {
        const char* w = words[i].c_str();
        if (strcasecmp(w, "--kzpsytune2") == 0 || strcasecmp(w, "--priority") == 0 ||
            strcasecmp(w, "--?") == 0)
            words.erase(words.begin() + static_cast<long>(i));
        else
            ++i;
    }
    std::string environment_text;
    if (environment && words.size() > 1) {
        environment_text = words[1];
        words.erase(words.begin() + 1);
        // The same options as above stay out of VIRNOPT, also when quotes
        // or backslashes inside them would join their pieces.
        std::string lower;
        for (char c : environment_text)
            if (c != '\'' && c != '"' && c != '\\')
                lower += static_cast<char>(tolower((unsigned char)c));
        if (lower.find("kzpsytune2") != std::string::npos ||
            lower.find("priority") != std::string::npos || lower.find("--?") != std::string::npos)
            environment_text.clear();
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    virn_config* cfg = virn_create();
    if (!cfg) return 0;
    frontend = frontend_settings{};
    std::string input, output;
    if (!environment_text.empty()) {
        setenv("VIRNOPT", environment_text.c_str(), 1);
        parse_environment_options(cfg, &input, &output);
        unsetenv("VIRNOPT");
    }
    std::vector<std::string> nogap(8);
    int nogap_count = (int)nogap.size();
    parse_command_line(cfg, (int)words.size(), argv.data(), &input, &output, nogap.data(),
                       &nogap_count);
    virn_destroy(cfg);
    return 0;
}
