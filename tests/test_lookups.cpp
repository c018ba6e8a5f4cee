// SPDX-License-Identifier: BSD-2-Clause
// MPEG table lookups: frame length, nearest bitrate, rate rounding, indices.
#include <gtest/gtest.h>

#include <climits>

#include "bitstream/tables.h"
#include "virn.h"

using namespace virn;

namespace {

// Checks the MPEG lookup functions against literal expected values and then checks the tables they
// draw on against each other. Most tests walk a small array of cases that mixes ordinary inputs
// with the edges: ties, zero, negatives, values past either end of a table. The tests keep no
// state between them, so they can run in any order. Where a table is searched by value, the round
// trip from entry to index and back is checked as well.
TEST(Lookups, FrameBitBudget) {
    struct budget_case {
        const char* name;
        int version_flag;
        int bitrate_index;
        int cbr_kbps;  // read only for free format (index 0)
        int rate;
        int padding_bit;
        // Counts the 4 header bytes too: 36 is 4 + 32 for MPEG-1 stereo, 13 is 4 + 9 for MPEG-2
        // mono, and a CRC adds 2 more, giving 38.
        int side_info_bytes;
        int granules;
        // Whole bytes times 8, with the division rounded down first: 144 * 128000 / 44100 gives
        // 417 bytes, so 3336 bits, and padding adds one byte.
        int bits_per_frame;
        // What is left for each granule after the side information: (3336 - 36 * 8) / 2 = 1524.
        int mean_bits;
    };
    const budget_case cases[] = {
        {"128 kbit/s MPEG-1 44100", 1, 9, 0, 44100, 0, 36, 2, 3336, 1524},
        {"the same padded", 1, 9, 0, 44100, 1, 36, 2, 3344, 1528},
        {"64 kbit/s MPEG-2 22050 mono", 0, 8, 0, 22050, 0, 13, 1, 1664, 1560},
        {"8 kbit/s MPEG-2.5 8000", 0, 1, 0, 8000, 0, 13, 1, 576, 472},
        {"free format 640 kbit/s 48000", 1, 0, 640, 48000, 0, 36, 2, 15360, 7536},
        {"320 kbit/s 32000 with CRC", 1, 14, 0, 32000, 1, 38, 2, 11528, 5612},
    };
    for (const budget_case& t : cases) {
        SCOPED_TRACE(t.name);
        frame_size_inputs f{};
        f.version_flag = t.version_flag;
        f.free_kbps = t.cbr_kbps;
        f.output_rate = t.rate;
        f.bitrate_index = t.bitrate_index;
        f.padding_bit = t.padding_bit;
        f.side_info_bytes = t.side_info_bytes;
        f.granules_per_frame = t.granules;
        int bits = 0, mean = 0;
        frame_bit_budget(f, &bits, &mean);
        EXPECT_EQ(bits, t.bits_per_frame);
        EXPECT_EQ(mean, t.mean_bits);
    }
}

TEST(Lookups, ClosestBitrate) {
    struct closest_case {
        int kbps;
        int version_flag;
        // A tie between two entries goes to the lower one: 36 lies 4 from both 32 and 40 and gives
        // 32.
        int expected;
    };
    // The search starts from 0, so a request nearer to 0 than to the lowest
    // entry (or tied) gives 0.
    const closest_case cases[] = {
        {16, 1, 0},      {17, 1, 32},       {5, 0, 8},         {36, 1, 32},   {300, 1, 320},
        {500, 0, 160},   {44, 1, 40},       {128, 1, 128},     {129, 1, 128}, {150, 1, 160},
        {1, 1, 0},       {4, 0, 0},         {12, 0, 8},        {0, 1, 0},     {-5, 1, 0},
        {INT_MIN, 1, 0}, {INT_MAX, 1, 320}, {INT_MAX, 0, 160},
    };
    for (const closest_case& t : cases)
        EXPECT_EQ(closest_bitrate(t.kbps, t.version_flag), t.expected)
            << t.kbps << " version " << t.version_flag;
}

TEST(Lookups, RoundUpSamplerate) {
    // Each pair is a request and the lowest supported rate not below it. Requests above 48000 have
    // no such rate and give 48000; zero and negative ones give 8000.
    const int cases[][2] = {
        {44100, 44100}, {44101, 48000}, {96000, 48000}, {1, 8000},
        {0, 8000},      {-1, 8000},     {8000, 8000},   {8001, 11025},
        {11025, 11025}, {11026, 12000}, {12001, 16000}, {16001, 22050},
        {22051, 24000}, {24001, 32000}, {32001, 44100}, {42777, 44100},
    };
    for (const auto& t : cases) EXPECT_EQ(round_up_samplerate(t[0]), t[1]) << t[0];
}

TEST(Lookups, BitrateIndex) {
    const int cases[][3] = {
        // kbps, version flag, index
        {144, 1, -1}, {144, 0, 13}, {0, 1, 0},  {0, 0, 0},   {32, 1, 1},  {320, 1, 14},
        {160, 0, 14}, {8, 0, 1},    {8, 1, -1}, {-1, 1, -1}, {-1, 0, -1}, {640, 1, -1},
    };
    // The tables hold -1 at index 15, yet a request for -1 must give "not found" and not 15, so
    // the search has to stop at index 14.
    for (const auto& t : cases)
        EXPECT_EQ(lookup_bitrate_index(t[0], t[1]), t[2]) << t[0] << " version " << t[1];
    // Every table entry maps back to its own index.
    for (int v = 0; v <= 1; ++v)
        for (int i = 0; i <= 14; ++i) EXPECT_EQ(lookup_bitrate_index(bitrate_table[v][i], v), i);
}

TEST(Lookups, SamplerateIndex) {
    const int cases[][3] = {
        // rate, index, version flag
        {44100, 0, 1}, {48000, 1, 1},   {32000, 2, 1},  {22050, 0, 0}, {24000, 1, 0},
        {16000, 2, 0}, {11025, 0, 0},   {12000, 1, 0},  {8000, 2, 0},  {44000, -1, 0},
        {0, -1, 0},    {-44100, -1, 0}, {96000, -1, 0},
    };
    for (const auto& t : cases) {
        // 7 is no valid version flag, so a lookup that leaves the output unwritten fails. An
        // unsupported rate must still set it to 0.
        int version = 7;
        EXPECT_EQ(lookup_samplerate_index(t[0], &version), t[1]) << t[0];
        EXPECT_EQ(version, t[2]) << t[0];
    }
}

TEST(Lookups, TablesAgreeWithEachOther) {
    // The MPEG-2.5 row repeats the MPEG-2 one; entry 0 is free format and
    // entry 15 forbidden.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bitrate_table[2][i], bitrate_table[0][i]);
    for (int v = 0; v <= 2; ++v) {
        EXPECT_EQ(bitrate_table[v][0], 0);
        EXPECT_EQ(bitrate_table[v][15], -1);
    }
    // Each rate's index points back at it.
    for (int v = 0; v <= 1; ++v)
        for (int i = 0; i < 3; ++i) {
            int version = -1;
            EXPECT_EQ(lookup_samplerate_index(samplerate_table[v][i], &version), i);
            EXPECT_EQ(version, v);
        }
    // MPEG-2.5 records 6 and 7 equal the 16000 Hz record; 8000 Hz ends in
    // two-line bands.
    EXPECT_EQ(memcmp(&sfb_table[6], &sfb_table[2], sizeof(sfb_bounds)), 0);
    EXPECT_EQ(memcmp(&sfb_table[7], &sfb_table[2], sizeof(sfb_bounds)), 0);
    // 23 bounds enclose 22 bands; the last bound, 576, is the number of lines in a granule.
    const int long_8000[23] = {0,   12,  24,  36,  48,  60,  72,  88,  108, 132, 160, 192,
                               232, 280, 336, 400, 476, 566, 568, 570, 572, 574, 576};
    // Bounds within one short window, 192 lines, a third of the granule's 576.
    const int short_8000[14] = {0, 8, 16, 24, 36, 52, 72, 96, 124, 160, 162, 164, 166, 192};
    for (int i = 0; i < 23; ++i) EXPECT_EQ(sfb_table[8].l[i], long_8000[i]) << i;
    for (int i = 0; i < 14; ++i) EXPECT_EQ(sfb_table[8].s[i], short_8000[i]) << i;
    // The two arrays are read as pairs under one index: index 4 gives lengths 3 and 0, index 15
    // gives 4 and 3.
    const uint8_t slen1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
    const uint8_t slen2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};
    EXPECT_EQ(memcmp(slen1_table, slen1, 16), 0);
    EXPECT_EQ(memcmp(slen2_table, slen2, 16), 0);
}

}  // namespace

// The public bitrate query answers the header's table and refuses the rest.
TEST(Lookups, PublicBitrateQuery) {
    EXPECT_EQ(virn_bitrate_kbps(1, 1), 32);
    EXPECT_EQ(virn_bitrate_kbps(1, 14), 320);
    EXPECT_EQ(virn_bitrate_kbps(0, 1), 8);
    EXPECT_EQ(virn_bitrate_kbps(0, 14), 160);
    // Index 0 is refused as well, although the table holds 0 there: free format has no bitrate to
    // report.
    for (int bad_index : {0, 15, -1, 99}) EXPECT_EQ(virn_bitrate_kbps(1, bad_index), -1);
    // The internal table has a row 2 for MPEG-2.5, but the public query takes only the flags 0 and
    // 1.
    EXPECT_EQ(virn_bitrate_kbps(2, 5), -1);
    EXPECT_EQ(virn_bitrate_kbps(-1, 5), -1);
}
