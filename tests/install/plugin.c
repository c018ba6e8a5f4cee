/* SPDX-License-Identifier: BSD-2-Clause */
/* A plugin that carries the static library inside it: built as a shared
 * object from libvirn.a, which must therefore be position-independent.
 * plugin_encode_tone encodes a short tone and returns the bytes made, or -1. */
#include <stdint.h>
#include <virn.h>

int plugin_encode_tone(void);

int plugin_encode_tone(void) {
    static int32_t left[1152], right[1152];
    static unsigned char out[16384];
    for (int i = 0; i < 1152; ++i) left[i] = right[i] = (i % 100 - 50) * 200000;
    virn_config* cfg = virn_create();
    if (!cfg || virn_set_input_rate(cfg, 44100) < 0 || virn_resolve_params(cfg) < 0) return -1;
    int total = 0;
    for (int block = 0; block < 10; ++block) {
        int n = virn_encode_int(cfg, left, right, 1152, out, (int)sizeof out);
        if (n < 0) return -1;
        total += n;
    }
    int n = virn_flush(cfg, out, (int)sizeof out);
    virn_destroy(cfg);
    return n < 0 ? -1 : total + n;
}
