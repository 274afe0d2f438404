#include "vec/kernels.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vuv::vec {

float sum_squares(const float* x, size_t dim) {
    float acc = -0.0f;
    for (size_t j = 0; j < dim; ++j) acc = acc + x[j] * x[j];
    return acc;
}

float dot(const float* a, const float* b, size_t dim) {
    float acc = -0.0f;
    for (size_t j = 0; j < dim; ++j) acc = acc + a[j] * b[j];
    return acc;
}

namespace {

// Writes row / sqrt(sum) (or zeros) given the row's sum of squares.
inline void scale_row(const float* src, float* dst, size_t dim, float sum) {
    if (sum > 0.0f) {
        const float norm = std::sqrt(sum);
        for (size_t j = 0; j < dim; ++j) dst[j] = src[j] / norm;
    } else {
        std::memset(dst, 0, dim * sizeof(float));
    }
}

// ---- generic: eight independent per-row chains, portable code ----------------------

void sums8_generic(const float* rows, size_t dim, float* out) {
    float acc[8];
    for (int r = 0; r < 8; ++r) acc[r] = -0.0f;
    for (size_t j = 0; j < dim; ++j)
        for (int r = 0; r < 8; ++r) {
            const float x = rows[r * dim + j];
            acc[r] = acc[r] + x * x;
        }
    for (int r = 0; r < 8; ++r) out[r] = acc[r];
}

void dots8_generic(const float* rows, size_t dim, const float* q, float* out) {
    float acc[8];
    for (int r = 0; r < 8; ++r) acc[r] = -0.0f;
    for (size_t j = 0; j < dim; ++j)
        for (int r = 0; r < 8; ++r) acc[r] = acc[r] + rows[r * dim + j] * q[j];
    for (int r = 0; r < 8; ++r) out[r] = acc[r];
}

}  // namespace

void normalize_rows_generic(const float* src, float* dst, size_t rows, size_t dim) {
    size_t i = 0;
    float sums[8];
    for (; i + 8 <= rows; i += 8) {
        sums8_generic(src + i * dim, dim, sums);
        for (int r = 0; r < 8; ++r) scale_row(src + (i + r) * dim, dst + (i + r) * dim, dim, sums[r]);
    }
    for (; i < rows; ++i) scale_row(src + i * dim, dst + i * dim, dim, sum_squares(src + i * dim, dim));
}

void distance_rows_generic(const float* rows, size_t nrows, size_t dim, const float* q, float* out) {
    size_t i = 0;
    for (; i + 8 <= nrows; i += 8) {
        dots8_generic(rows + i * dim, dim, q, out + i);
        for (int r = 0; r < 8; ++r) out[i + r] = 1.0f - out[i + r];
    }
    for (; i < nrows; ++i) out[i] = 1.0f - dot(rows + i * dim, q, dim);
}

namespace {

// ---- AVX2: tiles of 8 rows x 8 columns transposed in registers ---------------------

// Loads columns [j, j+8) of the 8 rows at p (row stride dim) and transposes them so that
// c[t] holds column j+t, lane r = row r. Rows 0-3 fill the low halves and rows 4-7 the
// high halves straight from memory, so only the in-lane 4x4 transposes remain.
__attribute__((target("avx2"))) inline void load_tile8(const float* p, size_t dim, __m256 c[8]) {
    __m256 a[8];
    for (int r = 0; r < 4; ++r) {
        const float* lo = p + r * dim;
        const float* hi = p + (r + 4) * dim;
        a[r] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
        a[r + 4] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo + 4)), _mm_loadu_ps(hi + 4), 1);
    }
    for (int h = 0; h < 2; ++h) {
        __m256* x = a + 4 * h;
        const __m256 t0 = _mm256_unpacklo_ps(x[0], x[1]);
        const __m256 t1 = _mm256_unpackhi_ps(x[0], x[1]);
        const __m256 t2 = _mm256_unpacklo_ps(x[2], x[3]);
        const __m256 t3 = _mm256_unpackhi_ps(x[2], x[3]);
        c[4 * h + 0] = _mm256_shuffle_ps(t0, t2, 0x44);
        c[4 * h + 1] = _mm256_shuffle_ps(t0, t2, 0xEE);
        c[4 * h + 2] = _mm256_shuffle_ps(t1, t3, 0x44);
        c[4 * h + 3] = _mm256_shuffle_ps(t1, t3, 0xEE);
    }
}

// Column j of 8 rows, for the columns past the last full tile.
__attribute__((target("avx2"))) inline __m256 load_column8(const float* p, size_t dim, size_t j) {
    return _mm256_set_ps(p[7 * dim + j], p[6 * dim + j], p[5 * dim + j], p[4 * dim + j],
                         p[3 * dim + j], p[2 * dim + j], p[1 * dim + j], p[0 * dim + j]);
}

// Dot products of NB blocks of 8 rows with q. Interleaving blocks would hide more of the
// add latency, but the scan is bound by memory, not arithmetic, and every extra block is
// eight more streams for the memory system: one block (NB = 1) measured fastest. The tile
// walk hops between rows, which the hardware prefetchers follow poorly, so the kernel
// prefetches the next group of rows (contiguous in memory) a few lines per column step.
// Prefetches never fault, so running past the end of the rows is harmless.
template <int NB>
__attribute__((target("avx2"))) inline void dots_avx2(const float* rows, size_t dim, const float* q, float* out) {
    __m256 acc[NB];
    for (int b = 0; b < NB; ++b) acc[b] = _mm256_set1_ps(-0.0f);
    // An address, not a pointer into the array: the next group may lie past its end.
    const uintptr_t next = reinterpret_cast<uintptr_t>(rows) + (uintptr_t)NB * 8 * dim * sizeof(float);
    const size_t lines = ((size_t)NB * 8 * dim * sizeof(float) + 63) / 64;
    const size_t steps = dim / 8 == 0 ? 1 : dim / 8;
    const size_t per_step = (lines + steps - 1) / steps;
    size_t line = 0;
    size_t j = 0;
    for (; j + 8 <= dim; j += 8) {
        for (size_t p = 0; p < per_step && line < lines; ++p, ++line) _mm_prefetch(reinterpret_cast<const char*>(next + line * 64), _MM_HINT_T0);
        for (int b = 0; b < NB; ++b) {
            __m256 c[8];
            load_tile8(rows + (size_t)b * 8 * dim + j, dim, c);
            for (int t = 0; t < 8; ++t)
                acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(c[t], _mm256_broadcast_ss(q + j + t)));
        }
    }
    for (; line < lines; ++line) _mm_prefetch(reinterpret_cast<const char*>(next + line * 64), _MM_HINT_T0);
    for (; j < dim; ++j)
        for (int b = 0; b < NB; ++b)
            acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(load_column8(rows + (size_t)b * 8 * dim, dim, j),
                                                         _mm256_broadcast_ss(q + j)));
    const __m256 one = _mm256_set1_ps(1.0f);
    for (int b = 0; b < NB; ++b) _mm256_storeu_ps(out + 8 * b, _mm256_sub_ps(one, acc[b]));
}

__attribute__((target("avx2"))) void sums8_avx2(const float* rows, size_t dim, float* out) {
    __m256 acc = _mm256_set1_ps(-0.0f);
    size_t j = 0;
    for (; j + 8 <= dim; j += 8) {
        __m256 c[8];
        load_tile8(rows + j, dim, c);
        for (int t = 0; t < 8; ++t) acc = _mm256_add_ps(acc, _mm256_mul_ps(c[t], c[t]));
    }
    for (; j < dim; ++j) {
        const __m256 c = load_column8(rows, dim, j);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(c, c));
    }
    _mm256_storeu_ps(out, acc);
}

__attribute__((target("avx2"))) void scale_row_avx2(const float* src, float* dst, size_t dim, float sum) {
    if (!(sum > 0.0f)) {
        std::memset(dst, 0, dim * sizeof(float));
        return;
    }
    const float norm = std::sqrt(sum);
    const __m256 n = _mm256_set1_ps(norm);
    size_t j = 0;
    for (; j + 8 <= dim; j += 8) _mm256_storeu_ps(dst + j, _mm256_div_ps(_mm256_loadu_ps(src + j), n));
    for (; j < dim; ++j) dst[j] = src[j] / norm;
}

__attribute__((target("avx2"))) void normalize_rows_avx2(const float* src, float* dst, size_t rows, size_t dim) {
    size_t i = 0;
    float sums[8];
    for (; i + 8 <= rows; i += 8) {
        sums8_avx2(src + i * dim, dim, sums);
        for (int r = 0; r < 8; ++r) scale_row_avx2(src + (i + r) * dim, dst + (i + r) * dim, dim, sums[r]);
    }
    for (; i < rows; ++i) scale_row_avx2(src + i * dim, dst + i * dim, dim, sum_squares(src + i * dim, dim));
}

__attribute__((target("avx2"))) void distance_rows_avx2(const float* rows, size_t nrows, size_t dim,
                                                         const float* q, float* out) {
    size_t i = 0;
    for (; i + 8 <= nrows; i += 8) dots_avx2<1>(rows + i * dim, dim, q, out + i);
    for (; i < nrows; ++i) out[i] = 1.0f - dot(rows + i * dim, q, dim);
}

// ---- dispatch ----------------------------------------------------------------------

using NormalizeFn = void (*)(const float*, float*, size_t, size_t);
using DistanceFn = void (*)(const float*, size_t, size_t, const float*, float*);

struct Kernels {
    NormalizeFn normalize;
    DistanceFn distance;
    const char* name;
};

Kernels pick_kernels() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return {normalize_rows_avx2, distance_rows_avx2, "avx2"};
    return {normalize_rows_generic, distance_rows_generic, "generic"};
}

const Kernels& kernels() {
    static const Kernels k = pick_kernels();
    return k;
}

}  // namespace

void normalize_into(const float* src, float* dst, size_t dim) { scale_row(src, dst, dim, sum_squares(src, dim)); }

void normalize_rows(const float* src, float* dst, size_t rows, size_t dim) {
    kernels().normalize(src, dst, rows, dim);
}

void distance_rows(const float* rows, size_t nrows, size_t dim, const float* q, float* out) {
    kernels().distance(rows, nrows, dim, q, out);
}

const char* kernel_name() { return kernels().name; }

}  // namespace vuv::vec
