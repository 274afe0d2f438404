/*
 * Implements the scalar sums and the 16-lane block kernels in three families: plain loops, AVX2
 * and AVX-512. Every lane accumulates acc + x * y from -0.0 in index order, so the families give
 * the same bits. A table of function pointers per family is chosen lazily by kernels(): the widest
 * family the CPU reports, unless a test stored its own choice first. The public entry points at
 * the end handle the zero-size cases and then forward to that table. A block is dimension-major,
 * so one vector load reads one dimension of all 16 lanes.
 */
#include "vec/kernels.hpp"

#include <immintrin.h>

// GCC 12's AVX-512 headers trip this warning in their own helpers (_mm512_undefined_ps).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace vuv::vec {

float sum_squares(const float* x, size_t dim) {
    // -0.0 is the exact additive identity, so the first add returns x[0] * x[0] unchanged, even a
    // -0.0 product. Every block kernel starts its lanes the same way so the bits agree.
    float acc = -0.0f;
    for (size_t j = 0; j < dim; ++j) acc = acc + x[j] * x[j];
    return acc;
}

float dot(const float* a, const float* b, size_t dim) {
    float acc = -0.0f;
    for (size_t j = 0; j < dim; ++j) acc = acc + a[j] * b[j];
    return acc;
}

void normalize_into(const float* src, float* dst, size_t dim) {
    const float sum = sum_squares(src, dim);
    // A NaN sum compares false here just like a zero sum, so both give an all-zero vector.
    if (sum > 0.0f) {
        const float norm = std::sqrt(sum);
        // A true division per element rather than a multiply by 1 / norm, matching the division
        // each block kernel does per lane.
        for (size_t j = 0; j < dim; ++j) dst[j] = src[j] / norm;
    } else {
        std::fill(dst, dst + dim, 0.0f);  // dst may be null when dim is 0: no memset
    }
}

namespace {

// The vector code hardcodes this width: AVX2 splits a block into halves at offset 8 and AVX-512
// holds a whole dimension row in one 16-float register.
constexpr size_t L = BLOCK_SLOTS;

// ---- generic: plain loops over the lanes (the compiler may run them in SSE lanes, which
// keeps every lane's order) ------------------------------------------------------------

void distance_blocks_generic(const float* blocks, size_t nblocks, size_t dim, const float* q, float* out) {
    for (size_t b = 0; b < nblocks; ++b) {
        // Block b starts b * L * dim floats in; with dim 3, block 1 starts at float 48.
        const float* p = blocks + b * L * dim;
        float acc[L];
        for (size_t l = 0; l < L; ++l) acc[l] = -0.0f;
        for (size_t j = 0; j < dim; ++j) {
            const float qj = q[j];
            // The lane loop sits inside the dimension loop, so each lane still adds its products
            // in index order and vectorising across lanes cannot change its bits.
            for (size_t l = 0; l < L; ++l) acc[l] = acc[l] + p[j * L + l] * qj;
        }
        // For unit vectors the dot lies in [-1, 1], so the distance lies in [0, 2].
        for (size_t l = 0; l < L; ++l) out[b * L + l] = 1.0f - acc[l];
    }
}

void normalize_blocks_generic(float* blocks, size_t nblocks, size_t dim) {
    for (size_t b = 0; b < nblocks; ++b) {
        float* p = blocks + b * L * dim;
        float sum[L];
        for (size_t l = 0; l < L; ++l) sum[l] = -0.0f;
        for (size_t j = 0; j < dim; ++j)
            for (size_t l = 0; l < L; ++l) sum[l] = sum[l] + p[j * L + l] * p[j * L + l];
        float norm[L];
        bool live[L];
        for (size_t l = 0; l < L; ++l) {
            // A NaN sum fails the test like a zero one; norm 1 keeps sqrt away from such a lane,
            // which is then written as +0.0.
            live[l] = sum[l] > 0.0f;
            norm[l] = live[l] ? std::sqrt(sum[l]) : 1.0f;
        }
        for (size_t j = 0; j < dim; ++j)
            for (size_t l = 0; l < L; ++l) p[j * L + l] = live[l] ? p[j * L + l] / norm[l] : 0.0f;
    }
}

void rows_to_block_generic(const float* rows, size_t nrows, size_t dim, float* block) {
    for (size_t l = 0; l < nrows; ++l) {
        const float* row = rows + l * dim;
        // Row l, element j lands at j * L + l; row 2, element 5 goes to index 82.
        for (size_t j = 0; j < dim; ++j) block[j * L + l] = row[j];
    }
}

void block_to_rows_generic(const float* block, size_t nrows, size_t dim, float* rows) {
    for (size_t l = 0; l < nrows; ++l) {
        float* row = rows + l * dim;
        for (size_t j = 0; j < dim; ++j) row[j] = block[j * L + l];
    }
}

// ---- AVX2: a block is two 8-lane halves, each its own accumulator ------------------

__attribute__((target("avx2"))) void distance_blocks_avx2(const float* blocks, size_t nblocks, size_t dim,
                                                          const float* q, float* out) {
    const __m256 one = _mm256_set1_ps(1.0f);
    for (size_t b = 0; b < nblocks; ++b) {
        const float* p = blocks + b * L * dim;
        // lo accumulates lanes 0 to 7 and hi lanes 8 to 15, each lane its own sequential sum.
        __m256 lo = _mm256_set1_ps(-0.0f), hi = lo;
        for (size_t j = 0; j < dim; ++j) {
            const __m256 qj = _mm256_broadcast_ss(q + j);
            // The aligned loads rely on each 64-byte dimension row being 64-byte aligned; the +8
            // half starts 32 bytes in, which still meets the 32-byte rule.
            lo = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_load_ps(p + j * L), qj));
            hi = _mm256_add_ps(hi, _mm256_mul_ps(_mm256_load_ps(p + j * L + 8), qj));
        }
        // Unaligned stores, since out carries no alignment requirement.
        _mm256_storeu_ps(out + b * L, _mm256_sub_ps(one, lo));
        _mm256_storeu_ps(out + b * L + 8, _mm256_sub_ps(one, hi));
    }
}

__attribute__((target("avx2"))) void normalize_blocks_avx2(float* blocks, size_t nblocks, size_t dim) {
    const __m256 zero = _mm256_setzero_ps();
    for (size_t b = 0; b < nblocks; ++b) {
        float* p = blocks + b * L * dim;
        __m256 s[2] = {_mm256_set1_ps(-0.0f), _mm256_set1_ps(-0.0f)};
        for (size_t j = 0; j < dim; ++j)
            for (int h = 0; h < 2; ++h) {
                const __m256 x = _mm256_load_ps(p + j * L + 8 * h);
                s[h] = _mm256_add_ps(s[h], _mm256_mul_ps(x, x));
            }
        __m256 norm[2], live[2];
        for (int h = 0; h < 2; ++h) {
            // The ordered compare is false for NaN, so each mask lane is all ones for a positive
            // sum and all zeros for a zero or NaN sum.
            live[h] = _mm256_cmp_ps(s[h], zero, _CMP_GT_OQ);
            // A dead lane divides by 1 and is then cleared to +0.0.
            norm[h] = _mm256_blendv_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(s[h]), live[h]);
        }
        for (size_t j = 0; j < dim; ++j)
            for (int h = 0; h < 2; ++h) {
                float* x = p + j * L + 8 * h;
                // The division runs for every lane; the AND with the mask then turns dead lanes
                // into +0.0 bits.
                _mm256_store_ps(x, _mm256_and_ps(_mm256_div_ps(_mm256_load_ps(x), norm[h]), live[h]));
            }
    }
}

// ---- AVX-512: one register per block row -----------------------------------------

__attribute__((target("avx512f"))) void distance_blocks_avx512(const float* blocks, size_t nblocks, size_t dim,
                                                               const float* q, float* out) {
    const __m512 one = _mm512_set1_ps(1.0f);
    size_t b = 0;
    // Four blocks at a time: four independent add chains (an add waits for the one before
    // it in its lane, so one chain leaves the adder idle most of the time) and four
    // sequential read streams, so more cache-line fetches are in flight at once.
    for (; b + 4 <= nblocks; b += 4) {
        const float* p0 = blocks + b * L * dim;
        const float* p1 = p0 + L * dim;
        const float* p2 = p1 + L * dim;
        const float* p3 = p2 + L * dim;
        // Each accumulator is one block's 16 lanes; grouping blocks changes no lane's sum order,
        // so the bits match the single-block loop.
        __m512 a0 = _mm512_set1_ps(-0.0f), a1 = a0, a2 = a0, a3 = a0;
        for (size_t j = 0; j < dim; ++j) {
            const __m512 qj = _mm512_set1_ps(q[j]);
            a0 = _mm512_add_ps(a0, _mm512_mul_ps(_mm512_load_ps(p0 + j * L), qj));
            a1 = _mm512_add_ps(a1, _mm512_mul_ps(_mm512_load_ps(p1 + j * L), qj));
            a2 = _mm512_add_ps(a2, _mm512_mul_ps(_mm512_load_ps(p2 + j * L), qj));
            a3 = _mm512_add_ps(a3, _mm512_mul_ps(_mm512_load_ps(p3 + j * L), qj));
        }
        _mm512_storeu_ps(out + b * L, _mm512_sub_ps(one, a0));
        _mm512_storeu_ps(out + (b + 1) * L, _mm512_sub_ps(one, a1));
        _mm512_storeu_ps(out + (b + 2) * L, _mm512_sub_ps(one, a2));
        _mm512_storeu_ps(out + (b + 3) * L, _mm512_sub_ps(one, a3));
    }
    // Leftover blocks go two at a time, then singly; with nblocks 7, that is one pass of four, one
    // of two and one single block.
    for (; b + 2 <= nblocks; b += 2) {
        const float* p0 = blocks + b * L * dim;
        const float* p1 = p0 + L * dim;
        __m512 a0 = _mm512_set1_ps(-0.0f), a1 = a0;
        for (size_t j = 0; j < dim; ++j) {
            const __m512 qj = _mm512_set1_ps(q[j]);
            a0 = _mm512_add_ps(a0, _mm512_mul_ps(_mm512_load_ps(p0 + j * L), qj));
            a1 = _mm512_add_ps(a1, _mm512_mul_ps(_mm512_load_ps(p1 + j * L), qj));
        }
        _mm512_storeu_ps(out + b * L, _mm512_sub_ps(one, a0));
        _mm512_storeu_ps(out + (b + 1) * L, _mm512_sub_ps(one, a1));
    }
    for (; b < nblocks; ++b) {
        const float* p = blocks + b * L * dim;
        __m512 a = _mm512_set1_ps(-0.0f);
        for (size_t j = 0; j < dim; ++j)
            a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_load_ps(p + j * L), _mm512_set1_ps(q[j])));
        _mm512_storeu_ps(out + b * L, _mm512_sub_ps(one, a));
    }
}

// Four queries against two blocks at a time: eight independent add chains fed by two
// loads per dimension instead of eight.
__attribute__((target("avx512f"))) void distance_blocks_multi_avx512(const float* blocks, size_t nblocks, size_t dim,
                                                                     const float* qs, size_t nq, float* out,
                                                                     size_t out_stride) {
    // Four queries times two blocks gives the eight accumulators; each pair of block loads is
    // reused by all four queries.
    constexpr size_t QN = 4, B = 2;
    const __m512 one = _mm512_set1_ps(1.0f);
    size_t qi = 0;
    for (; qi + QN <= nq; qi += QN) {
        const float* q = qs + qi * dim;
        float* o = out + qi * out_stride;
        size_t b = 0;
        for (; b + B <= nblocks; b += B) {
            const float* p0 = blocks + b * L * dim;
            const float* p1 = p0 + L * dim;
            __m512 a[QN][B];
            for (size_t s = 0; s < QN; ++s) a[s][0] = a[s][1] = _mm512_set1_ps(-0.0f);
            for (size_t j = 0; j < dim; ++j) {
                const __m512 x0 = _mm512_load_ps(p0 + j * L), x1 = _mm512_load_ps(p1 + j * L);
                for (size_t s = 0; s < QN; ++s) {
                    // Query s's element j, since queries lie dim floats apart from qs + qi * dim.
                    const __m512 qj = _mm512_set1_ps(q[s * dim + j]);
                    a[s][0] = _mm512_add_ps(a[s][0], _mm512_mul_ps(x0, qj));
                    a[s][1] = _mm512_add_ps(a[s][1], _mm512_mul_ps(x1, qj));
                }
            }
            for (size_t s = 0; s < QN; ++s) {
                // Query s's distances start at o + s * out_stride, and block b's lanes at offset b
                // * L within them.
                _mm512_storeu_ps(o + s * out_stride + b * L, _mm512_sub_ps(one, a[s][0]));
                _mm512_storeu_ps(o + s * out_stride + (b + 1) * L, _mm512_sub_ps(one, a[s][1]));
            }
        }
        // With an odd block count, the last block is scored per query by the single-block kernel,
        // which keeps the same per-lane order.
        for (; b < nblocks; ++b)
            for (size_t s = 0; s < QN; ++s)
                distance_blocks_avx512(blocks + b * L * dim, 1, dim, q + s * dim, o + s * out_stride + b * L);
    }
    // Queries beyond the last full group of four run one by one over all blocks; with nq 6,
    // queries 0 to 3 are grouped and 4 and 5 run singly.
    for (; qi < nq; ++qi) distance_blocks_avx512(blocks, nblocks, dim, qs + qi * dim, out + qi * out_stride);
}

__attribute__((target("avx512f"))) void normalize_blocks_avx512(float* blocks, size_t nblocks, size_t dim) {
    for (size_t b = 0; b < nblocks; ++b) {
        float* p = blocks + b * L * dim;
        __m512 s = _mm512_set1_ps(-0.0f);
        for (size_t j = 0; j < dim; ++j) {
            const __m512 x = _mm512_load_ps(p + j * L);
            s = _mm512_add_ps(s, _mm512_mul_ps(x, x));
        }
        // A mask bit is set only for a sum above zero; the ordered compare leaves NaN lanes clear.
        const __mmask16 live = _mm512_cmp_ps_mask(s, _mm512_setzero_ps(), _CMP_GT_OQ);
        // Dead lanes keep the 1.0 passed as the source, so no sqrt result is used for them.
        const __m512 norm = _mm512_mask_sqrt_ps(_mm512_set1_ps(1.0f), live, s);
        // Dead lanes (sum zero or NaN) become +0.0.
        for (size_t j = 0; j < dim; ++j)
            _mm512_store_ps(p + j * L, _mm512_maskz_div_ps(live, _mm512_load_ps(p + j * L), norm));
    }
}

// 16 x 16 transpose: out[c] lane r = in[r] lane c. Within each 128-bit lane, unpacks
// and shuffles gather column 4k + m of four rows (rows 4g..4g+3 in s[4g + m], lane k);
// then the 128-bit lanes of s[m], s[4 + m], s[8 + m], s[12 + m] are transposed as a 4 x 4.
__attribute__((target("avx512f"))) inline void transpose16(const __m512 in[16], __m512 out[16]) {
    __m512 s[16];
    for (int g = 0; g < 4; ++g) {
        const __m512* r = in + 4 * g;
        const __m512 t0 = _mm512_unpacklo_ps(r[0], r[1]), t1 = _mm512_unpackhi_ps(r[0], r[1]);
        const __m512 t2 = _mm512_unpacklo_ps(r[2], r[3]), t3 = _mm512_unpackhi_ps(r[2], r[3]);
        // Within each 128-bit lane, 0x44 takes elements 0 and 1 of t0, then elements 0 and 1 of
        // t2; 0xEE takes elements 2 and 3 of each.
        s[4 * g + 0] = _mm512_shuffle_ps(t0, t2, 0x44);
        s[4 * g + 1] = _mm512_shuffle_ps(t0, t2, 0xEE);
        s[4 * g + 2] = _mm512_shuffle_ps(t1, t3, 0x44);
        s[4 * g + 3] = _mm512_shuffle_ps(t1, t3, 0xEE);
    }
    for (int m = 0; m < 4; ++m) {
        // 0x88 takes 128-bit lanes 0 and 2 of the first operand, then lanes 0 and 2 of the second;
        // 0xDD takes lanes 1 and 3 of each.
        const __m512 u0 = _mm512_shuffle_f32x4(s[m], s[4 + m], 0x88), u1 = _mm512_shuffle_f32x4(s[m], s[4 + m], 0xDD);
        const __m512 u2 = _mm512_shuffle_f32x4(s[8 + m], s[12 + m], 0x88),
                     u3 = _mm512_shuffle_f32x4(s[8 + m], s[12 + m], 0xDD);
        out[m] = _mm512_shuffle_f32x4(u0, u2, 0x88);
        out[8 + m] = _mm512_shuffle_f32x4(u0, u2, 0xDD);
        out[4 + m] = _mm512_shuffle_f32x4(u1, u3, 0x88);
        out[12 + m] = _mm512_shuffle_f32x4(u1, u3, 0xDD);
    }
}

__attribute__((target("avx512f"))) void rows_to_block_avx512(const float* rows, size_t nrows, size_t dim,
                                                             float* block) {
    // Only a full 16-row copy can start at lane 0 (block + l allows at most 16 - l rows), so the
    // aligned stores below are valid. Every partial copy uses the scalar loop, which leaves the
    // other lanes untouched.
    if (nrows != L) return rows_to_block_generic(rows, nrows, dim, block);
    size_t j = 0;
    // Dimensions go sixteen at a time through one register transpose; rows are dim floats apart
    // with no alignment, hence the unaligned loads.
    for (; j + L <= dim; j += L) {
        __m512 in[16], out[16];
        for (size_t l = 0; l < L; ++l) in[l] = _mm512_loadu_ps(rows + l * dim + j);
        transpose16(in, out);
        for (size_t c = 0; c < L; ++c) _mm512_store_ps(block + (j + c) * L, out[c]);
    }
    // The remaining dim mod 16 dimensions are copied one at a time; with dim 40, two transposes
    // cover 32 and 8 go through this loop.
    for (; j < dim; ++j)
        for (size_t l = 0; l < L; ++l) block[j * L + l] = rows[l * dim + j];
}

__attribute__((target("avx512f"))) void block_to_rows_avx512(const float* block, size_t nrows, size_t dim,
                                                             float* rows) {
    // As in rows_to_block_avx512: only a full block starting at lane 0 takes the transpose path.
    if (nrows != L) return block_to_rows_generic(block, nrows, dim, rows);
    size_t j = 0;
    for (; j + L <= dim; j += L) {
        __m512 in[16], out[16];
        for (size_t c = 0; c < L; ++c) in[c] = _mm512_load_ps(block + (j + c) * L);
        transpose16(in, out);
        for (size_t l = 0; l < L; ++l) _mm512_storeu_ps(rows + l * dim + j, out[l]);
    }
    for (; j < dim; ++j)
        for (size_t l = 0; l < L; ++l) rows[l * dim + j] = block[j * L + l];
}

// ---- dispatch ----------------------------------------------------------------------

// The other families score a batch one query at a time.
template <void (*Distance)(const float*, size_t, size_t, const float*, float*)>
void distance_blocks_multi_each(const float* blocks, size_t nblocks, size_t dim, const float* qs, size_t nq, float* out,
                                size_t out_stride) {
    // Query i reads dim floats at qs + i * dim and writes nblocks * L distances at out + i *
    // out_stride.
    for (size_t i = 0; i < nq; ++i) Distance(blocks, nblocks, dim, qs + i * dim, out + i * out_stride);
}

// One function per operation and the family name; kernel_name() returns name.
struct Kernels {
    void (*normalize)(float*, size_t, size_t);
    void (*distance)(const float*, size_t, size_t, const float*, float*);
    void (*distance_multi)(const float*, size_t, size_t, const float*, size_t, float*, size_t);
    void (*to_block)(const float*, size_t, size_t, float*);
    void (*to_rows)(const float*, size_t, size_t, float*);
    const char* name;
};

constexpr Kernels GENERIC{
    normalize_blocks_generic, distance_blocks_generic, distance_blocks_multi_each<distance_blocks_generic>,
    rows_to_block_generic,    block_to_rows_generic,   "generic"};
// AVX2 has no transpose kernels of its own and reuses the portable row and block copies.
constexpr Kernels AVX2{normalize_blocks_avx2, distance_blocks_avx2,  distance_blocks_multi_each<distance_blocks_avx2>,
                       rows_to_block_generic, block_to_rows_generic, "avx2"};
constexpr Kernels AVX512{normalize_blocks_avx512, distance_blocks_avx512, distance_blocks_multi_avx512,
                         rows_to_block_avx512,    block_to_rows_avx512,   "avx512"};

bool supported(KernelFamily f) {
    // Fills in the CPU feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    switch (f) {
        case KernelFamily::Generic: return true;
        case KernelFamily::Avx2: return __builtin_cpu_supports("avx2");
        case KernelFamily::Avx512: return __builtin_cpu_supports("avx512f");
    }
    // Reached only for a value outside the enum, which is reported as unsupported.
    return false;
}

const Kernels* family_kernels(KernelFamily f) {
    switch (f) {
        case KernelFamily::Generic: return &GENERIC;
        case KernelFamily::Avx2: return &AVX2;
        case KernelFamily::Avx512: return &AVX512;
    }
    // An out-of-range value falls back to the portable table.
    return &GENERIC;
}

const Kernels* widest() {
    if (supported(KernelFamily::Avx512)) return &AVX512;
    if (supported(KernelFamily::Avx2)) return &AVX2;
    return &GENERIC;
}

// Null until the first kernels() call or a test's store.
std::atomic<const Kernels*> g_kernels{nullptr};

const Kernels& kernels() {
    const Kernels* k = g_kernels.load(std::memory_order_acquire);
    if (k == nullptr) {
        const Kernels* chosen = widest();
        // Whoever comes first wins; a test's forced choice is never overwritten.
        g_kernels.compare_exchange_strong(k, chosen, std::memory_order_acq_rel);
        // The reload is needed after a successful exchange, because k was left null; either way k
        // now holds the stored table.
        k = g_kernels.load(std::memory_order_acquire);
    }
    return *k;
}

}  // namespace

void normalize_blocks(float* blocks, size_t nblocks, size_t dim) {
    // With no blocks or no dimensions there is nothing to scale, and no kernel table is chosen.
    if (nblocks != 0 && dim != 0) kernels().normalize(blocks, nblocks, dim);
}

void distance_blocks(const float* blocks, size_t nblocks, size_t dim, const float* q, float* out) {
    if (dim == 0) {
        // With dim 0 every dot is the empty sum -0.0, so every distance is 1 - (-0.0) = 1.0;
        // neither blocks nor q is read.
        for (size_t i = 0; i < nblocks * L; ++i) out[i] = 1.0f - (-0.0f);
        return;
    }
    kernels().distance(blocks, nblocks, dim, q, out);
}

void distance_blocks_multi(const float* blocks, size_t nblocks, size_t dim, const float* qs, size_t nq, float* out,
                           size_t out_stride) {
    if (dim == 0) {
        // With dim 0, every query's offset i * dim is 0, so passing qs for each query is the same;
        // each row just receives nblocks * L ones.
        for (size_t i = 0; i < nq; ++i) distance_blocks(blocks, nblocks, dim, qs, out + i * out_stride);
        return;
    }
    kernels().distance_multi(blocks, nblocks, dim, qs, nq, out, out_stride);
}

void rows_to_block(const float* rows, size_t nrows, size_t dim, float* block) {
    // No zero-size guard is needed: every copy kernel does nothing when nrows or dim is 0.
    kernels().to_block(rows, nrows, dim, block);
}

void block_to_rows(const float* block, size_t nrows, size_t dim, float* rows) {
    kernels().to_rows(block, nrows, dim, rows);
}

const char* kernel_name() { return kernels().name; }

std::vector<KernelFamily> supported_kernel_families() {
    std::vector<KernelFamily> out;
    // Probed in a fixed order, so the portable family always comes first.
    for (KernelFamily f : {KernelFamily::Generic, KernelFamily::Avx2, KernelFamily::Avx512})
        if (supported(f)) out.push_back(f);
    return out;
}

void use_kernel_family_for_tests(KernelFamily family) {
    // The check comes before the store, so an unsupported request leaves the current choice in
    // place.
    if (!supported(family)) throw std::logic_error("kernel family not supported by this CPU");
    // Overwrites whatever was chosen before, including the lazy choice, so later kernels() calls
    // return this table.
    g_kernels.store(family_kernels(family), std::memory_order_release);
}

}  // namespace vuv::vec
