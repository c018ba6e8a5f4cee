// SPDX-License-Identifier: BSD-2-Clause
// The records the bit count reads, for its unit tests: the coder, the bands,
// the quantizer and the choices parameter resolution makes, under the names
// the encoder state gives them.
#pragma once

#include "cpu.h"
#include "quantize/huffman.h"

struct huffman_stage {
    virn::huffman_state huffman{};
    virn::sfb_bounds sfb{};
    virn::quantizer_tables quant{};
    int is_mpeg1 = 0;
    int quantize_xr34 = 0;
    int noise_shaping_amp = 0;
    int cpu_features = 0;

    virn::huffman_context context() const {
        const virn::quantizer_choice quantizer{&quant, quantize_xr34,
                                               (cpu_features & virn::CPU_AVX2) != 0};
        return virn::huffman_context{&huffman, &sfb, quantizer, is_mpeg1, noise_shaping_amp};
    }
};
