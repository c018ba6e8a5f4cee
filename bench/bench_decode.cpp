// Decoding speed against libmad: three minutes of 44.1 kHz stereo at
// 128 kbit/s, encoded by this library and by shine (when its program is
// installed), decoded by both decoders in one run, pinned to one core.
// Prints each decoder's median time over several repetitions and the median
// of the per-repetition time ratios (below 1: this decoder is faster).
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "virn.h"

#ifdef VIRN_BENCH_HAVE_MAD
#include <mad.h>
#endif

namespace {

constexpr int RATE = 44100;
// Both the signal length and the "real time" figure printed by run derive from this, so the two
// stay in step: 44100 * 180 gives 7,938,000 samples per channel.
constexpr int SECONDS = 180;
constexpr int REPETITIONS = 9;

// A chord with vibrato, noise and clicks: every stage of the decoder busy.
void make_signal(std::vector<int16_t>& interleaved) {
    const double pi = 3.14159265358979323846;
    // The fixed seed makes the signal the same in each run with the same standard library, so
    // timings of two builds can be set against each other.
    std::mt19937 rng(42);
    std::normal_distribution<double> gauss(0.0, 1.0);
    size_t n = (size_t)RATE * SECONDS;
    interleaved.resize(2 * n);
    for (size_t i = 0; i < n; ++i) {
        double t = (double)i / RATE;
        double vib = 1.0 + 0.003 * std::sin(2 * pi * 5 * t);
        double tone = 0.2 * std::sin(2 * pi * 220 * vib * t) + 0.1 * std::sin(2 * pi * 330 * t) +
                      0.05 * std::sin(2 * pi * 1760 * t);
        // Noise bursts of 2 ms, twice a second. One draw serves both channels, so a click sits in
        // the centre, while the background noise below is drawn per channel.
        double click = std::fmod(t, 0.5) < 0.002 ? 0.4 * gauss(rng) : 0.0;
        double l = tone + 0.05 * gauss(rng) + click;
        double r = 0.8 * tone + 0.05 * gauss(rng) + click;
        // The clamp comes before the scaling because tone, noise and click together can pass 1.0,
        // and a value beyond 16 bits would not survive the cast.
        interleaved[2 * i] = (int16_t)std::lround(std::fmax(-1.0, std::fmin(1.0, l)) * 32767.0);
        interleaved[2 * i + 1] = (int16_t)std::lround(std::fmax(-1.0, std::fmin(1.0, r)) * 32767.0);
    }
}

std::vector<unsigned char> encode_virn(const std::vector<int16_t>& pcm) {
    std::vector<unsigned char> stream;
    virn_config* cfg = virn_create();
    if (!cfg) return stream;
    virn_set_input_rate(cfg, RATE);
    virn_set_channel_count(cfg, 2);
    virn_set_cbr_kbps(cfg, 128);
    // No info tag: the stream holds audio frames alone, so the decoders are timed on audio only.
    virn_set_write_info_tag(cfg, 0);
    if (virn_resolve_params(cfg) < 0) return stream;
    std::vector<unsigned char> out(16384);
    std::vector<int32_t> left(1152), right(1152);
    size_t frames = pcm.size() / 2;
    for (size_t pos = 0; pos < frames; pos += 1152) {
        // The last block is shorter: 7,938,000 samples make 6890 full blocks of 1152 and one of
        // 720.
        int n = (int)std::min<size_t>(1152, frames - pos);
        for (int i = 0; i < n; ++i) {
            // Moves the 16-bit sample to the top of the 32-bit range. The extremes fit: -32768 *
            // 65536 is exactly the lowest int32_t.
            left[i] = pcm[2 * (pos + i)] * 65536;
            right[i] = pcm[2 * (pos + i) + 1] * 65536;
        }
        int got = virn_encode_int(cfg, left.data(), right.data(), n, out.data(), (int)out.size());
        if (got > 0) stream.insert(stream.end(), out.begin(), out.begin() + got);
    }
    // The encoder still holds audio after the last block; flushing writes it out and has to come
    // before virn_destroy.
    int got = virn_flush(cfg, out.data(), (int)out.size());
    if (got > 0) stream.insert(stream.end(), out.begin(), out.begin() + got);
    virn_destroy(cfg);
    return stream;
}

// Appends the low n bytes of v, lowest first, whatever the byte order of the host: v = 44100, n =
// 4 gives 44 AC 00 00.
void put_le(std::vector<unsigned char>& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back((unsigned char)(v >> (8 * i)));
}

// The stream of the shine program, or nothing when it is not installed.
std::vector<unsigned char> encode_shine(const std::vector<int16_t>& pcm) {
    std::vector<unsigned char> stream;
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char dir[] = "/tmp/virn_bench_XXXXXX";
    if (!mkdtemp(dir)) return stream;
    std::string wav = std::string(dir) + "/in.wav", mp3 = std::string(dir) + "/out.mp3";
    std::vector<unsigned char> h;
    uint32_t data = (uint32_t)(pcm.size() * 2);
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8 bytes: the header is 44 bytes long, so 36 of them count
    // besides the samples.
    put_le(h, data + 36, 4);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(h, 16, 4);
    put_le(h, 1, 2);
    put_le(h, 2, 2);
    put_le(h, RATE, 4);
    // Bytes per second: two channels of two bytes make 4 bytes per sample pair, the block size
    // written next.
    put_le(h, RATE * 4, 4);
    put_le(h, 4, 2);
    put_le(h, 16, 2);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    put_le(h, data, 4);
    FILE* f = fopen(wav.c_str(), "wb");
    if (f) {
        fwrite(h.data(), 1, h.size(), f);
        std::vector<unsigned char> body(pcm.size() * 2);
        for (size_t i = 0; i < pcm.size(); ++i) {
            body[2 * i] = (unsigned char)(pcm[i] & 0xFF);
            body[2 * i + 1] = (unsigned char)((uint16_t)pcm[i] >> 8);
        }
        fwrite(body.data(), 1, body.size(), f);
        fclose(f);
        std::string cmd = "shineenc -q -b 128 " + wav + " " + mp3 + " >/dev/null 2>&1";
        // The shell returns a non-zero status when the program is missing or fails. The stream
        // then stays empty, which main takes as the sign to skip this test.
        if (system(cmd.c_str()) == 0) {
            FILE* in = fopen(mp3.c_str(), "rb");
            if (in) {
                unsigned char piece[65536];
                size_t got;
                while ((got = fread(piece, 1, sizeof piece, in)) > 0)
                    stream.insert(stream.end(), piece, piece + got);
                fclose(in);
            }
        }
    }
    // The files go first, since rmdir removes only an empty directory. This also runs after a
    // failure above; unlinking a file that was never made just returns an error.
    unlink(wav.c_str());
    unlink(mp3.c_str());
    rmdir(dir);
    return stream;
}

// A steady clock does not jump when the system time is set. Its zero point is arbitrary, so only
// differences between two calls mean anything.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Decodes the whole stream in pieces of 4096 bytes; returns the seconds and
// the sample count (to keep the work from being optimised away).
double decode_virn(const std::vector<unsigned char>& s, long* samples) {
    virn_decoder* dec = virn_decoder_create();
    if (!dec) return -1;
    static int16_t left[1152], right[1152];
    mp3_stream_info info{};
    long total = 0;
    // Creating the decoder stays outside the timed span, and so does destroying it.
    double start = now_seconds();
    size_t pos = 0;
    while (pos < s.size()) {
        int n = (int)std::min<size_t>(4096, s.size() - pos);
        int r = virn_decoder_decode(dec, s.data() + pos, n, left, right, &info);
        pos += n;
        // One piece can complete several frames. Calls without input fetch them one by one until
        // none is ready, before the next piece goes in.
        while (r > 0) {
            // Adding a decoded sample makes the total depend on the audio itself, so it is a
            // checksum of sorts and not an exact count.
            total += r + left[r / 2];
            r = virn_decoder_decode(dec, nullptr, 0, left, right, &info);
        }
    }
    int r;
    while ((r = virn_decoder_decode(dec, nullptr, 0, left, right, &info)) > 0) total += r;
    double t = now_seconds() - start;
    virn_decoder_destroy(dec);
    *samples = total;
    return t;
}

#ifdef VIRN_BENCH_HAVE_MAD
inline int16_t mad_to_16(mad_fixed_t v) {
    // Adds half of the final step: the shift below drops 13 bits (8192), so 4096 is added first
    // and the result rounds to nearest. Full scale, 1.0, is then cut to MAD_F_ONE - 1 and comes
    // out as 32767.
    v += 1L << (MAD_F_FRACBITS - 16);
    if (v >= MAD_F_ONE) v = MAD_F_ONE - 1;
    if (v < -MAD_F_ONE) v = -MAD_F_ONE;
    return (int16_t)(v >> (MAD_F_FRACBITS + 1 - 16));
}

double decode_mad(const std::vector<unsigned char>& s, long* samples) {
    std::vector<unsigned char> buf(s);
    // libmad needs these guard bytes behind the data to decode the last frame. The copy is made
    // before the clock starts, so it costs the measurement nothing.
    buf.resize(s.size() + MAD_BUFFER_GUARD, 0);
    static int16_t pcm[2][1152];
    mad_stream stream;
    mad_frame frame;
    mad_synth synth;
    long total = 0;
    double start = now_seconds();
    mad_stream_init(&stream);
    mad_frame_init(&frame);
    mad_synth_init(&synth);
    mad_stream_buffer(&stream, buf.data(), buf.size());
    for (;;) {
        if (mad_frame_decode(&frame, &stream) != 0) {
            // After a recoverable error the next call carries on further along the stream. Running
            // out of input is not recoverable in this sense, so it is what normally ends the loop.
            if (MAD_RECOVERABLE(stream.error)) continue;
            break;
        }
        mad_synth_frame(&synth, &frame);
        const int n = synth.pcm.length;
        // The conversion to 16 bits is part of the timed work, because the other decoder delivers
        // 16-bit samples too.
        for (int ch = 0; ch < synth.pcm.channels; ++ch)
            for (int i = 0; i < n; ++i) pcm[ch][i] = mad_to_16(synth.pcm.samples[ch][i]);
        total += n + pcm[0][n / 2];
    }
    mad_synth_finish(&synth);
    mad_frame_finish(&frame);
    mad_stream_finish(&stream);
    *samples = total;
    return now_seconds() - start;
}
#endif

// Sorts its own copy, so the caller's vector keeps its order; run relies on that to pair the times
// by repetition. Nine values give the fifth smallest. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void run(const char* name, const std::vector<unsigned char>& stream) {
    std::vector<double> ours, theirs;
    long a = 0, b = 0;
    // The decoders take turns within a repetition instead of running in two blocks, so a slow
    // spell of the machine tends to hit both.
    for (int r = 0; r < REPETITIONS; ++r) {
        ours.push_back(decode_virn(stream, &a));
#ifdef VIRN_BENCH_HAVE_MAD
        theirs.push_back(decode_mad(stream, &b));
#endif
    }
    double t = median(ours);
    printf("%-22s %7.1f KB  virn %.3f s (%.0fx real time)", name, stream.size() / 1024.0, t,
           SECONDS / t);
#ifdef VIRN_BENCH_HAVE_MAD
    // Each repetition decodes with both, so a ratio compares runs under the
    // same load; the median ratio is the figure.
    std::vector<double> ratios;
    for (int r = 0; r < REPETITIONS; ++r) ratios.push_back(ours[r] / theirs[r]);
    printf("  libmad %.3f s  time ratio virn/libmad %.3f", median(theirs), median(ratios));
#endif
    printf("\n");
    (void)b;
}

}  // namespace

int main() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pins to the core the process is on now, or to core 0 when that is unknown. A failure to pin
    // is reported and the benchmark goes on.
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) perror("sched_setaffinity");
    std::vector<int16_t> pcm;
    make_signal(pcm);
    printf("decoding %d s of 44.1 kHz stereo at 128 kbit/s, median of %d runs\n", SECONDS,
           REPETITIONS);
    std::vector<unsigned char> mine = encode_virn(pcm);
    if (mine.empty()) {
        fprintf(stderr, "encoding failed\n");
        return 1;
    }
    run("stream from virn", mine);
    std::vector<unsigned char> shine = encode_shine(pcm);
    if (shine.empty())
        printf("stream from shine: shineenc not found, skipped\n");
    else
        run("stream from shine", shine);
#ifndef VIRN_BENCH_HAVE_MAD
    printf("libmad not found: no ratio\n");
#endif
    return 0;
}
