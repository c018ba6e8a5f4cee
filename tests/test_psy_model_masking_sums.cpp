// SPDX-License-Identifier: BSD-2-Clause
// The alternative model's long masking sums, with their level steps and
// their plainly added tails, give the doubles of the general masking
// addition taken entry by entry, over spectra that fall, rise, jump, peak,
// hold zeros or spread at random, at several rates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "state.h"
#include "virn.h"

using namespace virn;

namespace {

uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The sums by psy_masking_add alone.
void general_sums(const psy_state& p, const double eb2[], const double ath[], double ecb[]) {
    for (int b = 0; b < p.long_partitions_used; ++b) {
        const int lo = p.spreading_long_range[b][0];
        const double* row = p.spreading_long + p.spreading_long_start[b];
        double e = 0;
        for (int k = lo; k <= p.spreading_long_range[b][1]; ++k)
            e = psy_masking_add(e, row[k - lo] * eb2[k], k, b, ath);
        ecb[b] = e;
    }
}

// Energies of `count` partitions in dB (below -400: 0).
using spectrum = std::vector<double>;

spectrum to_energies(const std::vector<double>& db) {
    spectrum e(64, 0.0);
    for (size_t k = 0; k < db.size(); ++k) e[k] = db[k] < -400 ? 0.0 : std::pow(10.0, db[k] / 10);
    return e;
}

std::vector<spectrum> spectra(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-3, 3), level(-60, 60), base(-150, 150);
    std::vector<spectrum> out;
    std::vector<double> db(count);
    // Falling and rising by 0.5 to 8 dB per partition, at several levels.
    for (double slope : {0.5, 2.0, 4.0, 8.0})
        for (double top : {-120.0, 0.0, 60.0, 140.0})
            for (int sign : {1, -1}) {
                for (int k = 0; k < count; ++k)
                    db[k] = top - sign * slope * (sign > 0 ? k : count - 1 - k) + jitter(rng);
                out.push_back(to_energies(db));
            }
    // A falling spectrum with one partition above raised to r times the
    // energy of a partition some way below it: around the factor the plain
    // tails allow for the partitions above.
    for (double ratio : {10.0, 29.0, 30.0, 31.0, 100.0, 1e4})
        for (int at = 4; at < count; at += 5) {
            for (int k = 0; k < count; ++k) db[k] = 40 - 3.0 * k;
            for (int below = 1; below <= 4 && at - below >= 0; ++below) {
                std::vector<double> d = db;
                d[at] = d[at - below] + 10 * std::log10(ratio);
                out.push_back(to_energies(d));
            }
        }
    // A single line of energy at each partition, over silence and over a
    // floor 90 dB down; zeros sprinkled into a falling spectrum.
    for (int at = 0; at < count; ++at) {
        for (int k = 0; k < count; ++k) db[k] = k == at ? 50 : -1000;
        out.push_back(to_energies(db));
        for (int k = 0; k < count; ++k) db[k] = k == at ? 50 : -40;
        out.push_back(to_energies(db));
    }
    for (int n = 0; n < 20; ++n) {
        for (int k = 0; k < count; ++k) db[k] = rng() % 4 == 0 ? -1000 : 30 - 2.0 * k + jitter(rng);
        out.push_back(to_energies(db));
    }
    // Random levels around random magnitudes.
    for (int n = 0; n < 300; ++n) {
        const double b = base(rng);
        for (int k = 0; k < count; ++k) db[k] = b + level(rng);
        out.push_back(to_energies(db));
    }
    return out;
}

}  // namespace

TEST(LongMaskingSums, EqualTheGeneralAdditionEntryByEntry) {
    const unsigned seed = 20270104;
    for (int rate : {44100, 48000, 32000, 22050, 11025, 8000}) {
        SCOPED_TRACE("rate " + std::to_string(rate) + " seed " + std::to_string(seed));
        virn_config* cfg = virn_create();
        ASSERT_NE(cfg, nullptr);
        virn_set_input_rate(cfg, rate);
        virn_set_channel_count(cfg, 2);
        ASSERT_EQ(virn_set_preset(cfg, 1001), 1001);  // standard
        ASSERT_GE(virn_resolve_params(cfg), 0);
        psy_model_init(psy_context_of(cfg));
        const psy_state& p = cfg->state->psy;
        const double* ath = cfg->state->ath->ath_partition;
        ASSERT_NE(p.spreading_long_levels_plain, 0);
        int compared = 0;
        for (const spectrum& eb2 : spectra(p.long_partition_count, seed)) {
            double fast[64] = {}, general[64] = {};
            psy_long_masking_sums(p, eb2.data(), ath, fast);
            general_sums(p, eb2.data(), ath, general);
            for (int b = 0; b < p.long_partitions_used; ++b, ++compared)
                ASSERT_EQ(bits(fast[b]), bits(general[b]))
                    << "partition " << b << ": " << fast[b] << " against " << general[b];
        }
        EXPECT_GT(compared, 10000);
        virn_destroy(cfg);
    }
}
