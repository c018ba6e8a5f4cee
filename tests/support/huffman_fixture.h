// A bare state for unit tests of the bit count: MPEG-1 44.1 kHz bands and
// the Huffman set-up, nothing else resolved.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "bitstream/tables.h"
#include "quantize/huffman.h"
#include "state.h"

struct huffman_fixture : ::testing::Test {
    std::unique_ptr<virn_state> state{new virn_state()};
    virn_state* s = state.get();

    void SetUp() override {
        s->sfb = virn::sfb_table[3];
        s->is_mpeg1 = 1;
        virn::init_huffman_coding(s);
    }
};
