// A batch of projections estimated on AMX tiles, then settled exactly.
//
// A batch is a matrix product, E (n x 384) times M (384 x 10000), of which only the signs
// are kept. The signs must be those of the float32 sums taken in row order without fused
// multiply-add (see project_exact_into), and almost every sum is far enough from zero that a
// cheaper, slightly different sum has the same sign. So a batch runs in two passes:
//
// 1. Where the CPU has AMX tiles for bfloat16, every sum is estimated on the tiles: each
//    value is split into a high and a low bfloat16 part (x = hi + lo + rest) and the
//    estimate is hi(e).hi(m) + hi(e).lo(m) + lo(e).hi(m), accumulated in float32. A bound
//    on |exact - estimate| is worked out per embedding (below); a sum whose estimate lies
//    beyond the bound has the estimate's sign.
// 2. The few sums within the bound are computed again exactly, as project_exact_into does,
//    from a column-major copy of the matrix. The matrix parts and that copy (31 MB) are
//    made on the first batch and kept for the process, like the matrix itself.
//
// The bound for embedding e and any column j, with a, b the high and low parts of e,
// rho = e - a - b, and c, d, tau the same for the column m_j (Cauchy-Schwarz on each
// term; norms of the columns are their maxima over all columns):
//   |sum(e m) - sum(ac + ad + bc)| <= |b||d| + |a + b||tau| + |rho||m|
//   tile rounding (1152 float32 additions per sum, counted twice: the tiles' internal
//   order of rounding is not documented to the bit):    gamma_2304 (|a|(|c| + |d|) + |b||c|)
//   the exact sum's own rounding (384 products and additions):  gamma_400 |e||m|
//   flushing of subnormals by the tiles and underflow of products: 4096 x 2^-126
// Parts that the tiles would flush as subnormal are flushed beforehand, so the rests
// above are those of the values the tiles see. About 0.3 % of the sums of unit
// embeddings fall within the bound. An embedding whose norm is tiny
// or huge (where overflow or flushing could dominate) is projected the exact way whole.
//
#include "hd/projection_batch.hpp"

#include "common/worker_pool.hpp"

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace vuv::hd {

namespace {

constexpr size_t TILE_ROWS = 16;                                     // embeddings per tile
constexpr size_t TILE_COLS = 16;                                     // columns per tile
constexpr size_t K_STEP = 32;                                        // bfloat16 values per tile row
constexpr size_t K_STEPS = PROJ_IN / K_STEP;                         // 12
constexpr size_t GROUP_TILES = 4;                                    // column tiles summed together
constexpr size_t GROUP_COLS = GROUP_TILES * TILE_COLS;               // 64
constexpr size_t GROUPS = (PROJ_OUT + GROUP_COLS - 1) / GROUP_COLS;  // 157
constexpr size_t COL_TILES = GROUPS * GROUP_TILES;                   // 628, the last three all zero
constexpr size_t BLOCK_VALUES = K_STEP * TILE_COLS;                  // 512 bfloat16 per tile block
static_assert(PROJ_IN % K_STEP == 0);

// Round to nearest even into bfloat16; a result that would be subnormal is flushed to
// zero, as the tiles would treat it. Inputs are finite and far below overflow.
uint16_t to_bf16(float x) {
    uint32_t bits = std::bit_cast<uint32_t>(x);
    bits += 0x7FFFu + ((bits >> 16) & 1u);
    uint16_t h = static_cast<uint16_t>(bits >> 16);
    if ((h & 0x7F80u) == 0) h &= 0x8000u;
    return h;
}

float from_bf16(uint16_t h) { return std::bit_cast<float>(uint32_t{h} << 16); }

// The high and low parts of x; rest = x - hi - lo exactly (in double).
struct Split {
    uint16_t hi, lo;
    double rest;
};
Split split(float x) {
    const uint16_t hi = to_bf16(x);
    const float r = x - from_bf16(hi);  // exact: hi is x to fewer bits
    const uint16_t lo = to_bf16(r);
    return {hi, lo, static_cast<double>(x) - from_bf16(hi) - from_bf16(lo)};
}

constexpr double U = 0x1p-24;
double gamma(double n) { return n * U / (1.0 - n * U); }
// Norms are rounded up by this factor to cover their own rounding.
constexpr double NORM_UP = 1.0 + 1e-9;

// The matrix's parts in tile layout: for column tile t and step s, block (t * K_STEPS + s)
// holds 16 rows of 16 pairs; row r, pair q is (m[32s + 2r][16t + q], m[32s + 2r + 1][16t + q]),
// the pairing the tile product expects of its second operand.
struct SplitMatrix {
    std::unique_ptr<uint16_t, decltype(&std::free)> hi{nullptr, &std::free};
    std::unique_ptr<uint16_t, decltype(&std::free)> lo{nullptr, &std::free};
    // The matrix column by column (value (i, j) at j * 384 + i) for the exact pass, whose
    // sums each walk one column: in this layout a column is 24 cache lines, not 384.
    std::unique_ptr<float, decltype(&std::free)> columns{nullptr, &std::free};
    double hi_norm = 0, lo_norm = 0, rest_norm = 0, norm = 0;  // maxima over the columns
};

const SplitMatrix* make_split(const float* rows) {
    const size_t values = COL_TILES * K_STEPS * BLOCK_VALUES;
    auto* hi = static_cast<uint16_t*>(std::aligned_alloc(64, values * sizeof(uint16_t)));
    auto* lo = static_cast<uint16_t*>(std::aligned_alloc(64, values * sizeof(uint16_t)));
    auto* columns = static_cast<float*>(std::aligned_alloc(64, PROJ_IN * PROJ_OUT * sizeof(float)));
    if (hi == nullptr || lo == nullptr || columns == nullptr) {
        std::free(hi);
        std::free(lo);
        std::free(columns);
        return nullptr;
    }
    std::memset(hi, 0, values * sizeof(uint16_t));
    std::memset(lo, 0, values * sizeof(uint16_t));
    std::vector<double> hi_sq(PROJ_OUT, 0.0), lo_sq(PROJ_OUT, 0.0), rest_sq(PROJ_OUT, 0.0), sq(PROJ_OUT, 0.0);
    for (size_t i = 0; i < PROJ_IN; ++i) {
        const size_t s = i / K_STEP, r = (i % K_STEP) / 2, p = i % 2;
        for (size_t j = 0; j < PROJ_OUT; ++j) {
            const float x = rows[i * PROJ_OUT + j];
            columns[j * PROJ_IN + i] = x;
            const Split sp = split(x);
            const size_t at = ((j / TILE_COLS) * K_STEPS + s) * BLOCK_VALUES + r * 2 * TILE_COLS + 2 * (j % TILE_COLS) +
                              p;
            hi[at] = sp.hi;
            lo[at] = sp.lo;
            const double h = from_bf16(sp.hi), l = from_bf16(sp.lo);
            hi_sq[j] += h * h;
            lo_sq[j] += l * l;
            rest_sq[j] += sp.rest * sp.rest;
            sq[j] += static_cast<double>(x) * x;
        }
    }
    auto* out = new SplitMatrix;
    out->hi.reset(hi);
    out->lo.reset(lo);
    out->columns.reset(columns);
    for (size_t j = 0; j < PROJ_OUT; ++j) {
        out->hi_norm = std::max(out->hi_norm, std::sqrt(hi_sq[j]) * NORM_UP);
        out->lo_norm = std::max(out->lo_norm, std::sqrt(lo_sq[j]) * NORM_UP);
        out->rest_norm = std::max(out->rest_norm, std::sqrt(rest_sq[j]) * NORM_UP);
        out->norm = std::max(out->norm, std::sqrt(sq[j]) * NORM_UP);
    }
    return out;
}

// ---- AMX availability -------------------------------------------------------------------

bool cpu_has_amx_bf16() {
#if defined(__x86_64__)
    unsigned a, b, c, d;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    const bool tile = (d >> 24) & 1u, bf16 = (d >> 22) & 1u, avx512f = (b >> 16) & 1u;
    return tile && bf16 && avx512f;
#else
    return false;
#endif
}

// The tiles' register state is large, so Linux hands it out only on request, once per
// process; a kernel that refuses (or predates the request) leaves the exact path.
bool amx_usable() {
    static const bool usable = [] {
        if (!cpu_has_amx_bf16()) return false;
#if defined(__linux__) && defined(SYS_arch_prctl)
        constexpr long ARCH_REQ_XCOMP_PERM = 0x1023;
        constexpr long XFEATURE_XTILEDATA = 18;
        return syscall(SYS_arch_prctl, ARCH_REQ_XCOMP_PERM, XFEATURE_XTILEDATA) == 0;
#else
        return false;
#endif
    }();
    return usable;
}

std::once_flag g_split_once;
const SplitMatrix* g_split = nullptr;

// ---- per-batch data ---------------------------------------------------------------------

struct Batch {
    const ProjectionMatrix* matrix;
    const SplitMatrix* split;
    const float* emb;  // n x 384
    size_t n;
    size_t n_padded;               // n rounded up to whole tiles
    std::vector<uint16_t> hi, lo;  // n_padded x 384, zero past n
    std::vector<float> bound;      // per embedding; negative: projected whole the exact way
    uint8_t* out;                  // n x 1250
};

// The exact sums of row r against the columns cols[0..count), 16 at a time in vector
// lanes; each lane walks rows 0..383 of the matrix in order exactly as project_exact_into's
// columns do, so its bit is project_exact_into's.
__attribute__((target("avx512f"))) void exact_signs(const Batch& b, size_t r, const uint32_t* cols, size_t count) {
    const float* e = b.emb + r * PROJ_IN;
    uint8_t* dst = b.out + r * PROJ_PACKED_BYTES;
    for (size_t first = 0; first < count; first += 16) {
        const size_t lanes = std::min<size_t>(16, count - first);
        alignas(64) int32_t m_at[16];
        for (size_t l = 0; l < 16; ++l) m_at[l] = static_cast<int32_t>(cols[first + std::min(l, lanes - 1)] * PROJ_IN);
        __m512i mi = _mm512_load_si512(m_at);
        const __m512i one = _mm512_set1_epi32(1);
        __m512 acc = _mm512_setzero_ps();
        for (size_t i = 0; i < PROJ_IN; ++i) {
            const __m512 m = _mm512_i32gather_ps(mi, b.split->columns.get(), 4);
            acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_set1_ps(e[i]), m));
            mi = _mm512_add_epi32(mi, one);
        }
        const __mmask16 nonneg = _mm512_cmp_ps_mask(acc, _mm512_setzero_ps(), _CMP_GE_OQ);
        for (size_t l = 0; l < lanes; ++l) {
            const size_t j = cols[first + l];
            const auto mask = static_cast<uint8_t>(0x80u >> (j % 8));
            dst[j / 8] = ((nonneg >> l) & 1u) ? (dst[j / 8] | mask) : (dst[j / 8] & ~mask);
        }
    }
}

// A sum the estimate could not decide: embedding row, matrix column.
struct Open {
    uint32_t row, col;
};

// Bit n of m (column n of a tile) goes to mask 0x80 >> n of the first byte for n < 8, of
// the second byte for the rest: the bits of each byte reversed.
inline uint8_t reverse_byte(uint32_t v) {
    v = ((v & 0xF0u) >> 4) | ((v & 0x0Fu) << 4);
    v = ((v & 0xCCu) >> 2) | ((v & 0x33u) << 2);
    v = ((v & 0xAAu) >> 1) | ((v & 0x55u) << 1);
    return static_cast<uint8_t>(v);
}

struct TileConfig {
    uint8_t palette = 1;
    uint8_t start_row = 0;
    uint8_t reserved[14] = {};
    uint16_t colsb[16] = {};
    uint8_t rows[16] = {};
};

// Groups [g_first, g_last) of 64 columns for every embedding: estimates on the tiles and
// signs decided against the bounds; the undecided sums are appended to open. Row blocks
// run outermost so that a block's parts (24 KiB) stay in the first-level cache while
// they meet every group, whose matrix parts (96 KiB each) stay in the second.
__attribute__((target("amx-tile,amx-bf16,avx512f"))) void run_groups(const Batch& b, size_t g_first, size_t g_last,
                                                                     std::vector<Open>& open) {
    TileConfig cfg;
    for (int t = 0; t < 8; ++t) {
        cfg.colsb[t] = 64;
        cfg.rows[t] = 16;
    }
    _tile_loadconfig(&cfg);
    constexpr size_t TILE_STRIDE = K_STEPS * BLOCK_VALUES;  // between column tiles
    constexpr long A_STRIDE = PROJ_IN * sizeof(uint16_t);
    alignas(64) float est[TILE_ROWS][GROUP_COLS];
    for (size_t r0 = 0; r0 < b.n; r0 += TILE_ROWS) {
        const uint16_t* ahi = b.hi.data() + r0 * PROJ_IN;
        const uint16_t* alo = b.lo.data() + r0 * PROJ_IN;
        for (size_t g = g_first; g < g_last; ++g) {
            const uint16_t* mhi = b.split->hi.get() + g * GROUP_TILES * TILE_STRIDE;
            const uint16_t* mlo = b.split->lo.get() + g * GROUP_TILES * TILE_STRIDE;
            _tile_zero(0);
            _tile_zero(1);
            _tile_zero(2);
            _tile_zero(3);
            for (size_t s = 0; s < K_STEPS; ++s) {
                _tile_loadd(4, ahi + s * K_STEP, A_STRIDE);
                _tile_loadd(5, alo + s * K_STEP, A_STRIDE);
#define VUV_TILE_STEP(T)                                          \
    _tile_loadd(6, mhi + (T)*TILE_STRIDE + s * BLOCK_VALUES, 64); \
    _tile_loadd(7, mlo + (T)*TILE_STRIDE + s * BLOCK_VALUES, 64); \
    _tile_dpbf16ps(T, 4, 6);                                      \
    _tile_dpbf16ps(T, 4, 7);                                      \
    _tile_dpbf16ps(T, 5, 6);
                VUV_TILE_STEP(0)
                VUV_TILE_STEP(1)
                VUV_TILE_STEP(2)
                VUV_TILE_STEP(3)
#undef VUV_TILE_STEP
            }
            _tile_stored(0, &est[0][0], sizeof(est[0]));
            _tile_stored(1, &est[0][16], sizeof(est[0]));
            _tile_stored(2, &est[0][32], sizeof(est[0]));
            _tile_stored(3, &est[0][48], sizeof(est[0]));
            const size_t col0 = g * GROUP_COLS;
            const size_t row_end = std::min(b.n, r0 + TILE_ROWS);
            for (size_t r = r0; r < row_end; ++r) {
                const float bound = b.bound[r];
                if (bound < 0) continue;  // projected whole elsewhere
                const __m512 hi = _mm512_set1_ps(bound), lo = _mm512_set1_ps(-bound);
                uint8_t* dst = b.out + r * PROJ_PACKED_BYTES + col0 / 8;
                for (size_t t = 0; t < GROUP_TILES; ++t) {
                    const size_t c = col0 + t * TILE_COLS;
                    if (c >= PROJ_OUT) break;
                    const __m512 v = _mm512_load_ps(&est[r - r0][t * TILE_COLS]);
                    const uint32_t pos = _mm512_cmp_ps_mask(v, hi, _CMP_GT_OQ);
                    const uint32_t neg = _mm512_cmp_ps_mask(v, lo, _CMP_LT_OQ);
                    dst[2 * t] = reverse_byte(pos & 0xFFu);
                    dst[2 * t + 1] = reverse_byte(pos >> 8);
                    for (uint32_t undecided = ~(pos | neg) & 0xFFFFu; undecided != 0; undecided &= undecided - 1) {
                        open.push_back(
                            {static_cast<uint32_t>(r), static_cast<uint32_t>(c + std::countr_zero(undecided))});
                    }
                }
            }
        }
    }
    _tile_release();
}

// The bound of the file comment for one embedding, or -1 when it must be projected whole
// the exact way; also fills the embedding's tile parts.
float prepare_row(const SplitMatrix& m, const float* e, uint16_t* hi, uint16_t* lo) {
    double a2 = 0, b2 = 0, ab2 = 0, rho2 = 0, e2 = 0;
    for (size_t i = 0; i < PROJ_IN; ++i) {
        const Split sp = split(e[i]);
        hi[i] = sp.hi;
        lo[i] = sp.lo;
        const double a = from_bf16(sp.hi), b = from_bf16(sp.lo);
        a2 += a * a;
        b2 += b * b;
        ab2 += (a + b) * (a + b);
        rho2 += sp.rest * sp.rest;
        e2 += static_cast<double>(e[i]) * e[i];
    }
    const double ne = std::sqrt(e2) * NORM_UP;
    // Far from overflow (every partial sum stays below 2^103) and from the range where
    // flushed subnormals would swamp the bound.
    if (!(ne * m.norm < 0x1p100) || !(ne > 0x1p-60)) return -1.0f;
    const double na = std::sqrt(a2) * NORM_UP, nb = std::sqrt(b2) * NORM_UP, nab = std::sqrt(ab2) * NORM_UP,
                 nrho = std::sqrt(rho2) * NORM_UP;
    const double bound = nb * m.lo_norm + nab * m.rest_norm + nrho * m.norm +
                         gamma(2 * 3 * PROJ_IN) * (na * (m.hi_norm + m.lo_norm) + nb * m.hi_norm) +
                         gamma(400) * ne * m.norm + 4096 * 0x1p-126;
    // Rounded up into float32 and a little beyond, for the rounding of the sum above.
    return std::nextafter(static_cast<float>(bound * (1.0 + 1e-6)), INFINITY);
}

}  // namespace

bool amx_batch_supported() { return amx_usable(); }

bool project_batch_amx(const ProjectionMatrix& matrix, const float* emb, size_t n, uint8_t* out) {
    if (!amx_usable()) return false;
    std::call_once(g_split_once, [&] { g_split = make_split(matrix.rows); });
    if (g_split == nullptr) return false;
    Batch b{&matrix, g_split, emb, n, (n + TILE_ROWS - 1) / TILE_ROWS * TILE_ROWS, {}, {}, {}, out};
    b.hi.assign(b.n_padded * PROJ_IN, 0);
    b.lo.assign(b.n_padded * PROJ_IN, 0);
    b.bound.resize(n);
    constexpr size_t ROWS_PER_TASK = 32;
    const size_t row_tasks = (n + ROWS_PER_TASK - 1) / ROWS_PER_TASK;
    vuv::parallel_for(row_tasks, [&](size_t t) {
        for (size_t r = t * ROWS_PER_TASK; r < std::min(n, (t + 1) * ROWS_PER_TASK); ++r) {
            b.bound[r] = prepare_row(*g_split, emb + r * PROJ_IN, &b.hi[r * PROJ_IN], &b.lo[r * PROJ_IN]);
        }
    });
    // Pass 1: the tiles, over ranges of column groups.
    constexpr size_t GROUPS_PER_TASK = 8;
    constexpr size_t TASKS = (GROUPS + GROUPS_PER_TASK - 1) / GROUPS_PER_TASK;
    std::vector<std::vector<Open>> open(TASKS);
    vuv::parallel_for(TASKS, [&](size_t t) {
        run_groups(b, t * GROUPS_PER_TASK, std::min(GROUPS, (t + 1) * GROUPS_PER_TASK), open[t]);
    });
    // Pass 2: the undecided sums exactly, gathered by embedding (a counting sort), so that
    // each embedding's value is shared by the lanes of a vector.
    std::vector<size_t> first(n + 1, 0);
    for (const auto& list : open) {
        for (const Open& o : list) ++first[o.row + 1];
    }
    for (size_t r = 0; r < n; ++r) first[r + 1] += first[r];
    std::vector<uint32_t> cols(first[n]);
    {
        std::vector<size_t> fill(first.begin(), first.end() - 1);
        for (const auto& list : open) {
            for (const Open& o : list) cols[fill[o.row]++] = o.col;
        }
    }
    std::vector<std::vector<Open>>().swap(open);
    vuv::parallel_for(row_tasks, [&](size_t t) {
        for (size_t r = t * ROWS_PER_TASK; r < std::min(n, (t + 1) * ROWS_PER_TASK); ++r) {
            exact_signs(b, r, cols.data() + first[r], first[r + 1] - first[r]);
        }
    });
    for (size_t r = 0; r < n; ++r) {
        if (b.bound[r] < 0) project_exact_into(matrix, {emb + r * PROJ_IN, PROJ_IN}, out + r * PROJ_PACKED_BYTES);
    }
    return true;
}

}  // namespace vuv::hd
