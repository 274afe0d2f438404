// The element-wise and row-wise float32 steps of the forward pass (the matrix products are
// in gemm.hpp).
//
// Numeric contract: every function here gives the same bits on every processor. Element-
// wise work is per lane, so the vector width does not matter; every sum over a row is
// taken as 16 interleaved partial sums (element j goes to partial j mod 16, in order),
// then the partials are added pairwise (0+8, 1+9, …, then 0+4, …) down to one. Each
// function is compiled for AVX-512, AVX2 and baseline x86-64 and picked at run time; the
// three give identical results because they run the same operations in the same order.
#pragma once

#include <cstddef>

namespace vuv::embed {

// Error-function GELU, evaluated in float32: x · ((erf(x · 0.70710677) + 1) · 0.5).
float gelu(float x);
void gelu_inplace(float* p, size_t n);

// row = LayerNorm(row + residual) for each of n rows of h values, one pass over each row
// for the sum and the sum of squares (biased variance).
void add_layer_norm(float* rows, const float* residual, size_t n, size_t h, const float* weight, const float* bias,
                    float eps);

// The numerators of one row of masked softmax: row[j] = exp(row[j]·scale + mask[j] − max),
// with max the row's largest scaled, masked value; returns their sum. A masked entry
// (mask = lowest float) gives exactly 0.
float softmax_numerators(float* row, size_t n, float scale, const float* mask);

}  // namespace vuv::embed
