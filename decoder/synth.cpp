// Polyphase synthesis filterbank: 32 subband samples of one time slot to 32
// signed 16-bit PCM samples per channel.
#include <cmath>
#include <cstring>

#include "decoder.h"
#include "tables.h"

namespace {

// Window coefficients times the output scale, in the order the output loop
// reads them: for output j and term i (0..15), window[j][i].
double window_by_output[32][16];
// Cosine factors of the two 16-point halves of the 32-point transform:
// even outputs from the sums of mirrored inputs, odd ones from differences.
double cos_even[16][16], cos_odd[16][16];
// Per channel, the 1024-value history vector stored twice so that any
// 1024 consecutive values from the ring position are contiguous.
double history[2][2048];
int synth_offset;  // ring position of the newest 64 values, steps back by 64

inline int16_t round_clip(double v, int* clips) {
    if (v > 32767.0) {
        ++*clips;
        return 32767;
    }
    if (v < -32768.0) {
        ++*clips;
        return -32768;
    }
    return (int16_t)(v >= 0.0 ? (int)(v + 0.5) : -(int)(0.5 - v));
}

// The standard's matrixing: V[i] = sum_k cos((16 + i)(2k + 1) pi / 64) S[k]
// for i = 0..63, from y[n] = sum_k cos(n (2k + 1) pi / 64) S[k], n = 0..31.
void matrix(const double* s, double* v) {
    double sum[16], diff[16], y[32];
    for (int k = 0; k < 16; ++k) {
        sum[k] = s[k] + s[31 - k];
        diff[k] = s[k] - s[31 - k];
    }
    for (int m = 0; m < 16; ++m) {
        double e = 0.0, o = 0.0;
        for (int k = 0; k < 16; ++k) {
            e += cos_even[m][k] * sum[k];
            o += cos_odd[m][k] * diff[k];
        }
        y[2 * m] = e;
        y[2 * m + 1] = o;
    }
    for (int i = 0; i < 16; ++i) v[i] = y[16 + i];
    v[16] = 0.0;
    for (int i = 17; i < 48; ++i) v[i] = -y[48 - i];
    v[48] = -y[0];
    for (int i = 49; i < 64; ++i) v[i] = -y[i - 48];
}

}  // namespace

void init_synthesis_tables(double scale) {
    const double pi = 3.14159265358979323846;
    for (int j = 0; j < 32; ++j)
        for (int i = 0; i < 8; ++i) {
            window_by_output[j][2 * i] = synth_window_coefficients[64 * i + j] * scale;
            window_by_output[j][2 * i + 1] = synth_window_coefficients[64 * i + 32 + j] * scale;
        }
    for (int m = 0; m < 16; ++m)
        for (int k = 0; k < 16; ++k) {
            cos_even[m][k] = std::cos(2 * m * (2 * k + 1) * pi / 64);
            cos_odd[m][k] = std::cos((2 * m + 1) * (2 * k + 1) * pi / 64);
        }
}

void reset_synthesis_state() {
    memset(history, 0, sizeof(history));
    synth_offset = 0;
}

int synthesize(const double* samples, int channel, unsigned char* out, int* out_bytes) {
    if (channel == 0) synth_offset = (synth_offset - 64) & 1023;
    double* ring = history[channel];
    double v[64];
    matrix(samples, v);
    memcpy(ring + synth_offset, v, sizeof(v));
    memcpy(ring + synth_offset + 1024, v, sizeof(v));
    // U[64i + j] = V[128i + j], U[64i + 32 + j] = V[128i + 96 + j]; the
    // output sums U x D over i.
    const double* h = ring + synth_offset;
    int16_t pcm[32];
    int clips = 0;
    for (int j = 0; j < 32; ++j) {
        const double* w = window_by_output[j];
        double s = 0.0;
        for (int i = 0; i < 8; ++i)
            s += w[2 * i] * h[128 * i + j] + w[2 * i + 1] * h[128 * i + 96 + j];
        pcm[j] = round_clip(s, &clips);
    }
    unsigned char* dest = out + *out_bytes + 2 * channel;
    for (int j = 0; j < 32; ++j) memcpy(dest + 4 * j, &pcm[j], 2);
    *out_bytes += 128;
    return clips;
}

int synthesize_mono(const double* samples, unsigned char* out, int* out_bytes) {
    unsigned char pair[128];
    int count = 0;
    int clips = synthesize(samples, 0, pair, &count);
    for (int j = 0; j < 32; ++j) memcpy(out + *out_bytes + 2 * j, pair + 4 * j, 2);
    *out_bytes += 64;
    return clips;
}
