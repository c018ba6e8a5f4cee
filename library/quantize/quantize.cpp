// SPDX-License-Identifier: BSD-2-Clause
// Quantizer tables and the two quantization methods.
#include "quantize.h"

#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef VIRN_WIDE_KERNEL
#include <immintrin.h>
#endif

#include "cpu.h"

namespace virn {

namespace {

// Adding 2^23 to a non-negative single-precision value below 2^23 leaves the
// value rounded to the nearest integer (ties to even) in the mantissa bits.
constexpr float MAGIC_SINGLE = 8388608.0f;
constexpr uint32_t MAGIC_INT = 0x4b000000;
// The ISO method subtracts 0.0946 before rounding: 2^23 - 0.0946.
constexpr double MAGIC_FLOAT_ISO = 8388607.9054;
constexpr uint32_t LAST_TABLE_INDEX = 8207;

inline uint32_t float_bits(double v) {
    float f = static_cast<float>(v);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

inline uint32_t single_bits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// The double next to a positive finite v, above (+1) or below (-1).
inline double adjacent_double(double v, int direction) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits += direction;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

#if defined(VIRN_WIDE_KERNEL) && defined(__SSE2__)
// The high 32 bits of the four doubles from p and the four from p + 4.
__attribute__((target("avx2"))) inline __m256i high_halves(const double* p) {
    return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castpd_ps(_mm256_loadu_pd(p)),
                                                 _mm256_castpd_ps(_mm256_loadu_pd(p + 4)),
                                                 _MM_SHUFFLE(3, 1, 3, 1)));
}

// The high-bits step of quantized_extent sixteen lines at a time with AVX2,
// down from n while every line passes; high_bound biased by 2^31 as there.
__attribute__((target("avx2"))) int wide_zero_scan(const double* xr34, int n, int32_t high_bound) {
    const __m256i bias = _mm256_set1_epi32(INT32_MIN);
    const __m256i bound = _mm256_set1_epi32(high_bound);
    for (; n >= 16; n -= 16) {
        const __m256i in = _mm256_and_si256(
            _mm256_cmpgt_epi32(bound, _mm256_xor_si256(high_halves(xr34 + n - 16), bias)),
            _mm256_cmpgt_epi32(bound, _mm256_xor_si256(high_halves(xr34 + n - 8), bias)));
        if (_mm256_movemask_epi8(in) != -1) break;
    }
    return n;
}
#endif

// Lines at and above the returned multiple of 4 quantize to 0 by either
// method: their product with istep lies in [0, 0.5), which rounds to 0 with
// a rounding adjustment of 0 (adjust[0]), and below 0.5946 with the ISO
// offset. A negative or NaN product stops the scan and is quantized as by
// the whole-granule loop. The scan starts at zero_from (a multiple of 4),
// from which the caller knows the products to lie in [0, 0.5). wide: the
// processor has AVX2.
int quantized_extent(const double xr34[576], double istep, int zero_from, bool wide) {
    (void)wide;
    int n = zero_from;
#ifdef __SSE2__
    // By a bound on xr34 instead of the product: the largest limit with
    // limit * istep below 0.5 (products are monotonic in xr34), so a line in
    // [0, limit] passes the test below. A block holding any other value goes
    // to the line-by-line test, which decides exactly.
    double limit = 0.5 / istep;
    while (limit > 0.0 && !(limit * istep < 0.5)) limit = adjacent_double(limit, -1);
    while (adjacent_double(limit, 1) * istep < 0.5) limit = adjacent_double(limit, 1);
    // Eight lines per step by the high 32 bits of each double: below the
    // high bits of the limit, read unsigned, the value is a double in
    // [+0, limit) (NaN and infinity lie above, negative values and -0 have
    // the sign bit). Biasing both sides by 2^31 makes the signed compare an
    // unsigned one. Where this fails, four lines per step by the exact bound.
    uint64_t limit_bits;
    std::memcpy(&limit_bits, &limit, sizeof limit_bits);
    const __m128i bias = _mm_set1_epi32(INT32_MIN);
    const int32_t biased_bound =
        static_cast<int32_t>(static_cast<uint32_t>(limit_bits >> 32) ^ 0x80000000u);
    const __m128i high_bound = _mm_set1_epi32(biased_bound);
#ifdef VIRN_WIDE_KERNEL
    if (wide) n = wide_zero_scan(xr34, n, biased_bound);
#endif
    const auto below = [bias, high_bound](const double* p) {
        const __m128i a = _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(_mm_loadu_pd(p)),
                                                          _mm_castpd_ps(_mm_loadu_pd(p + 2)),
                                                          _MM_SHUFFLE(3, 1, 3, 1)));
        const __m128i b = _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(_mm_loadu_pd(p + 4)),
                                                          _mm_castpd_ps(_mm_loadu_pd(p + 6)),
                                                          _MM_SHUFFLE(3, 1, 3, 1)));
        return _mm_movemask_epi8(
            _mm_and_si128(_mm_cmpgt_epi32(high_bound, _mm_xor_si128(a, bias)),
                          _mm_cmpgt_epi32(high_bound, _mm_xor_si128(b, bias))));
    };
    while (n >= 8 && below(xr34 + n - 8) == 0xffff) n -= 8;
    const __m128d top = _mm_set1_pd(limit);
    const __m128d zero = _mm_setzero_pd();
    while (n >= 4) {
        const __m128d a = _mm_loadu_pd(xr34 + n - 4);
        const __m128d b = _mm_loadu_pd(xr34 + n - 2);
        // cmpge and cmple are false for a NaN.
        const __m128d in = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(a, zero), _mm_cmple_pd(a, top)),
                                      _mm_and_pd(_mm_cmpge_pd(b, zero), _mm_cmple_pd(b, top)));
        if (_mm_movemask_pd(in) != 3) break;
        n -= 4;
    }
#endif
    while (n > 0) {
        const double x = xr34[n - 1] * istep;
        if (!(x >= 0.0 && x < 0.5)) break;
        --n;
    }
    return (n + 3) & ~3;
}

}  // namespace

// n is kept inside the tables for values out of the quantizer's range (x
// never exceeds 8206 in use); every sum is in single precision.
int32_t quantize_adjusted_line(const float* adjust, double xr34, double istep) {
    const float x = static_cast<float>(xr34 * istep);
    uint32_t n = single_bits(x + MAGIC_SINGLE) - MAGIC_INT;
    n = n > LAST_TABLE_INDEX ? LAST_TABLE_INDEX : n;
    return static_cast<int32_t>(single_bits((x + adjust[n]) + MAGIC_SINGLE) - MAGIC_INT);
}

void build_quantizer_tables(quantizer_tables* t) {
    t->dequant_table[0] = 0.0;
    for (int i = 1; i < 8208; ++i)
        t->dequant_table[i] = std::pow(static_cast<double>(i), 4.0 / 3.0);
    t->quant_rounding_adjust[0] = 0.0;
    for (int n = 1; n < 8208; ++n) {
        double mean = (t->dequant_table[n - 1] + t->dequant_table[n]) / 2.0;
        t->quant_rounding_adjust[n] = n - 0.5 - std::pow(mean, 0.75);
    }
    for (int n = 0; n < 8208; ++n)
        t->quant_rounding_adjust_single[n] = static_cast<float>(t->quant_rounding_adjust[n]);
    // The quantizer is non-decreasing in the single-precision product x, and
    // non-negative floats are ordered as their bit patterns: bisect over them
    // for the least x whose quantization reaches k (which lies below k + 1).
    for (int k = 1; k <= QUANT_THRESHOLDS; ++k) {
        uint32_t low = 0, high = single_bits(static_cast<float>(k + 1));
        while (low < high) {
            const uint32_t mid = low + (high - low) / 2;
            float x;
            std::memcpy(&x, &mid, sizeof x);
            if (quantize_adjusted_line(t->quant_rounding_adjust_single, x, 1.0) >= k)
                high = mid;
            else
                low = mid + 1;
        }
        std::memcpy(&t->quant_threshold_single[k - 1], &low, sizeof low);
    }
    for (int k = 0; k < 330; ++k) {
        t->quant_multiplier[k] = std::pow(2.0, -0.1875 * (k - 210));
        t->dequant_step[k] = std::pow(2.0, 0.25 * (k - 210));
        t->quant_multiplier_inverse[k] = std::pow(2.0, 0.1875 * (k - 210));
    }
    t->tables_built = 1;
}

namespace {

quantizer_tables process_tables;
pthread_once_t process_tables_once = PTHREAD_ONCE_INIT;

void build_process_tables() { build_quantizer_tables(&process_tables); }

}  // namespace

const quantizer_tables* shared_quantizer_tables() {
    pthread_once(&process_tables_once, build_process_tables);
    return &process_tables;
}

void quantize_adjusted_lines(const quantizer_tables* t, const double* xr34, int32_t* quantized,
                             int count, double istep) {
    const float* adjust = t->quant_rounding_adjust_single;
#ifdef __SSE2__
    // Four lines per register. A block whose products all lie in [0, T) for
    // the threshold T of FAST_VALUES + 1 quantizes to the count of thresholds
    // each line reaches (the quantizer being non-decreasing); any other block
    // (also every block of a zero table, whose thresholds are 0) adds the
    // table adjustments of its rounded products.
    const float* threshold = t->quant_threshold_single;
    const __m128d step = _mm_set1_pd(istep);
    const __m128 magic = _mm_set1_ps(MAGIC_SINGLE);
    const __m128i magic_int = _mm_set1_epi32(static_cast<int32_t>(MAGIC_INT));
    const __m128i last = _mm_set1_epi16(static_cast<int16_t>(LAST_TABLE_INDEX));
    const __m128 gate = _mm_set1_ps(threshold[FAST_VALUES]);
    __m128 reach[FAST_VALUES];
    for (int k = 0; k < FAST_VALUES; ++k) reach[k] = _mm_set1_ps(threshold[k]);
    for (int i = 0; i < count; i += 4) {
        const __m128 x = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(_mm_loadu_pd(xr34 + i), step)),
                                       _mm_cvtpd_ps(_mm_mul_pd(_mm_loadu_pd(xr34 + i + 2), step)));
        // The sign bit of each lane: x below the gate and x not negative
        // (cmplt is false for a NaN; -0 takes the table path).
        if (_mm_movemask_ps(_mm_andnot_ps(x, _mm_cmplt_ps(x, gate))) == 15) {
            __m128i q = _mm_setzero_si128();
            for (int k = 0; k < FAST_VALUES; ++k)
                q = _mm_sub_epi32(q, _mm_castps_si128(_mm_cmpge_ps(x, reach[k])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(quantized + i), q);
            continue;
        }
        __m128i n = _mm_sub_epi32(_mm_castps_si128(_mm_add_ps(x, magic)), magic_int);
        // The unsigned minimum of n and LAST_TABLE_INDEX in 16 bits: signed
        // saturation leaves every n above it (or negative) above it when
        // read unsigned, and a - max(a - b, 0) is min(a, b).
        n = _mm_packs_epi32(n, n);
        n = _mm_sub_epi16(n, _mm_subs_epu16(n, last));
        const __m128 a =
            _mm_setr_ps(adjust[_mm_extract_epi16(n, 0)], adjust[_mm_extract_epi16(n, 1)],
                        adjust[_mm_extract_epi16(n, 2)], adjust[_mm_extract_epi16(n, 3)]);
        const __m128 r = _mm_add_ps(_mm_add_ps(x, a), magic);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(quantized + i),
                         _mm_sub_epi32(_mm_castps_si128(r), magic_int));
    }
#else
    for (int i = 0; i < count; ++i) quantized[i] = quantize_adjusted_line(adjust, xr34[i], istep);
#endif
}

bool adjusted_lines_count_thresholds() {
#ifdef __SSE2__
    return true;
#else
    return false;
#endif
}

#ifdef VIRN_WIDE_KERNEL
namespace {

// The constants of the eight-line kernel.
struct eight_line_kernel {
    const float* adjust;
    __m256d step;
    __m256 magic;
    __m256i magic_int;
    __m256i last;
    __m256 gate;
    __m256 edges;  // 0, then thresholds 1 to WIDE_FAST_VALUES
    __m256i top;   // WIDE_FAST_VALUES
};

// The eight values of the xr34 lines in a (the first four) and b by the
// four-line kernel's operations on the same single-precision values. A
// block whose products all lie in [0, T) for the threshold T of
// WIDE_FAST_VALUES + 1 takes, for each line's rounded product n limited to
// WIDE_FAST_VALUES, n less one where the line is below threshold n (0 for n
// 0) from a register: thresholds k lie in (k - 0.5, k - 0.4053), so a line
// rounding to n reaches threshold n - 1 and not n + 1, and one at or above
// WIDE_FAST_VALUES + 0.5 reaches threshold WIDE_FAST_VALUES. Any other
// block (also every block of a zero table) adds its table adjustments by a
// gather.
__attribute__((target("avx2"))) inline __m256i eight_lines(const eight_line_kernel& k, __m256d a,
                                                           __m256d b) {
    const __m256 x =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(_mm256_mul_pd(a, k.step))),
                             _mm256_cvtpd_ps(_mm256_mul_pd(b, k.step)), 1);
    const int fast = _mm256_movemask_ps(_mm256_andnot_ps(x, _mm256_cmp_ps(x, k.gate, _CMP_LT_OQ)));
    const __m256i rounded =
        _mm256_sub_epi32(_mm256_castps_si256(_mm256_add_ps(x, k.magic)), k.magic_int);
    if (fast == 0xff) {
        const __m256i n = _mm256_min_epu32(rounded, k.top);
        const __m256 edge = _mm256_permutevar8x32_ps(k.edges, n);
        return _mm256_add_epi32(n, _mm256_castps_si256(_mm256_cmp_ps(x, edge, _CMP_LT_OQ)));
    }
    const __m256i n = _mm256_min_epu32(rounded, k.last);
    const __m256 adjust = _mm256_i32gather_ps(k.adjust, n, 4);
    const __m256 r = _mm256_add_ps(_mm256_add_ps(x, adjust), k.magic);
    return _mm256_sub_epi32(_mm256_castps_si256(r), k.magic_int);
}

}  // namespace

// quantize_adjusted_lines eight lines per register, for any count: a last
// step of fewer than eight lines loads and stores only its lines (masked
// lanes read as 0 and are not written).
__attribute__((target("avx2"))) void quantize_adjusted_lines_wide(const quantizer_tables* t,
                                                                  const double* xr34,
                                                                  int32_t* quantized, int count,
                                                                  double istep) {
    eight_line_kernel k;
    k.adjust = t->quant_rounding_adjust_single;
    k.step = _mm256_set1_pd(istep);
    k.magic = _mm256_set1_ps(MAGIC_SINGLE);
    k.magic_int = _mm256_set1_epi32(static_cast<int32_t>(MAGIC_INT));
    k.last = _mm256_set1_epi32(static_cast<int32_t>(LAST_TABLE_INDEX));
    const float* threshold = t->quant_threshold_single;
    k.gate = _mm256_set1_ps(threshold[WIDE_FAST_VALUES]);
    k.edges = _mm256_setr_ps(0.0f, threshold[0], threshold[1], threshold[2], threshold[3],
                             threshold[4], threshold[5], threshold[6]);
    static_assert(WIDE_FAST_VALUES == 7, "edges holds 0 and thresholds 1 to 7");
    k.top = _mm256_set1_epi32(WIDE_FAST_VALUES);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i q =
            eight_lines(k, _mm256_loadu_pd(xr34 + i), _mm256_loadu_pd(xr34 + i + 4));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(quantized + i), q);
    }
    if (i < count) {
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(count - i), lanes);
        const __m256i low = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(mask));
        const __m256i high = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(mask, 1));
        const __m256i q = eight_lines(k, _mm256_maskload_pd(xr34 + i, low),
                                      _mm256_maskload_pd(xr34 + i + 4, high));
        _mm256_maskstore_epi32(quantized + i, mask, q);
    }
}
#endif

namespace {

// The four-line kernel, or the eight-line one where the processor has AVX2.
inline void adjusted_lines(const quantizer_choice& q, const double* xr34, int32_t* quantized,
                           int count, double istep) {
#ifdef VIRN_WIDE_KERNEL
    if (q.wide) {
        quantize_adjusted_lines_wide(q.tables, xr34, quantized, count, istep);
        return;
    }
#endif
    quantize_adjusted_lines(q.tables, xr34, quantized, count, istep);
}

// round(x - 0.0946), lines [0, count), count a multiple of 4.
void quantize_iso_lines(const double* xr34, int32_t* quantized, int count, double istep) {
    for (int i = 0; i < count; i += 4) {
        for (int k = i; k < i + 4; ++k)
            quantized[k] =
                static_cast<int32_t>(float_bits(xr34[k] * istep + MAGIC_FLOAT_ISO) - MAGIC_INT);
    }
}

}  // namespace

void quantize_adjusted(const quantizer_tables* t, const double xr34[576], int32_t quantized[576],
                       double istep) {
    quantize_adjusted_lines(t, xr34, quantized, 576, istep);
}

void quantize_iso(const double xr34[576], int32_t quantized[576], double istep) {
    quantize_iso_lines(xr34, quantized, 576, istep);
}

void quantize_lines(const quantizer_choice& q, const double* xr34, int32_t* quantized, int count,
                    double istep) {
#ifdef VIRN_WIDE_KERNEL
    if (q.adjusted && q.wide) {
        quantize_adjusted_lines_wide(q.tables, xr34, quantized, count, istep);
        return;
    }
#endif
    if (q.adjusted) {
        const int whole = count & ~3;
        adjusted_lines(q, xr34, quantized, whole, istep);
        for (int i = whole; i < count; ++i)
            quantized[i] =
                quantize_adjusted_line(q.tables->quant_rounding_adjust_single, xr34[i], istep);
    } else {
        for (int i = 0; i < count; ++i)
            quantized[i] =
                static_cast<int32_t>(float_bits(xr34[i] * istep + MAGIC_FLOAT_ISO) - MAGIC_INT);
    }
}

int quantize_granule(const quantizer_choice& q, const double xr34[576], int32_t quantized[576],
                     double istep, int zero_from) {
    const int n = quantized_extent(xr34, istep, zero_from, q.wide);
    if (q.adjusted)
        adjusted_lines(q, xr34, quantized, n, istep);
    else
        quantize_iso_lines(xr34, quantized, n, istep);
    std::memset(quantized + n, 0, sizeof(int32_t) * (576 - n));
    return n;
}

}  // namespace virn
