/* SPDX-License-Identifier: BSD-2-Clause */
/* Encodes two seconds of a 441 Hz stereo tone into an MP3 file at
 * 128 kbit/s, with the Xing/Info header frame: virn_example [out.mp3] */
#include <stdint.h>
#include <stdio.h>
#include <virn.h>

#define RATE 44100
#define BLOCK 1152 /* samples per channel per encode call */

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "tone.mp3";
    /* Opened for update: virn_write_info_tag reads and rewrites the start. */
    FILE* file = fopen(path, "w+b");
    if (!file) {
        perror(path);
        return 1;
    }
    virn_config* cfg = virn_create();
    if (!cfg || virn_set_input_rate(cfg, RATE) != VIRN_OK ||
        virn_set_channel_count(cfg, 2) != VIRN_OK || virn_set_cbr_kbps(cfg, 128) != VIRN_OK ||
        virn_resolve_params(cfg) != VIRN_OK) {
        fprintf(stderr, "virn_example: cannot set up the encoder\n");
        return 1;
    }

    /* The tone by the recurrence y[n] = 2 cos(w) y[n-1] - y[n-2], half of
     * full scale; the int entry takes 16-bit samples shifted left by 16. */
    const double two_cos_w = 1.9960534568565431;      /* 2 cos(2 pi 441 / 44100) */
    double y1 = 0.0, y2 = -0.5 * 0.06279051952931336; /* y[0], y[-1] = -0.5 sin(w) */
    int32_t left[BLOCK], right[BLOCK];
    static unsigned char out[16384];
    int result = VIRN_OK; /* or a byte count; a VIRN_ERR_ code is negative */
    for (int done = 0; done < 2 * RATE && result >= 0; done += BLOCK) {
        for (int i = 0; i < BLOCK; ++i) {
            double y = two_cos_w * y1 - y2;
            y2 = y1;
            y1 = y;
            left[i] = right[i] = (int32_t)(y * 2147483647.0);
        }
        result = virn_encode_int(cfg, left, right, BLOCK, out, (int)sizeof out);
        if (result > 0) fwrite(out, 1, (size_t)result, file);
    }
    if (result >= 0) result = virn_flush(cfg, out, (int)sizeof out);
    if (result > 0) fwrite(out, 1, (size_t)result, file);
    if (result >= 0) result = virn_write_info_tag(cfg, file); /* VIRN_OK or VIRN_ERR_INVALID */
    virn_destroy(cfg);
    if (fclose(file) != 0 || result < 0) {
        fprintf(stderr, "virn_example: encoding failed (%d)\n", result);
        return 1;
    }
    return 0;
}
