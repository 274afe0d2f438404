// Float32 kernels of the vector index.
//
// Every sum runs one element at a time in index order into a float32 accumulator that
// starts at -0.0: acc = acc + x[j] * y[j], a rounded multiply then a rounded add, never a
// fused multiply-add and never a reassociated (pairwise or lane-split) sum. That makes
// every score reproducible bit for bit on any machine and any code path.
//
// The order is fixed per row, not across rows, so the fast paths score several rows at
// once, one row per vector lane: they load a tile of rows, transpose it in registers and
// then multiply and add lane-wise in dimension order. Each lane performs exactly the
// scalar sequence above, so the scalar, generic and AVX2 paths agree to the bit.
#pragma once

#include <cstddef>

namespace vuv::vec {

// Sequential float32 sum of x[j] * x[j].
float sum_squares(const float* x, size_t dim);

// Sequential float32 sum of a[j] * b[j].
float dot(const float* a, const float* b, size_t dim);

// dst = src / sqrtf(sum_squares(src)) element by element (a true division), or all zeros
// when the sum is not greater than zero (zero or NaN). src and dst may be the same.
void normalize_into(const float* src, float* dst, size_t dim);

// normalize_into for `rows` consecutive rows of `dim` floats (src and dst row-major,
// not overlapping unless identical).
void normalize_rows(const float* src, float* dst, size_t rows, size_t dim);

// out[i] = 1 - dot(rows + i * dim, q, dim) for i in [0, nrows).
void distance_rows(const float* rows, size_t nrows, size_t dim, const float* q, float* out);

// The portable kernels, whatever the CPU offers (the dispatch above picks them only on
// CPUs without AVX2); exposed so tests can hold every path to the same bits.
void normalize_rows_generic(const float* src, float* dst, size_t rows, size_t dim);
void distance_rows_generic(const float* rows, size_t nrows, size_t dim, const float* q, float* out);

// Which kernel family serves this process: "avx2" or "generic".
const char* kernel_name();

}  // namespace vuv::vec
