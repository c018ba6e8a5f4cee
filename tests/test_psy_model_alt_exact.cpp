// SPDX-License-Identifier: BSD-2-Clause
// Steps of the alternative model that take shortcuts give the values of
// their plain definitions: the long masking sums, with their level steps and
// plainly added tails, the doubles of the general masking addition taken
// entry by entry (over spectra that fall, rise, jump, peak, hold zeros or
// spread at random); the tonality step by products that of the quotients
// as written (at random, and on either side of every rounding step); at
// several rates. (The model's own tests hold the quotients to a slow
// restatement of the thresholds.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "state.h"
#include "virn.h"

using namespace virn;

namespace {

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

// A record resolved for the standard preset at this rate, its model set up.
virn_config* standard_at(int rate) {
    virn_config* cfg = virn_create();
    if (!cfg) return nullptr;
    virn_set_input_rate(cfg, rate);
    virn_set_channel_count(cfg, 2);
    virn_set_preset(cfg, 1001);  // standard
    if (virn_resolve_params(cfg) < 0) {
        virn_destroy(cfg);
        return nullptr;
    }
    psy_model_init(psy_context_of(cfg));
    return cfg;
}

const int rates[] = {44100, 48000, 32000, 22050, 11025, 8000};

}  // namespace

TEST(TonalityStep, EqualsTheQuotientsRounded) {
    const unsigned seed = 20270105;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> level(-80, 80), share(0, 1);
    for (int rate : rates) {
        SCOPED_TRACE("rate " + std::to_string(rate) + " seed " + std::to_string(seed));
        virn_config* cfg = standard_at(rate);
        ASSERT_NE(cfg, nullptr);
        const psy_state& p = cfg->state->psy;
        const int n = p.long_partition_count;
        double eb[64] = {}, peak[64] = {};
        auto check = [&](int band) {
            ASSERT_EQ(psy_tonality_step(p, eb, peak, band),
                      psy_tonality_step_by_quotients(p, eb, peak, band))
                << "partition " << band << ", largest " << peak[band];
        };
        // Random energies, each partition's peak between its mean and its sum;
        // then silence and single partitions.
        for (int round = 0; round < 200; ++round) {
            const double base = level(rng) * 3;
            for (int k = 0; k < n; ++k) {
                eb[k] = std::pow(10.0, (base + level(rng)) / 10);
                const double mean = eb[k] / p.partition_lines[k];
                peak[k] = mean + share(rng) * (eb[k] - mean);
            }
            for (int band = 0; band < n; ++band) check(band);
        }
        for (int k = 0; k < n; ++k) eb[k] = peak[k] = 0;
        for (int band = 0; band < n; ++band) check(band);
        for (int at = 0; at < n; ++at) {
            for (int k = 0; k < n; ++k) eb[k] = peak[k] = k == at ? 1e5 : 0;
            for (int band = std::max(at - 1, 0); band <= std::min(at + 1, n - 1); ++band) check(band);
        }
        // The largest energy at and a few units of the last place around each
        // rounding step of every partition with two lines or more around it.
        for (int band = 0; band < n; ++band) {
            const int lo = std::max(band - 1, 0), hi = std::min(band + 1, n - 1);
            int lines = 0;
            for (int k = lo; k <= hi; ++k) lines += p.partition_lines[k];
            if (lines < 2) continue;
            double a = 0;
            for (int k = lo; k <= hi; ++k) {
                eb[k] = std::pow(10.0, level(rng) / 10);
                peak[k] = 0;
                a += eb[k] / p.partition_lines[k];
            }
            a /= hi - lo + 1;
            for (int step = 0; step < 20; ++step) {
                const double at = a * (1 + (step + 0.5) * (lines - 1) / 20.0);
                double m = at;
                for (int u = 0; u < 4; ++u) m = std::nextafter(m, 0.0);
                for (int u = 0; u < 9; ++u, m = std::nextafter(m, 1e300)) {
                    peak[band] = m;
                    check(band);
                }
            }
            for (int k = lo; k <= hi; ++k) eb[k] = peak[k] = 0;
        }
        virn_destroy(cfg);
    }
}

TEST(LongMaskingSums, EqualTheGeneralAdditionEntryByEntry) {
    const unsigned seed = 20270104;
    for (int rate : rates) {
        SCOPED_TRACE("rate " + std::to_string(rate) + " seed " + std::to_string(seed));
        virn_config* cfg = standard_at(rate);
        ASSERT_NE(cfg, nullptr);
        const psy_state& p = cfg->state->psy;
        const double* ath = cfg->state->ath->ath_partition;
        ASSERT_NE(p.spreading_long_levels_plain, 0);
        int compared = 0;
        for (const spectrum& eb2 : spectra(p.long_partition_count, seed)) {
            double fast[64] = {}, general[64] = {};
            psy_long_masking_sums(p, eb2.data(), ath, fast);
            general_sums(p, eb2.data(), ath, general);
            for (int b = 0; b < p.long_partitions_used; ++b, ++compared)
                ASSERT_EQ(fast[b], general[b])
                    << "partition " << b << ": " << fast[b] << " against " << general[b];
        }
        EXPECT_GT(compared, 10000);
        virn_destroy(cfg);
    }
}
