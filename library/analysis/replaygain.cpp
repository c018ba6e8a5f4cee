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

#include "state.h"
#include "virn.h"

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

struct pair_filter {
    channel_pair input[YULE_ORDER + CHUNK];     // memories, then the chunk's samples
    channel_pair yule[YULE_ORDER + CHUNK];      // Yule-Walker output
    channel_pair butter[BUTTER_ORDER + CHUNK];  // equal-loudness output
};

}  // namespace

struct replaygain_analysis {
    int rate;  // of the filters set up; 0 before the first feed or at a rate without filters
    channel_pair yule_b[YULE_ORDER + 1];  // each coefficient in both lanes
    channel_pair yule_a[YULE_ORDER + 1];
    channel_pair butter_b[BUTTER_ORDER + 1];
    channel_pair butter_a[BUTTER_ORDER + 1];
    pair_filter filter;
    long block_samples;  // per channel, ceil(rate * 50 ms)
    long block_filled;
    double block_sum[2];  // squares of the filtered samples in the open block
    float track_peak;     // on the 16-bit scale
    float album_peak;
    uint32_t track_histogram[HISTOGRAM_SIZE];
    uint32_t album_histogram[HISTOGRAM_SIZE];
};

namespace {

void clear_filters(replaygain_analysis* a) {
    std::memset(&a->filter, 0, sizeof a->filter);
    a->block_filled = 0;
    a->block_sum[0] = a->block_sum[1] = 0.0;
}

// Picks the filters of rate; false when there are none for it.
bool set_up_rate(replaygain_analysis* a, int rate) {
    int index = -1;
    for (int i = 0; i < RATE_COUNT; ++i)
        if (filter_rates[i] == rate) index = i;
    clear_filters(a);
    if (index < 0) {
        a->rate = 0;
        return false;
    }
    auto both = [](double v) { return channel_pair{v, v}; };
    const double* yule = yule_coefficients[index];
    a->yule_b[0] = both(yule[0]);
    a->yule_a[0] = both(1.0);
    for (int j = 1; j <= YULE_ORDER; ++j) {
        a->yule_a[j] = both(yule[2 * j - 1]);
        a->yule_b[j] = both(yule[2 * j]);
    }
    const double* butter = butter_coefficients[index];
    a->butter_b[0] = both(butter[0]);
    a->butter_b[1] = both(-2.0 * butter[0]);
    a->butter_b[2] = both(butter[0]);
    a->butter_a[0] = both(1.0);
    a->butter_a[1] = both(butter[1]);
    a->butter_a[2] = both(butter[2]);
    a->block_samples = static_cast<long>(std::ceil(rate * BLOCK_SECONDS));
    a->rate = rate;
    return true;
}

// Filters the count samples already placed after the memories. The sums are
// ordered so that the newest outputs enter last: the recursion waits on one
// multiply and subtraction per sample, and the other products overlap (a
// fixed order, so every machine computes the same values).
void filter_chunk(replaygain_analysis* a, int count) {
    pair_filter* f = &a->filter;
    const channel_pair* b = a->yule_b;
    const channel_pair* ay = a->yule_a;
    for (int i = 0; i < count; ++i) {
        const channel_pair* x = f->input + YULE_ORDER + i;
        channel_pair* y = f->yule + YULE_ORDER + i;
        channel_pair s0 = b[0] * x[0] + b[1] * x[-1];
        channel_pair s1 = b[2] * x[-2] + b[3] * x[-3];
        channel_pair s2 = b[4] * x[-4] + b[5] * x[-5];
        channel_pair s3 = b[6] * x[-6] + b[7] * x[-7];
        channel_pair s4 = b[8] * x[-8] + b[9] * x[-9];
        channel_pair s5 = b[10] * x[-10] - ay[10] * y[-10];
        channel_pair r0 = ay[3] * y[-3] + ay[4] * y[-4];
        channel_pair r1 = ay[5] * y[-5] + ay[6] * y[-6];
        channel_pair r2 = ay[7] * y[-7] + ay[8] * y[-8];
        channel_pair r3 = ay[9] * y[-9];
        channel_pair older = ((s0 + s1) + (s2 + s3)) + ((s4 + s5) - ((r0 + r1) + (r2 + r3)));
        y[0] = (older - ay[2] * y[-2]) - ay[1] * y[-1];
    }
    const channel_pair b0 = a->butter_b[0], b1 = a->butter_b[1], b2 = a->butter_b[2];
    const channel_pair a1 = a->butter_a[1], a2 = a->butter_a[2];
    for (int i = 0; i < count; ++i) {
        const channel_pair* y = f->yule + YULE_ORDER + i;
        channel_pair* z = f->butter + BUTTER_ORDER + i;
        z[0] = ((b0 * y[0] + b1 * y[-1] + b2 * y[-2]) - a2 * z[-2]) - a1 * z[-1];
    }
}

// Moves the last samples of the chunk in front as the next chunk's memories.
void keep_memories(pair_filter* f, int count) {
    auto keep = [count](channel_pair* buffer, int order) {
        std::memmove(buffer, buffer + count, sizeof(channel_pair) * order);
        for (int j = 0; j < order; ++j)
            for (int lane = 0; lane < 2; ++lane)
                if (std::fabs(buffer[j][lane]) < MEMORY_FLOOR) buffer[j][lane] = 0.0;
    };
    keep(f->input, YULE_ORDER);
    keep(f->yule, YULE_ORDER);
    keep(f->butter, BUTTER_ORDER);
}

void add_block(replaygain_analysis* a, int channels) {
    double sum = channels == 2 ? (a->block_sum[0] + a->block_sum[1]) * 0.5 : a->block_sum[0];
    double level = STEPS_PER_DB * 10.0 * std::log10(sum / a->block_samples + 1e-37);
    int index = level > 0.0 ? static_cast<int>(level) : 0;
    if (index >= HISTOGRAM_SIZE) index = HISTOGRAM_SIZE - 1;
    a->track_histogram[index] += 1;
    a->block_filled = 0;
    a->block_sum[0] = a->block_sum[1] = 0.0;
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
                     int channels, int sample_rate) {
    if (!rg || rg->disabled || count <= 0 || !left) return;
    if (channels != 2 || !right) channels = 1;
    replaygain_analysis* a = rg->analysis;
    if (!a) {
        a = static_cast<replaygain_analysis*>(std::calloc(1, sizeof(replaygain_analysis)));
        if (!a) return;  // no analysis: the results stay 0
        rg->analysis = a;
    }
    if (a->rate != sample_rate && !set_up_rate(a, sample_rate)) return;

    float peak = a->track_peak;
    int done = 0;
    while (done < count) {
        int n = count - done < CHUNK ? count - done : CHUNK;
        channel_pair* x = a->filter.input + YULE_ORDER;
        const float* l = left + done;
        if (channels == 2) {
            const float* r = right + done;
            for (int i = 0; i < n; ++i) {
                float ml = std::fabs(l[i]), mr = std::fabs(r[i]);
                if (ml > peak) peak = ml;
                if (mr > peak) peak = mr;
                x[i] = channel_pair{l[i], r[i]};
            }
        } else {
            for (int i = 0; i < n; ++i) {
                float m = std::fabs(l[i]);
                if (m > peak) peak = m;
                x[i] = channel_pair{l[i], 0.0};
            }
        }
        filter_chunk(a, n);
        // Squares into 50 ms blocks; a block may span chunks and calls.
        int i = 0;
        while (i < n) {
            long room = a->block_samples - a->block_filled;
            int take = n - i < room ? n - i : static_cast<int>(room);
            const channel_pair* z = a->filter.butter + BUTTER_ORDER + i;
            channel_pair sum = {0.0, 0.0};
            for (int k = 0; k < take; ++k) sum += z[k] * z[k];
            a->block_sum[0] += sum[0];
            a->block_sum[1] += sum[1];
            a->block_filled += take;
            i += take;
            if (a->block_filled == a->block_samples) add_block(a, channels);
        }
        keep_memories(&a->filter, n);
        done += n;
    }
    a->track_peak = peak;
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

extern "C" {

extern "C" VIRN_EXPORT int virn_set_replaygain(virn_config* cfg, int on) {
    if (!cfg || !cfg->state) return -3;
    if (on != 0 && on != 1) return -1;
    cfg->state->replaygain.disabled = !on;
    return 0;
}

extern "C" VIRN_EXPORT int virn_get_replaygain(const virn_config* cfg) {
    return cfg && cfg->state ? !cfg->state->replaygain.disabled : 0;
}

extern "C" VIRN_EXPORT float virn_get_track_gain(const virn_config* cfg) {
    return cfg && cfg->state ? cfg->state->replaygain.track_gain_db : 0.0f;
}

extern "C" VIRN_EXPORT float virn_get_track_peak(const virn_config* cfg) {
    return cfg && cfg->state ? cfg->state->replaygain.track_peak : 0.0f;
}

extern "C" VIRN_EXPORT float virn_get_album_gain(const virn_config* cfg) {
    return cfg && cfg->state ? cfg->state->replaygain.album_gain_db : 0.0f;
}

extern "C" VIRN_EXPORT float virn_get_album_peak(const virn_config* cfg) {
    return cfg && cfg->state ? cfg->state->replaygain.album_peak : 0.0f;
}

}  // extern "C"

}  // namespace virn
