/*
 * Packs weight matrices into PANEL-wide column panels and multiplies row-major A against them with
 * one of three tile kernels, chosen once from the processor's features when the library loads.
 * run_gemm splits the work into blocks of panels, then k ranges, then tiles of rows, then panels
 * or half panels, and calls one tile function for each piece. Tiles that continue a k range reload
 * their partial sums from C, so every element is still one ordered chain. The bias is added only
 * by the last k range.
 */
#include "embed/gemm.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vuv::embed {

// assign() zero-fills the whole buffer, so the columns past n in the last panel stay zero. The
// kernels read them as real data, and the portable kernel multiplies them in.
void PackedMatrix::reshape(size_t k, size_t n) {
    k_ = k;
    n_ = n;
    data_.assign(panels() * k * PANEL, 0.0f);
}

PackedMatrix PackedMatrix::from_nk(const float* src, size_t ld, size_t n, size_t k) {
    PackedMatrix m;
    m.assign_nk(src, ld, n, k);
    return m;
}

// Transposes as it packs. With n = 40, the second panel gets columns 32..39 in its slots 0..7, and
// slots 8..31 keep the zeros from reshape.
void PackedMatrix::assign_nk(const float* src, size_t ld, size_t n, size_t k) {
    reshape(k, n);
    for (size_t p = 0; p < panels(); ++p) {
        float* dst = data_.data() + p * k * PANEL;
        size_t cols = std::min(PANEL, n - p * PANEL);
        for (size_t c = 0; c < cols; ++c) {
            const float* row = src + (p * PANEL + c) * ld;
            for (size_t i = 0; i < k; ++i) dst[i * PANEL + c] = row[i];
        }
    }
}

// Rows are already k-major here, so each k step of a panel is one contiguous copy of up to PANEL
// floats.
void PackedMatrix::assign_kn(const float* src, size_t ld, size_t k, size_t n) {
    reshape(k, n);
    for (size_t p = 0; p < panels(); ++p) {
        float* dst = data_.data() + p * k * PANEL;
        size_t cols = std::min(PANEL, n - p * PANEL);
        for (size_t i = 0; i < k; ++i) std::memcpy(dst + i * PANEL, src + i * ld + p * PANEL, cols * sizeof(float));
    }
}

namespace {

// One tile: R rows of A against one panel (or half of one), the whole k range in
// registers. `cols` is how many of the panel's columns exist in C.

template <int R>
__attribute__((target("avx512f,fma"))) void tile_avx512(const float* a, size_t lda, size_t k_len, const float* b,
                                                        bool resume, const float* bias, float* c, size_t ldc,
                                                        size_t cols) {
    // The two masks cover the panel's low and high 16 columns. With cols = 20, m0 enables all 16
    // lanes and m1 only the low 4 lanes.
    __mmask16 m0 = cols >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << cols) - 1);
    __mmask16 m1 = cols >= 32 ? __mmask16(0xFFFF) : cols <= 16 ? __mmask16(0) : __mmask16((1u << (cols - 16)) - 1);
    __m512 lo[R], hi[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        if (resume) {
            // The zero-masked loads read only the columns that exist, so a partial tile never
            // reads past the end of C's row.
            lo[r] = _mm512_maskz_loadu_ps(m0, c + r * ldc);
            hi[r] = _mm512_maskz_loadu_ps(m1, c + r * ldc + 16);
        } else {
            lo[r] = hi[r] = _mm512_setzero_ps();
        }
    }
    for (size_t k = 0; k < k_len; ++k) {
        // These are aligned loads. They rely on the 64-byte CacheAligned storage and on PANEL = 32
        // floats, which keep each k step of a panel at a multiple of 128 bytes.
        __m512 b0 = _mm512_load_ps(b + k * PANEL);
        __m512 b1 = _mm512_load_ps(b + k * PANEL + 16);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            // For every output element, the k loop runs in ascending order with one fused
            // multiply-add per step. This is the order the numeric contract fixes.
            __m512 av = _mm512_set1_ps(a[r * lda + k]);
            lo[r] = _mm512_fmadd_ps(av, b0, lo[r]);
            hi[r] = _mm512_fmadd_ps(av, b1, hi[r]);
        }
    }
    // The bias is added once, after the whole chain. run_gemm passes it only with the last k
    // range, so a chain split across k ranges gets it exactly once.
    __m512 bias0 = _mm512_setzero_ps(), bias1 = _mm512_setzero_ps();
    if (bias) {
        bias0 = _mm512_maskz_loadu_ps(m0, bias);
        bias1 = _mm512_maskz_loadu_ps(m1, bias + 16);
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        float* row = c + r * ldc;
        __m512 v0 = lo[r], v1 = hi[r];
        if (bias) {
            v0 = _mm512_add_ps(v0, bias0);
            v1 = _mm512_add_ps(v1, bias1);
        }
        // The masked stores write only the cols columns that exist in C.
        _mm512_mask_storeu_ps(row, m0, v0);
        _mm512_mask_storeu_ps(row + 16, m1, v1);
    }
}

// AVX2 has 16 registers: a tile is up to 6 rows by half a panel (16 columns).
template <int R>
__attribute__((target("avx2,fma"))) void tile_avx2(const float* a, size_t lda, size_t k_len, const float* b,
                                                   bool resume, const float* bias, float* c, size_t ldc, size_t cols) {
    // Partial tiles go through this buffer, so only min(cols, 16) floats of each row of C are read
    // or written.
    alignas(32) float buf[16] = {};
    __m256 lo[R], hi[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        if (resume) {
            std::memcpy(buf, c + r * ldc, std::min<size_t>(cols, 16) * sizeof(float));
            lo[r] = _mm256_load_ps(buf);
            hi[r] = _mm256_load_ps(buf + 8);
        } else {
            lo[r] = hi[r] = _mm256_setzero_ps();
        }
    }
    for (size_t k = 0; k < k_len; ++k) {
        __m256 b0 = _mm256_load_ps(b + k * PANEL);
        __m256 b1 = _mm256_load_ps(b + k * PANEL + 8);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            __m256 av = _mm256_broadcast_ss(a + r * lda + k);
            lo[r] = _mm256_fmadd_ps(av, b0, lo[r]);
            hi[r] = _mm256_fmadd_ps(av, b1, hi[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        float* row = c + r * ldc;
        // A full 16-column tile with no bias stores straight to C. Every other case copies the
        // values out of buf, adding the bias element by element.
        if (cols >= 16 && !bias) {
            _mm256_storeu_ps(row, lo[r]);
            _mm256_storeu_ps(row + 8, hi[r]);
            continue;
        }
        _mm256_store_ps(buf, lo[r]);
        _mm256_store_ps(buf + 8, hi[r]);
        size_t n = std::min<size_t>(cols, 16);
        for (size_t j = 0; j < n; ++j) row[j] = bias ? buf[j] + bias[j] : buf[j];
    }
}

template <int R>
void tile_portable(const float* a, size_t lda, size_t k_len, const float* b, bool resume, const float* bias, float* c,
                   size_t ldc, size_t cols) {
    // Accumulates across the whole panel width even past cols. The packed padding is zero, and
    // only cols columns are written back.
    float acc[R][PANEL] = {};
    if (resume)
        for (int r = 0; r < R; ++r)
            for (size_t j = 0; j < cols; ++j) acc[r][j] = c[r * ldc + j];
    for (size_t k = 0; k < k_len; ++k)
        for (int r = 0; r < R; ++r) {
            float av = a[r * lda + k];
            // A plain multiply and then an add, not a fused multiply-add. The results are
            // deterministic, but they round differently from the vector kernels.
            for (size_t j = 0; j < PANEL; ++j) acc[r][j] = acc[r][j] + av * b[k * PANEL + j];
        }
    for (int r = 0; r < R; ++r)
        for (size_t j = 0; j < cols; ++j) c[r * ldc + j] = bias ? acc[r][j] + bias[j] : acc[r][j];
}

// A tile: R rows of A (k_len columns) against one panel's slice of the same k range. With
// `resume` the chains continue from the values in C (the earlier k ranges); the bias is
// given only with the last k range.
using TileFn = void (*)(const float*, size_t, size_t, const float*, bool, const float*, float*, size_t, size_t);

// These wrappers give each kernel template the shape tile_table's template template parameter
// expects.
template <int R>
struct Avx512Tile {
    static constexpr TileFn fn = &tile_avx512<R>;
};
template <int R>
struct Avx2Tile {
    static constexpr TileFn fn = &tile_avx2<R>;
};
template <int R>
struct PortableTile {
    static constexpr TileFn fn = &tile_portable<R>;
};

// Tiles for 1..MAX rows, indexed by row count.
template <template <int> class Tile, int MAX>
constexpr auto tile_table() {
    // Slot 0 holds a null pointer and slot R holds the R-row tile. run_gemm only indexes slots
    // 1..rows, so the null slot is never called.
    return []<int... I>(std::integer_sequence<int, I...>) {
        return std::array<TileFn, MAX + 1>{nullptr, Tile<I + 1>::fn...};
    }
    (std::make_integer_sequence<int, MAX>{});
}

struct KernelShape {
    size_t rows;        // rows per tile
    size_t half_width;  // columns per tile: PANEL, or PANEL / 2 for the AVX2 kernel
    const TileFn* tiles;
};

// The row limits fit the register files. Twelve rows of two zmm accumulators use 24 of the 32
// AVX-512 registers. Six rows of two ymm accumulators use 12 of the 16 AVX2 registers.
constexpr auto AVX512_TILES = tile_table<Avx512Tile, 12>();
constexpr auto AVX2_TILES = tile_table<Avx2Tile, 6>();
constexpr auto PORTABLE_TILES = tile_table<PortableTile, 4>();

// The AVX2 kernel covers half a panel per call. run_gemm therefore calls it twice per panel, at
// column offsets 0 and 16.
KernelShape shape_of(GemmKernel kernel) {
    switch (kernel) {
        case GemmKernel::Avx512: return {12, PANEL, AVX512_TILES.data()};
        case GemmKernel::Avx2: return {6, PANEL / 2, AVX2_TILES.data()};
        case GemmKernel::Portable: return {4, PANEL, PORTABLE_TILES.data()};
    }
    throw std::logic_error("unknown GEMM kernel");
}

// Checks AVX-512F first, then AVX2 together with FMA, and falls back to the portable kernel when
// neither is available.
GemmKernel detect_kernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return GemmKernel::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return GemmKernel::Avx2;
    return GemmKernel::Portable;
}

// The loops nest as panel blocks, then k ranges, then row tiles, then panels, then half panels.
// Example with AVX-512, m = 30 and k = 1536: rows are tiled 12, 12 and 6. Each panel block takes
// four k ranges of 384, and ranges two to four resume from C.
void run_gemm(GemmKernel kernel, const float* a, size_t lda, size_t m, const PackedMatrix& b, size_t panel_begin,
              size_t panel_end, const float* bias, float* c, size_t ldc) {
    const KernelShape shape = shape_of(kernel);
    const size_t k_len = b.k();
    // Blocking for the caches: a block of panels over one k range (at most 768 KiB) stays
    // in the core's L2 while each tile of A rows (12 × 384 floats, 18 KiB) is read from L1
    // against every panel of the block. Splitting k continues each chain through C, so the
    // order of the multiply-adds, and therefore the bits, stay those of one pass.
    constexpr size_t K_BLOCK = 384;
    constexpr size_t PANEL_BLOCK = 16;
    for (size_t pb = panel_begin; pb < panel_end; pb += PANEL_BLOCK) {
        size_t pe = std::min(panel_end, pb + PANEL_BLOCK);
        // The k0 == 0 test forces one pass when k_len is 0. The tiles then write zeros plus the
        // bias instead of leaving C untouched, and the break ends the loop after that pass.
        for (size_t k0 = 0; k0 < k_len || k0 == 0; k0 += K_BLOCK) {
            size_t kl = std::min(K_BLOCK, k_len - k0);
            bool resume = k0 > 0;
            bool last = k0 + kl >= k_len;
            for (size_t r = 0; r < m; r += shape.rows) {
                size_t rows = std::min(shape.rows, m - r);
                TileFn tile = shape.tiles[rows];
                for (size_t p = pb; p < pe; ++p) {
                    size_t col0 = p * PANEL;
                    // This loop stops at the matrix's last real column. With b.n() = 100 under
                    // AVX2, panel 3 starts at column 96. It runs one 4-column tile, and h = 16 is
                    // skipped.
                    for (size_t h = 0; h < PANEL && col0 + h < b.n(); h += shape.half_width) {
                        size_t cols = std::min(shape.half_width, b.n() - col0 - h);
                        // The bias pointer is shifted to the tile's first column, and it is given
                        // only with the final k range.
                        const float* bias_p = last && bias ? bias + col0 + h : nullptr;
                        tile(a + r * lda + k0, lda, kl, b.panel(p) + k0 * PANEL + h, resume, bias_p,
                             c + r * ldc + col0 + h, ldc, cols);
                    }
                }
            }
            if (k_len == 0) break;
        }
    }
}

// The kernel is detected once, during static initialisation. Every gemm_packed call after that
// uses the same kernel, so results do not change within a process.
const GemmKernel KERNEL = detect_kernel();

}  // namespace

GemmKernel gemm_kernel_in_use() { return KERNEL; }

// Lets tests skip the kernels this processor cannot run before calling
// gemm_packed_with_kernel_for_tests.
bool gemm_kernel_supported(GemmKernel kernel) {
    switch (kernel) {
        case GemmKernel::Portable: return true;
        case GemmKernel::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case GemmKernel::Avx512: return __builtin_cpu_supports("avx512f");
    }
    return false;
}

const char* gemm_kernel_name(GemmKernel kernel) {
    switch (kernel) {
        case GemmKernel::Portable: return "portable";
        case GemmKernel::Avx2: return "avx2-fma";
        case GemmKernel::Avx512: return "avx512-fma";
    }
    return "unknown";
}

void gemm_packed(const float* a, size_t lda, size_t m, const PackedMatrix& b, size_t panel_begin, size_t panel_end,
                 const float* bias, float* c, size_t ldc) {
    run_gemm(KERNEL, a, lda, m, b, panel_begin, panel_end, bias, c, ldc);
}

void gemm_packed_with_kernel_for_tests(GemmKernel kernel, const float* a, size_t lda, size_t m, const PackedMatrix& b,
                                       size_t panel_begin, size_t panel_end, const float* bias, float* c, size_t ldc) {
    run_gemm(kernel, a, lda, m, b, panel_begin, panel_end, bias, c, ldc);
}

}  // namespace vuv::embed
