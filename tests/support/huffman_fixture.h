// SPDX-License-Identifier: BSD-2-Clause
// The bit count's records for its unit tests: MPEG-1 44.1 kHz bands and the
// Huffman set-up, nothing else resolved.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "bitstream/tables.h"
#include "huffman_stage.h"

struct huffman_fixture : ::testing::Test {
    std::unique_ptr<huffman_stage> state{new huffman_stage()};
    huffman_stage* s = state.get();

    void SetUp() override {
        s->sfb = virn::sfb_table[3];
        s->is_mpeg1 = 1;
        virn::init_huffman_coding(&s->huffman, s->sfb);
    }
};
