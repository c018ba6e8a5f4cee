// SPDX-License-Identifier: BSD-2-Clause
// ReplayGain 1.0 loudness analysis. Each channel passes through the
// equal-loudness filter (a 10th-order Yule-Walker IIR that follows the
// inverted equal-loudness contour, then a 2nd-order Butterworth high-pass at
// 150 Hz); the mean square of both channels over 50 ms blocks goes, in dB and
// in 0.01 dB steps, into a histogram; the level 5% of the blocks exceed, taken
// from the 89 dB reference (64.82 dB on this scale), is the gain.
#include "analysis/replaygain.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "cpu.h"

#ifdef VIRN_WIDE_KERNEL
#include <immintrin.h>
#define REPLAYGAIN_WIDE 1
#endif

namespace virn {

namespace {

constexpr int YULE_ORDER = 10;
constexpr int BUTTER_ORDER = 2;
constexpr int STEPS_PER_DB = 100;
constexpr int MAX_DB = 120;
constexpr int HISTOGRAM_SIZE = STEPS_PER_DB * MAX_DB;
constexpr double PINK_REFERENCE_DB = 64.82;  // the 89 dB SPL reference on the 16-bit scale
constexpr uint64_t LOUDEST_PERCENT = 5;      // the gain is read at the 95th percentile
constexpr double BLOCK_SECONDS = 0.050;
// Samples per channel filtered at a time; the filter memories sit in front.
constexpr int CHUNK = 1024;
// Samples of a chunk whose input terms are taken at a time, ahead of the
// recursions.
constexpr int TERMS = 256;
// Filter memories below this (on the 16-bit scale) are cleared at the end of
// each chunk, so that silence never decays into denormal arithmetic; squared
// they lie far below the block floor.
constexpr double MEMORY_FLOOR = 1e-20;

constexpr int RATE_COUNT = 9;
const int filter_rates[RATE_COUNT] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

// Yule-Walker sections, interleaved: b0, a1, b1, a2, b2, ..., a10, b10 (a0 = 1).
const double yule_coefficients[RATE_COUNT][2 * YULE_ORDER + 1] = {
    {0.03857599435200,  -3.84664617118067,  -0.02160367184185, 7.81501653005538,
     -0.00123395316851, -11.34170355132042, -0.00009291677959, 13.05504219327545,
     -0.01655260341619, -12.28759895145294, 0.02161526843274,  9.48293806319790,
     -0.02074045215285, -5.87257861775999,  0.00594298065125,  2.75465861874613,
     0.00306428023191,  -0.86984376593551,  0.00012025322027,  0.13919314567432,
     0.00288463683916},
    {0.05418656406430,  -3.47845948550071, -0.02911007808948, 6.36317777566148,  -0.00848709379851,
     -8.54751527471874, -0.00851165645469, 9.47693607801280,  -0.00834990904936, -8.81498681370155,
     0.02245293253339,  6.85401540936998,  -0.02596338512915, -4.39470996079559, 0.01624864962975,
     2.19611684890774,  -0.00240879051584, -0.75104302451432, 0.00674613682247,  0.13149317958808,
     -0.00187763777362},
    {0.15457299681924,  -2.37898834973084, -0.09331049056315, 2.84868151156327,  -0.06247880153653,
     -2.64577170229825, 0.02163541888798,  2.23697657451713,  -0.05588393329856, -1.67148153367602,
     0.04781476674921,  1.00595954808547,  0.00222312597743,  -0.45953458054983, 0.03174092540049,
     0.16378164858596,  -0.01390589421898, -0.05032077717131, 0.00651420667831,  0.02347897407020,
     -0.00881362733839},
    {0.30296907319327,  -1.61273165137247, -0.22613988682123, 1.07977492259970,  -0.08587323730772,
     -0.25656257754070, 0.03282930172664,  -0.16276719120440, -0.00915702933434, -0.22638893773906,
     -0.02364141202522, 0.39120800788284,  -0.00584456039913, -0.22138138954925, 0.06276101321749,
     0.04500235387352,  -0.00000828086748, 0.02005851806501,  0.00205861885564,  0.00302439095741,
     -0.02950134983287},
    {0.33642304856132,  -1.49858979367799, -0.25572241425570, 0.87350271418188,  -0.11828570177555,
     0.12205022308084,  0.11921148675203,  -0.80774944671438, -0.07834489609479, 0.47854794562326,
     -0.00469977914380, -0.12453458140019, -0.00589500224440, -0.04067510197014, 0.05724228140351,
     0.08333755284107,  0.00832043980773,  -0.04237348025746, -0.01635381384540, 0.02977207319925,
     -0.01760176568150},
    {0.44915256608450,  -0.62820619233671, -0.14351757464547, 0.29661783706366,  -0.22784394429749,
     -0.37256372942400, -0.01419140100551, 0.00213767857124,  0.04078262797139,  -0.42029820170918,
     -0.12398163381748, 0.22199650564824,  0.04097565135648,  0.00613424350682,  0.10478503600251,
     0.06747620744683,  -0.01863887810927, 0.05784820375801,  -0.03193428438915, 0.03222754072173,
     0.00541907748707},
    {0.56619470757641,  -1.04800335126349, -0.75464456939302, 0.29156311971249,  0.16242137742230,
     -0.26806001042947, 0.16744243493672,  0.00819999645858,  -0.18901604199609, 0.45054734505008,
     0.30931782841830,  -0.33032403314006, -0.27562961986224, 0.06739368333110,  0.00647310677246,
     -0.04784254229033, 0.08647503780351,  0.01639907836189,  -0.03788984554840, 0.01807364323573,
     -0.00588215443421},
    {0.58100494960553,  -0.51035327095184, -0.53174909058578, -0.31863563325245, -0.14289799034253,
     -0.20256413484477, 0.17520704835522,  0.14728154134330,  0.02377945217615,  0.38952639978999,
     0.15558449135573,  -0.23313271880868, -0.25344790059353, -0.05246019024463, 0.01628462406333,
     -0.02505961724053, 0.06920467763959,  0.02442357316099,  -0.03721611395801, 0.01818801111503,
     -0.00749618797172},
    {0.53648789255105,  -0.25049871956020, -0.42163034350696, -0.43193942311114, -0.00275953611929,
     -0.03424681017675, 0.04267842219415,  -0.04678328784242, -0.10214864179676, 0.26408300200955,
     0.14590772289388,  0.15113130533216,  -0.02459864859345, -0.17556493366449, -0.11202315195388,
     -0.18823009262115, -0.04060034127000, 0.05477720428674,  0.04788665548180,  0.04704409688120,
     -0.02217936801134},
};

// Butterworth high-passes, as b0, a1, a2 (b1 = -2 b0, b2 = b0). Down to
// 32 kHz they are the bilinear designs for 150 Hz, K = tan(pi 150 / rate):
// b0 = 1 / (1 + sqrt2 K + K^2), a1 = 2 (K^2 - 1) b0, a2 = (1 - sqrt2 K + K^2) b0.
// The lower rates keep the published sections of the ReplayGain filter,
// whose corners lie lower (about 135 Hz at 24 kHz, 100 Hz at 8 kHz), so
// that the gains agree with other analysers. Stored rather than computed so
// that every machine uses the same values.
const double butter_coefficients[RATE_COUNT][3] = {
    {0.98621192462708, -1.97223372919527, 0.97261396931306},  // 48000
    {0.98500175787242, -1.96977855582618, 0.97022847566350},  // 44100
    {0.97938932735214, -1.95835380975397, 0.95920349965459},  // 32000
    {0.97531843204928, -1.95002759149878, 0.95124613669835},  // 24000
    {0.97316523498161, -1.94561023566527, 0.94705070426118},  // 22050
    {0.96454515552826, -1.92783286977036, 0.93034775234268},  // 16000
    {0.96009142950541, -1.91858953033784, 0.92177618768381},  // 12000
    {0.95856916599601, -1.91542108074780, 0.91885558323625},  // 11025
    {0.94597685600279, -1.88903307939452, 0.89487434461664},  // 8000
};

// Left and right side by side: both channels' filters advance in one
// instruction stream (elementwise IEEE arithmetic, the same results as one
// channel at a time).
typedef double channel_pair __attribute__((vector_size(16)));

inline void splat(double* lane, double v) {
    *lane = v;
}
inline void splat(channel_pair* lanes, double v) {
    *lanes = channel_pair{v, v};
}

// The Yule-Walker terms that need no earlier output, of up to TERMS samples:
// ((b0 x0 + b1 x1) + (b2 x2 + b3 x3)) + ((b4 x4 + b5 x5) + (b6 x6 + b7 x7)),
// b8 x8 + b9 x9 and b10 x10 (xj the input j samples back).
template <typename V>
struct input_terms {
    V first[TERMS];
    V middle[TERMS];
    V last[TERMS];
};

// The equal-loudness filter of one lane type: channel_pair carries both
// channels (the analysis), double one channel (the reference the paired
// steps are held to in the tests).
template <typename V>
struct lane_filter {
    V yule_b[YULE_ORDER + 1];
    V yule_a[YULE_ORDER + 1];
    V butter_b[BUTTER_ORDER + 1];
    V butter_a[BUTTER_ORDER + 1];
    V input[YULE_ORDER + CHUNK];  // memories, then the chunk's samples
    V yule[YULE_ORDER + CHUNK];   // Yule-Walker output
    V butter[BUTTER_ORDER];       // equal-loudness output: the memories, newest last
    input_terms<V> terms;         // of the samples from a multiple of TERMS in the chunk
};

}  // namespace

struct replaygain_analysis {
    int rate;  // of the filters set up; 0 before the first feed or at a rate without filters
    lane_filter<channel_pair> filter;
    long block_samples;  // per channel, ceil(rate * 50 ms)
    long block_filled;
    double block_sum[2];  // squares of the filtered samples in the open block
    float track_peak;     // on the 16-bit scale
    float album_peak;
    uint32_t track_histogram[HISTOGRAM_SIZE];
    uint32_t album_histogram[HISTOGRAM_SIZE];
};

namespace {

template <typename V>
void clear_memories(lane_filter<V>* f) {
    std::memset(f->input, 0, sizeof f->input);
    std::memset(f->yule, 0, sizeof f->yule);
    std::memset(f->butter, 0, sizeof f->butter);
}

void clear_filters(replaygain_analysis* a) {
    clear_memories(&a->filter);
    a->block_filled = 0;
    a->block_sum[0] = a->block_sum[1] = 0.0;
}

template <typename V>
void set_coefficients(lane_filter<V>* f, int index) {
    const double* yule = yule_coefficients[index];
    splat(&f->yule_b[0], yule[0]);
    splat(&f->yule_a[0], 1.0);
    for (int j = 1; j <= YULE_ORDER; ++j) {
        splat(&f->yule_a[j], yule[2 * j - 1]);
        splat(&f->yule_b[j], yule[2 * j]);
    }
    const double* butter = butter_coefficients[index];
    splat(&f->butter_b[0], butter[0]);
    splat(&f->butter_b[1], -2.0 * butter[0]);
    splat(&f->butter_b[2], butter[0]);
    splat(&f->butter_a[0], 1.0);
    splat(&f->butter_a[1], butter[1]);
    splat(&f->butter_a[2], butter[2]);
}

// Index of rate's filters; -1 when there are none.
int rate_index(int rate) {
    for (int i = 0; i < RATE_COUNT; ++i)
        if (filter_rates[i] == rate) return i;
    return -1;
}

// Picks the filters of rate; false when there are none for it.
bool set_up_rate(replaygain_analysis* a, int rate) {
    int index = rate_index(rate);
    clear_filters(a);
    if (index < 0) {
        a->rate = 0;
        return false;
    }
    set_coefficients(&a->filter, index);
    a->block_samples = static_cast<long>(std::ceil(rate * BLOCK_SECONDS));
    a->rate = rate;
    return true;
}

#ifdef REPLAYGAIN_WIDE
// Two samples of both channels, for the steps on processors with AVX2.
typedef double sample_pairs __attribute__((vector_size(32)));
#endif

// The lanes of W at p and on, read and written where they lie: the AVX2
// steps take two 16-byte pairs at once, at any double's alignment. A copy
// of the bytes is an unaligned move, whatever the compiler assumes of a
// vector type's alignment.
template <typename W, typename V>
__attribute__((always_inline)) inline void load_lanes(W* w, const V* p) {
    std::memcpy(w, p, sizeof *w);
}
template <typename W, typename V>
__attribute__((always_inline)) inline void store_lanes(V* p, const W* w) {
    std::memcpy(p, w, sizeof *w);
}
// w[k] from p - from - k, for k below count.
template <int count, typename W, typename V>
__attribute__((always_inline)) inline void load_back(W* w, const V* p, int from) {
#pragma GCC unroll 16
    for (int k = 0; k < count; ++k) load_lanes(&w[k], p - from - k);
}

// Where the input terms of a piece go: its samples' terms from the first on.
// Apart from the memories, the inputs are not written while the terms are
// taken, so that the compiler may keep the inputs in registers.
template <typename V>
struct terms_at {
    V* __restrict first;
    V* __restrict middle;
    V* __restrict last;
};

// The input terms of the samples at x (as many as W holds), into the terms
// at t, from the inputs there and before, with the coefficients b in W's
// lanes.
template <typename W, typename V>
__attribute__((always_inline)) inline void input_terms_at(const W* b, const V* __restrict x,
                                                          terms_at<V> to, int t) {
    W in[YULE_ORDER + 1];  // in[k]: the input k samples back
    load_back<YULE_ORDER + 1>(in, x, 0);
    W s0 = b[0] * in[0] + b[1] * in[1];
    W s1 = b[2] * in[2] + b[3] * in[3];
    W s2 = b[4] * in[4] + b[5] * in[5];
    W s3 = b[6] * in[6] + b[7] * in[7];
    const W first = (s0 + s1) + (s2 + s3), middle = b[8] * in[8] + b[9] * in[9],
            last = b[10] * in[10];
    store_lanes(to.first + t, &first);
    store_lanes(to.middle + t, &middle);
    store_lanes(to.last + t, &last);
}

template <typename V>
terms_at<V> terms_of(lane_filter<V>* f) {
    return terms_at<V>{f->terms.first, f->terms.middle, f->terms.last};
}

// Takes the input terms of the count samples from base (at most TERMS) of
// the chunk placed after the memories. Apart from the recursion, they
// overlap freely.
template <typename V>
void take_inputs(lane_filter<V>* f, int base, int count) {
    const V* __restrict x = f->input + YULE_ORDER + base;
    const terms_at<V> to = terms_of(f);
    for (int t = 0; t < count; ++t) input_terms_at(f->yule_b, x + t, to, t);
}

// The Yule-Walker terms of the samples whose outputs go to y (as many as W
// holds; their input terms at middle_terms and last_terms) that need outputs
// five or more samples back, as the recursion sums them: the middle input
// term plus the tenth output's, the fifth and sixth outputs', and the seventh
// to ninth outputs'. With the coefficients ay in W's lanes; each term goes,
// sample by sample, to the arrays given.
template <typename W, typename V>
__attribute__((always_inline)) inline void older_terms_at(const W* ay, const V* y,
                                                          const V* middle_terms,
                                                          const V* last_terms, V* middle, V* fifth,
                                                          V* seventh) {
    W last, middle_in, out[6];  // out[k]: the output 5 + k samples back
    load_lanes(&last, last_terms);
    load_lanes(&middle_in, middle_terms);
    load_back<6>(out, y, 5);
    W s5 = last - ay[10] * out[5];
    W r1 = ay[5] * out[0] + ay[6] * out[1];
    W r2 = ay[7] * out[2] + ay[8] * out[3];
    W r3 = ay[9] * out[4];
    W m = middle_in + s5;
    W r23 = r2 + r3;
    std::memcpy(middle, &m, sizeof m);
    std::memcpy(fifth, &r1, sizeof r1);
    std::memcpy(seventh, &r23, sizeof r23);
}

// Runs the recursions of both sections over the count samples from start,
// whose input terms are taken from base on, and returns sum plus the
// output's squares, in sample order. The Yule-Walker sum is ordered so that
// the newest outputs enter last: the recursion waits on one multiply and
// subtraction per sample, and the other products overlap (a fixed order, so
// every machine computes the same values). The terms of outputs five or more
// back are taken as many samples at a time as W holds (ay: the coefficients
// in W's lanes). The high-pass runs LAG samples behind, on outputs already
// made, so that little of each step waits and several samples are in
// flight. The newest values stay in registers; the barrier keeps the
// compiler from carrying older ones there too (it runs out of registers and
// spills).
template <typename W, typename V>
__attribute__((always_inline)) inline V recursions(const W* ay_lanes, lane_filter<V>* f, int start,
                                                   int count, int base, V sum) {
    constexpr int LAG = 6;
    constexpr int STEP = sizeof(W) / sizeof(V);
    // The piece's outputs and input terms, from its first sample on.
    V* yule = f->yule + YULE_ORDER + start;
    const V* first_terms = f->terms.first + (start - base);
    const V* middle_terms = f->terms.middle + (start - base);
    const V* last_terms = f->terms.last + (start - base);
    V y1 = yule[-1], y2 = yule[-2], y3 = yule[-3], y4 = yule[-4];
    V z1 = f->butter[1], z2 = f->butter[0];
    auto yule_step = [&](int i, V middle, V fifth, V seventh) {
        const V* ay = f->yule_a;
        V r0 = ay[3] * y3 + ay[4] * y4;
        V older = first_terms[i] + (middle - ((r0 + fifth) + seventh));
        V out = (older - ay[2] * y2) - ay[1] * y1;
        yule[i] = out;
        y4 = y3;
        y3 = y2;
        y2 = y1;
        y1 = out;
    };
    auto one_step = [&](int i) {
        V middle, fifth, seventh;
        older_terms_at(f->yule_a, yule + i, middle_terms + i, last_terms + i, &middle, &fifth,
                       &seventh);
        yule_step(i, middle, fifth, seventh);
    };
    auto butter_step = [&](int i) {
        const V* bb = f->butter_b;
        const V* ba = f->butter_a;
        const V* y = yule + i;
        V high = ((bb[0] * y[0] + bb[1] * y[-1] + bb[2] * y[-2]) - ba[2] * z2) - ba[1] * z1;
        sum += high * high;
        z2 = z1;
        z1 = high;
    };
    int lead = count < LAG ? count : LAG;
    for (int i = 0; i < lead; ++i) one_step(i);
    int i = lead;
    for (; i + STEP <= count; i += STEP) {
        asm volatile("" ::: "memory");
        V middle[STEP], fifth[STEP], seventh[STEP];
        older_terms_at(ay_lanes, yule + i, middle_terms + i, last_terms + i, middle, fifth,
                       seventh);
        for (int k = 0; k < STEP; ++k) {
            yule_step(i + k, middle[k], fifth[k], seventh[k]);
            butter_step(i + k - LAG);
        }
    }
    for (; i < count; ++i) {
        one_step(i);
        butter_step(i - LAG);
    }
    for (int j = count - lead; j < count; ++j) butter_step(j);
    f->butter[1] = z1;
    f->butter[0] = z2;
    return sum;
}

template <typename V>
V filter_piece(lane_filter<V>* f, int start, int count, int base, V sum) {
    return recursions(f->yule_a, f, start, count, base, sum);
}

#ifdef REPLAYGAIN_WIDE
// The same steps for processors with AVX2: the input terms and the terms of
// older outputs two samples at a time, and everything in three-operand
// instructions (no fused multiply-adds: every product and sum rounds as
// above).
__attribute__((target("avx2"))) void spread(const channel_pair* coefficients, sample_pairs* lanes) {
    for (int j = 0; j <= YULE_ORDER; ++j) {
        double v = coefficients[j][0];
        lanes[j] = sample_pairs{v, v, v, v};
    }
}

__attribute__((target("avx2"))) void take_inputs_wide(lane_filter<channel_pair>* f, int base,
                                                      int count) {
    sample_pairs b[YULE_ORDER + 1];
    spread(f->yule_b, b);
    const channel_pair* __restrict x = f->input + YULE_ORDER + base;
    const terms_at<channel_pair> to = terms_of(f);
    int t = 0;
    for (; t + 2 <= count; t += 2) input_terms_at(b, x + t, to, t);
    for (; t < count; ++t) input_terms_at(f->yule_b, x + t, to, t);
}

__attribute__((target("avx2"), flatten)) channel_pair filter_piece_wide(
    lane_filter<channel_pair>* f, int start, int count, int base, channel_pair sum) {
    sample_pairs ay[YULE_ORDER + 1];
    spread(f->yule_a, ay);
    return recursions(ay, f, start, count, base, sum);
}
#endif

inline void clear_small(double* v) {
    if (std::fabs(*v) < MEMORY_FLOOR) *v = 0.0;
}
inline void clear_small(channel_pair* v) {
    for (int lane = 0; lane < 2; ++lane)
        if (std::fabs((*v)[lane]) < MEMORY_FLOOR) (*v)[lane] = 0.0;
}

// Moves the last samples of the chunk in front as the next chunk's memories
// (the high-pass keeps its two in place) and clears the small ones.
template <typename V>
void keep_memories(lane_filter<V>* f, int count) {
    auto keep = [count](V* buffer, int order) {
        std::memmove(buffer, buffer + count, sizeof(V) * order);
        for (int j = 0; j < order; ++j) clear_small(&buffer[j]);
    };
    keep(f->input, YULE_ORDER);
    keep(f->yule, YULE_ORDER);
    for (int j = 0; j < BUTTER_ORDER; ++j) clear_small(&f->butter[j]);
}

// The analysis's steps: both channels in one filter of pairs, with AVX2
// instructions where wide (for a processor with AVX2 only).
struct paired_steps {
    lane_filter<channel_pair>* filter;
    bool wide;
};

// The reference steps: each channel through a filter of its own.
struct one_channel_steps {
    lane_filter<double>* filters;  // left, right
    int channels;
};

// Places n samples of left and right (right null: zeros) after the
// memories as pairs and returns the larger of peak and their magnitudes.
float place_samples(paired_steps steps, const float* l, const float* r, int n, float peak) {
    channel_pair* x = steps.filter->input + YULE_ORDER;
    int i = 0;
#ifdef __SSE2__
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 zero = _mm_setzero_ps();
    // max(m, peak) keeps peak unless m > peak, as the scalar comparison does
    // (a NaN never becomes the peak); the lanes' peaks are merged at the end.
    __m128 peaks = _mm_set1_ps(peak);
    for (; i + 4 <= n; i += 4) {
        __m128 vl = _mm_loadu_ps(l + i);
        __m128 vr = r ? _mm_loadu_ps(r + i) : zero;
        peaks = _mm_max_ps(_mm_and_ps(vl, magnitude), peaks);
        peaks = _mm_max_ps(_mm_and_ps(vr, magnitude), peaks);
        __m128 low = _mm_unpacklo_ps(vl, vr), high = _mm_unpackhi_ps(vl, vr);
        _mm_store_pd(reinterpret_cast<double*>(x + i), _mm_cvtps_pd(low));
        _mm_store_pd(reinterpret_cast<double*>(x + i + 1), _mm_cvtps_pd(_mm_movehl_ps(low, low)));
        _mm_store_pd(reinterpret_cast<double*>(x + i + 2), _mm_cvtps_pd(high));
        _mm_store_pd(reinterpret_cast<double*>(x + i + 3), _mm_cvtps_pd(_mm_movehl_ps(high, high)));
    }
    float lanes[4];
    _mm_storeu_ps(lanes, peaks);
    for (float m : lanes)
        if (m > peak) peak = m;
#endif
    for (; i < n; ++i) {
        float ml = std::fabs(l[i]), mr = r ? std::fabs(r[i]) : 0.0f;
        if (ml > peak) peak = ml;
        if (mr > peak) peak = mr;
        x[i] = channel_pair{l[i], r ? r[i] : 0.0f};
    }
    return peak;
}

// The reference places each channel's samples in its own filter and leaves
// the peak to the analysis.
float place_samples(one_channel_steps steps, const float* l, const float* r, int n, float peak) {
    for (int ch = 0; ch < steps.channels; ++ch)
        for (int i = 0; i < n; ++i) steps.filters[ch].input[YULE_ORDER + i] = (ch ? r : l)[i];
    return peak;
}

void take_inputs(paired_steps steps, int base, int count) {
#ifdef REPLAYGAIN_WIDE
    if (steps.wide) {
        take_inputs_wide(steps.filter, base, count);
        return;
    }
#endif
    take_inputs(steps.filter, base, count);
}

void take_inputs(one_channel_steps steps, int base, int count) {
    for (int ch = 0; ch < steps.channels; ++ch) take_inputs(&steps.filters[ch], base, count);
}

// Filters the count samples from start (their input terms taken from base
// on) and adds their squares to sums, left and right.
void filter_piece(paired_steps steps, int start, int count, int base, double* sums) {
    channel_pair sum = {sums[0], sums[1]};
#ifdef REPLAYGAIN_WIDE
    if (steps.wide)
        sum = filter_piece_wide(steps.filter, start, count, base, sum);
    else
#endif
        sum = filter_piece(steps.filter, start, count, base, sum);
    sums[0] = sum[0];
    sums[1] = sum[1];
}

void filter_piece(one_channel_steps steps, int start, int count, int base, double* sums) {
    for (int ch = 0; ch < steps.channels; ++ch)
        sums[ch] = filter_piece(&steps.filters[ch], start, count, base, sums[ch]);
}

void keep_memories(paired_steps steps, int count) {
    keep_memories(steps.filter, count);
}

void keep_memories(one_channel_steps steps, int count) {
    for (int ch = 0; ch < steps.channels; ++ch) keep_memories(&steps.filters[ch], count);
}

// Filters count samples of left and right (right null: one channel) a chunk
// at a time and takes their squares into 50 ms blocks (a block may span
// chunks and calls); block(sums) takes each finished block's sums of
// squares, left and right. Returns the larger of peak and the samples'
// magnitudes. Within a chunk, a block's squares are summed in sample order
// across the steps of the input terms, and added to the block at its end or
// the chunk's.
template <typename Steps, typename Block>
float filter_samples(replaygain_analysis* a, Steps steps, const float* left, const float* right,
                     int count, float peak, Block block) {
    for (int done = 0; done < count;) {
        int n = count - done < CHUNK ? count - done : CHUNK;
        peak = place_samples(steps, left + done, right ? right + done : nullptr, n, peak);
        double piece[2] = {0.0, 0.0};
        for (int base = 0; base < n; base += TERMS) {
            int terms = n - base < TERMS ? n - base : TERMS;
            take_inputs(steps, base, terms);
            for (int i = base; i < base + terms;) {
                long room = a->block_samples - a->block_filled;
                int take = base + terms - i < room ? base + terms - i : static_cast<int>(room);
                filter_piece(steps, i, take, base, piece);
                a->block_filled += take;
                i += take;
                if (a->block_filled == a->block_samples) {
                    a->block_sum[0] += piece[0];
                    a->block_sum[1] += piece[1];
                    block(a->block_sum);
                    a->block_filled = 0;
                    a->block_sum[0] = a->block_sum[1] = 0.0;
                    piece[0] = piece[1] = 0.0;
                }
            }
        }
        a->block_sum[0] += piece[0];
        a->block_sum[1] += piece[1];
        keep_memories(steps, n);
        done += n;
    }
    return peak;
}

// Counts a finished block's level in the track's histogram.
void count_block(replaygain_analysis* a, const double* sums, int channels) {
    double sum = channels == 2 ? (sums[0] + sums[1]) * 0.5 : sums[0];
    double level = STEPS_PER_DB * 10.0 * std::log10(sum / a->block_samples + 1e-37);
    int index = level > 0.0 ? static_cast<int>(level) : 0;
    if (index >= HISTOGRAM_SIZE) index = HISTOGRAM_SIZE - 1;
    a->track_histogram[index] += 1;
}

// Gain of a histogram; false when it holds no block.
bool histogram_gain(const uint32_t* histogram, float* gain) {
    uint64_t blocks = 0;
    for (int i = 0; i < HISTOGRAM_SIZE; ++i) blocks += histogram[i];
    if (blocks == 0) return false;
    // The loudest 5% of the blocks, rounded up, in integers: a product with
    // the binary fraction 0.05 would round 60 blocks up to 4.
    int64_t upper = static_cast<int64_t>((blocks * LOUDEST_PERCENT + 99) / 100);
    int i = HISTOGRAM_SIZE;
    while (i-- > 0) {
        upper -= histogram[i];
        if (upper <= 0) break;
    }
    if (i < 0) i = 0;
    *gain = static_cast<float>(PINK_REFERENCE_DB - static_cast<double>(i) / STEPS_PER_DB);
    return true;
}

}  // namespace

void replaygain_feed(replaygain_results* rg, const float* left, const float* right, int count,
                     int channels, int sample_rate, bool wide) {
    if (!rg || rg->disabled || count <= 0 || !left) return;
    if (channels != 2 || !right) channels = 1;
    replaygain_analysis* a = rg->analysis;
    if (!a) {
        a = static_cast<replaygain_analysis*>(std::calloc(1, sizeof(replaygain_analysis)));
        if (!a) return;  // no analysis: the results stay 0
        rg->analysis = a;
    }
    if (a->rate != sample_rate && !set_up_rate(a, sample_rate)) return;
    a->track_peak = filter_samples(
        a, paired_steps{&a->filter, wide}, left, channels == 2 ? right : nullptr, count,
        a->track_peak, [a, channels](const double* sums) { count_block(a, sums, channels); });
}

int replaygain_block_sums(replaygain_steps steps, const float* left, const float* right, int count,
                          int channels, int rate, const int* pieces, int piece_count, double* sums,
                          int capacity) {
    const bool reference = steps == replaygain_steps::reference;
    for (int p = 0; p < piece_count; ++p)
        if (pieces[p] <= 0) return -1;
    if (piece_count <= 0 || rate_index(rate) < 0) return -1;
    auto* a = static_cast<replaygain_analysis*>(std::calloc(1, sizeof(replaygain_analysis)));
    auto* filters =
        reference ? static_cast<lane_filter<double>*>(std::calloc(2, sizeof(lane_filter<double>)))
                  : nullptr;
    int logged = -1;
    if (a && (filters || !reference)) {
        set_up_rate(a, rate);
        for (int ch = 0; filters && ch < 2; ++ch) set_coefficients(&filters[ch], rate_index(rate));
        logged = 0;
        auto log = [&logged, sums, capacity](const double* block) {
            if (logged < capacity) {
                sums[2 * logged] = block[0];
                sums[2 * logged + 1] = block[1];
            }
            logged += 1;
        };
        const float* r = channels == 2 ? right : nullptr;
        for (int done = 0, p = 0; done < count; p = (p + 1) % piece_count) {
            int n = count - done < pieces[p] ? count - done : pieces[p];
            const float* piece_right = r ? r + done : nullptr;
            if (reference)
                filter_samples(a, one_channel_steps{filters, r ? 2 : 1}, left + done, piece_right,
                               n, 0.0f, log);
            else
                filter_samples(a, paired_steps{&a->filter, steps == replaygain_steps::wide},
                               left + done, piece_right, n, 0.0f, log);
            done += n;
        }
    }
    std::free(filters);
    std::free(a);
    return logged;
}

void replaygain_finish_track(replaygain_results* rg) {
    if (!rg || rg->disabled || !rg->analysis) return;
    replaygain_analysis* a = rg->analysis;
    // The last, partial block is left out, as at any block boundary.
    float gain = 0.0f;
    rg->track_valid = histogram_gain(a->track_histogram, &gain) ? 1 : 0;
    rg->track_gain_db = rg->track_valid ? gain : 0.0f;
    rg->track_peak = a->track_peak / 32768.0f;

    for (int i = 0; i < HISTOGRAM_SIZE; ++i) a->album_histogram[i] += a->track_histogram[i];
    if (a->track_peak > a->album_peak) a->album_peak = a->track_peak;
    rg->album_valid = histogram_gain(a->album_histogram, &gain) ? 1 : 0;
    rg->album_gain_db = rg->album_valid ? gain : 0.0f;
    rg->album_peak = a->album_peak / 32768.0f;

    std::memset(a->track_histogram, 0, sizeof a->track_histogram);
    a->track_peak = 0.0f;
    clear_filters(a);
}

void replaygain_free(replaygain_results* rg) {
    if (!rg) return;
    std::free(rg->analysis);
    rg->analysis = nullptr;
}

}  // namespace virn
