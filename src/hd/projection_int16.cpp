// Projections estimated in 16-bit integers (AVX-512 VNNI), then settled exactly.
//
// Every sum e . m_j is estimated as tau * sigma * Q with Q = sum p_i q_ij, where p and q are
// e and the matrix rounded to 16-bit integers on scales tau (per embedding) and sigma (one
// for the whole matrix). vpdpwssd multiplies pairs of 16-bit values into 32-bit sums, twice
// the products per cycle of float32 multiply-add. Q is the sum of four partial sums over
// 96 inputs each, every one an exact integer sum that provably fits in 32 bits (below).
// With dm = m_j - sigma q_j and de = e - tau p, the float32 row-order sum s that
// project_exact_into computes differs from tau sigma Q by at most
//   |e| |dm| + sigma |de| |q_j|     the rounding to integers (Cauchy-Schwarz on each term)
//   + gamma_400 |e| |m_j|           the float32 sum's own rounding (384 products and sums)
//   + 1024 x 2^-149                 products and sums that fall below the normal range
// with the column norms taken at their maxima over all columns. Dividing by tau sigma gives
// one threshold T per embedding: where |Q| > T, s has Q's sign and is not zero. Q itself is
// added up from its quarters in float32 (each a conversion and an addition, where 64-bit
// integers took five operations), which is within 7 x 2^-24 x 2^33 of Q: T includes that.
// About 0.3 % of the sums of a unit embedding fall within T; those are summed again the
// exact way from a column-major float32 copy of the matrix.
//
// One projection reads the 16-bit copy (7.7 MB) instead of the float32 panels (15.4 MB):
// alone it is bound by the rate at which the matrix comes from the cache, so it takes
// about half the time. A batch is bound by the products instead, and vpdpwssd does twice
// the products per cycle of float32 multiply and add. Both copies (23 MB) are made on the
// first projection and kept for the process, like the matrix.
//
// A partial sum over one quarter of the inputs fits in 32 bits: it is at most the product
// of the quarter's norms |p'| |q'_j| by Cauchy-Schwarz, and the scales keep that product
// below 2^31 for every quarter. Bounding quarters rather than whole sums lets the scales
// be twice as fine, which halves the rounding terms of the bound. vpdpwssd wraps on
// overflow, so a step outside the range would still end right; only the partial sum at
// the end of its quarter must fit, and it does.
//
// An embedding whose norm is zero, tiny or huge (where underflow or overflow of the float32
// sum could dominate) is projected the exact way whole.
#include "hd/projection_batch.hpp"

#include "common/worker_pool.hpp"

#include <immintrin.h>

// GCC 12's AVX-512 headers trip this warning in their own helpers (_mm512_undefined_ps).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace vuv::hd {

namespace {

constexpr size_t VECS = PROJ_PANEL / 16;           // 16-column vectors per panel: 5
constexpr size_t PAIRS = PROJ_IN / 2;              // pairs of inputs per sum: 192
constexpr size_t PANELS = PROJ_OUT / PROJ_PANEL;   // 125
constexpr size_t PANEL_PAIRS = PAIRS * VECS * 32;  // int16 values per panel
constexpr size_t ROWS = 5;                         // embeddings per register block
constexpr size_t PARTS = 4;                        // partial sums per sum
constexpr size_t PART_IN = PROJ_IN / PARTS;        // inputs per partial sum: 96
static_assert(PROJ_IN % (2 * PARTS) == 0 && PROJ_PANEL % 16 == 0);

constexpr double U = 0x1p-24;
double gamma(double n) { return n * U / (1.0 - n * U); }
// Norms computed in double are rounded up by this factor to cover their own rounding.
constexpr double NORM_UP = 1.0 + 1e-9;
// The target for the largest norm of a quarter column of q: its product with the quarter
// norms of p must stay below 2^31, so the two sides share the 31 bits evenly; each 16-bit
// value then stays inside its range (the matrix's largest value is a quarter of its
// largest quarter column norm).
constexpr double Q_NORM = 46000.0;
constexpr double LIMIT = 2147483647.0;

// Lane of column c (0..15) of a vector, and the other way round.
constexpr size_t lane_of(size_t c) { return c ^ 7; }

// The matrix in 16-bit integers, panel by panel: panel p, pair k, vector v holds 16 lanes
// of (q[2k][j], q[2k+1][j]) for j = 80p + 16v + (lane ^ 7), the pairing vpdpwssd
// multiplies. The lanes of each half are in reverse order so that a comparison's mask is
// the packed code itself: lane l is mask bit l, and column 16v + k wants bit 0x80 >> k of
// byte 2v (k < 8) or 2v + 1.
struct Int16Matrix {
    std::unique_ptr<int16_t, decltype(&std::free)> q{nullptr, &std::free};
    // The float32 matrix column by column (value (i, j) at j * 384 + i), for the sums that
    // are settled exactly: each is one contiguous column, 24 cache lines, where the panels
    // spread it over 384.
    std::unique_ptr<float, decltype(&std::free)> columns{nullptr, &std::free};
    double sigma = 0;
    double q_norm = 0;       // max over columns of |q_j|
    double q_part_norm = 0;  // max over columns and quarters of |q'_j|
    double dm_norm = 0;      // max over columns of |m_j - sigma q_j|
    double m_norm = 0;       // max over columns of |m_j|
};

// Reads the panel copy, which projections keep resident: the row-major matrix lives in the
// module file's pages, which would be read back into memory for this alone.
// Built for AVX-512 like its only callers, so that rounding is one instruction.
__attribute__((target("avx512f"))) const Int16Matrix* make_int16(const float* panels) {
    // Both passes walk the panels in memory order, value (i, j) of panel p at
    // x[i * 80 + c] with j = 80p + c: the copies are made on a projection's first call.
    std::vector<double> sq(PROJ_OUT * PARTS, 0.0);  // quarter by quarter
    for (size_t p = 0; p < PANELS; ++p) {
        const float* x = panels + p * PROJ_IN * PROJ_PANEL;
        for (size_t i = 0; i < PROJ_IN; ++i) {
            double* row = sq.data() + i / PART_IN * PROJ_OUT + p * PROJ_PANEL;
            for (size_t c = 0; c < PROJ_PANEL; ++c)
                row[c] += static_cast<double>(x[i * PROJ_PANEL + c]) * x[i * PROJ_PANEL + c];
        }
    }
    double m_norm = 0, m_part_norm = 0;
    for (size_t j = 0; j < PROJ_OUT; ++j) {
        double whole = 0;
        for (size_t part = 0; part < PARTS; ++part) {
            whole += sq[part * PROJ_OUT + j];
            m_part_norm = std::max(m_part_norm, std::sqrt(sq[part * PROJ_OUT + j]) * NORM_UP);
        }
        m_norm = std::max(m_norm, std::sqrt(whole) * NORM_UP);
    }
    const double sigma = m_part_norm / Q_NORM;
    std::unique_ptr<int16_t, decltype(&std::free)> q{
        static_cast<int16_t*>(alloc_huge(PANELS * PANEL_PAIRS * sizeof(int16_t))), &std::free};
    std::unique_ptr<float, decltype(&std::free)> columns{static_cast<float*>(alloc_huge(PROJ_MATRIX_BYTES)),
                                                         &std::free};
    if (q == nullptr || columns == nullptr) return nullptr;
    std::vector<double> q_sq(PROJ_OUT * PARTS, 0.0), dm_sq(PROJ_OUT, 0.0);
    for (size_t p = 0; p < PANELS; ++p) {
        for (size_t i = 0; i < PROJ_IN; ++i) {
            for (size_t c = 0; c < PROJ_PANEL; ++c) {
                const size_t j = p * PROJ_PANEL + c;
                const double x = panels[(p * PROJ_IN + i) * PROJ_PANEL + c];
                const double r = std::nearbyint(x / sigma);
                // A column with most of its weight in one value could reach Q_NORM.
                if (std::fabs(r) > 32767.0) return nullptr;
                const auto v = static_cast<int16_t>(r);
                q.get()[((p * PAIRS + i / 2) * VECS + c / 16) * 32 + 2 * lane_of(c % 16) + i % 2] = v;
                columns.get()[j * PROJ_IN + i] = static_cast<float>(x);
                q_sq[i / PART_IN * PROJ_OUT + j] += r * r;
                const double d = x - sigma * r;
                dm_sq[j] += d * d;
            }
        }
    }
    auto* out = new Int16Matrix;
    out->q = std::move(q);
    out->columns = std::move(columns);
    out->sigma = sigma;
    out->m_norm = m_norm;
    for (size_t j = 0; j < PROJ_OUT; ++j) {
        double whole = 0;
        for (size_t part = 0; part < PARTS; ++part) {
            whole += q_sq[part * PROJ_OUT + j];
            out->q_part_norm = std::max(out->q_part_norm, std::sqrt(q_sq[part * PROJ_OUT + j]) * NORM_UP);
        }
        out->q_norm = std::max(out->q_norm, std::sqrt(whole) * NORM_UP);
        out->dm_norm = std::max(out->dm_norm, std::sqrt(dm_sq[j]) * NORM_UP + 1e-12);
    }
    return out;
}

std::once_flag g_int16_once;
const Int16Matrix* g_int16 = nullptr;

// An embedding rounded to 16-bit integers, and its threshold; threshold < 0: projected
// the exact way whole.
__attribute__((target("avx512f"))) float prepare_row(const Int16Matrix& m, const float* e, int16_t* p) {
    double e2 = 0, e_max = 0, e_part_max = 0;
    for (size_t part = 0; part < PARTS; ++part) {
        double part2 = 0;
        for (size_t i = part * PART_IN; i < (part + 1) * PART_IN; ++i) {
            part2 += static_cast<double>(e[i]) * e[i];
            e_max = std::max(e_max, std::fabs(static_cast<double>(e[i])));
        }
        e2 += part2;
        e_part_max = std::max(e_part_max, std::sqrt(part2) * NORM_UP);
    }
    const double ne = std::sqrt(e2) * NORM_UP;
    // Far from overflow (every partial sum stays below 2^103) and from the range where
    // underflow would swamp the bound; zero has no scale.
    if (!(ne * m.m_norm < 0x1p100) || !(ne > 0x1p-60)) return -1;
    // |p'| <= |e'| / tau + |rounding| <= |e'| / tau + 5, kept below 2^31 / |q'_j|.
    const double p_part_max = LIMIT / m.q_part_norm - 16.0;
    const double tau = std::max(e_part_max / (p_part_max - 16.0), e_max / 32767.0);
    double de2 = 0;
    for (size_t part = 0; part < PARTS; ++part) {
        int64_t p2 = 0;
        for (size_t i = part * PART_IN; i < (part + 1) * PART_IN; ++i) {
            const double r = std::nearbyint(e[i] / tau);
            p[i] = static_cast<int16_t>(r);
            p2 += static_cast<int64_t>(r) * static_cast<int64_t>(r);
            const double d = e[i] - tau * r;
            de2 += d * d;
        }
        if (!(std::sqrt(static_cast<double>(p2)) * NORM_UP * m.q_part_norm < LIMIT)) return -1;
    }
    // The last term covers the rounding of each d above.
    const double nde = std::sqrt(de2) * NORM_UP + ne * 1e-12;
    const double bound = ne * m.dm_norm + m.sigma * nde * m.q_norm + gamma(400) * ne * m.m_norm + 1024 * 0x1p-149;
    // The float32 sum of the quarters: 4 conversions and 3 additions, each off by at most
    // 2^-24 of a value below 4 x 2^31.
    const double t = bound / (tau * m.sigma) * (1.0 + 1e-6) + (2 * PARTS - 1) * 0x1p-24 * PARTS * 0x1p31;
    // |Q| < 4 x 2^31: a larger threshold settles nothing.
    if (!(t < 0x1p40)) return -1;
    return std::nextafter(static_cast<float>(t), INFINITY);
}

// A sum the estimate could not settle: its embedding, the code that gets its bit, and
// its column of the matrix.
struct Open {
    const float* emb;
    uint8_t* code;
    uint32_t col;
};

struct Batch {
    const ProjectionMatrix* matrix;
    const Int16Matrix* m;
    const float* emb;  // n x 384
    size_t n;
    int16_t* p;    // n x 384, then zero rows up to a whole block
    float* thr;    // per embedding
    uint8_t* out;  // n x 1250
};

// acc += the products of the 16-bit pairs of m and e, lane by lane, in 32 bits.
__attribute__((target("avx512f,avx512vnni"), always_inline)) inline void dpwssd(__m512i& acc, __m512i m, __m512i e) {
    asm("vpdpwssd %[m], %[e], %[acc]" : [acc] "+v"(acc) : [m] "v"(m), [e] "v"(e));
}

// Rows [r0, r0 + 5) against panel `panel` (rows past n are zero padding): the estimates
// quarter by quarter,
// their settled bits written, the rest appended to open. The 25 sums live in named
// registers, and each product is one asm statement that adds into its register in place:
// through the intrinsic, g++ 12 copied every sum to another register and to the stack at
// each step.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void estimate_block(const Batch& b, size_t panel, size_t r0,
                                                                           std::vector<Open>& open) {
    const __m512i* mq = reinterpret_cast<const __m512i*>(b.m->q.get() + panel * PANEL_PAIRS);
    const int16_t* p = b.p + r0 * PROJ_IN;
    alignas(64) int32_t est[PARTS][ROWS][PROJ_PANEL];
    for (size_t part = 0; part < PARTS; ++part) {
#define VUV_ROW_ACC(r)                                                                                 \
    __m512i a##r##0 = _mm512_setzero_si512(), a##r##1 = a##r##0, a##r##2 = a##r##0, a##r##3 = a##r##0, \
            a##r##4 = a##r##0;
        VUV_ROW_ACC(0)
        VUV_ROW_ACC(1)
        VUV_ROW_ACC(2)
        VUV_ROW_ACC(3)
        VUV_ROW_ACC(4)
#undef VUV_ROW_ACC
        for (size_t k = part * PART_IN / 2; k < (part + 1) * PART_IN / 2; ++k) {
            const __m512i m0 = _mm512_load_si512(mq + k * VECS), m1 = _mm512_load_si512(mq + k * VECS + 1),
                          m2 = _mm512_load_si512(mq + k * VECS + 2), m3 = _mm512_load_si512(mq + k * VECS + 3),
                          m4 = _mm512_load_si512(mq + k * VECS + 4);
#define VUV_ROW_STEP(r)                                            \
    {                                                              \
        int32_t pair;                                              \
        std::memcpy(&pair, p + (r)*PROJ_IN + 2 * k, sizeof(pair)); \
        const __m512i e = _mm512_set1_epi32(pair);                 \
        dpwssd(a##r##0, m0, e);                                    \
        dpwssd(a##r##1, m1, e);                                    \
        dpwssd(a##r##2, m2, e);                                    \
        dpwssd(a##r##3, m3, e);                                    \
        dpwssd(a##r##4, m4, e);                                    \
    }
            VUV_ROW_STEP(0) VUV_ROW_STEP(1) VUV_ROW_STEP(2) VUV_ROW_STEP(3) VUV_ROW_STEP(4)
#undef VUV_ROW_STEP
        }
#define VUV_ROW_STORE(r)                            \
    _mm512_store_si512(&est[part][r][0], a##r##0);  \
    _mm512_store_si512(&est[part][r][16], a##r##1); \
    _mm512_store_si512(&est[part][r][32], a##r##2); \
    _mm512_store_si512(&est[part][r][48], a##r##3); \
    _mm512_store_si512(&est[part][r][64], a##r##4);
        VUV_ROW_STORE(0) VUV_ROW_STORE(1) VUV_ROW_STORE(2) VUV_ROW_STORE(3) VUV_ROW_STORE(4)
#undef VUV_ROW_STORE
    }
    for (size_t r = 0; r < ROWS && r0 + r < b.n; ++r) {
        const float t = b.thr[r0 + r];
        if (t < 0) continue;  // projected whole elsewhere
        const __m512 thr = _mm512_set1_ps(t), zero = _mm512_setzero_ps();
        uint8_t* dst = b.out + (r0 + r) * PROJ_PACKED_BYTES + panel * (PROJ_PANEL / 8);
        const size_t open_before = open.size();
        for (size_t v = 0; v < VECS; ++v) {
            __m512 q = _mm512_cvtepi32_ps(_mm512_load_si512(&est[0][r][16 * v]));
            for (size_t part = 1; part < PARTS; ++part) {
                q = _mm512_add_ps(q, _mm512_cvtepi32_ps(_mm512_load_si512(&est[part][r][16 * v])));
            }
            const uint16_t pos = _mm512_cmp_ps_mask(q, zero, _CMP_GT_OQ);
            const uint32_t settled = _mm512_cmp_ps_mask(_mm512_abs_ps(q), thr, _CMP_GT_OQ);
            std::memcpy(dst + 2 * v, &pos, sizeof(pos));  // little-endian: byte 2v first
            for (uint32_t u = ~settled & 0xFFFFu; u != 0; u &= u - 1) {
                open.push_back({b.emb + (r0 + r) * PROJ_IN, b.out + (r0 + r) * PROJ_PACKED_BYTES,
                                static_cast<uint32_t>(panel * PROJ_PANEL + 16 * v + lane_of(std::countr_zero(u)))});
            }
        }
        // The embedding of an open sum is read again when the panel's sums are settled:
        // fetched now, it waits in the second-level cache instead of the third.
        if (open.size() != open_before) {
            const auto* row = reinterpret_cast<const char*>(b.emb + (r0 + r) * PROJ_IN);
            for (size_t line = 0; line < PROJ_IN * sizeof(float); line += 64) _mm_prefetch(row + line, _MM_HINT_T1);
        }
    }
}

// Transposes the 16 x 16 floats held one row per register.
__attribute__((target("avx512f"), always_inline)) inline void transpose16(__m512 r[16]) {
    __m512 t[16], u[16];
    for (int k = 0; k < 8; ++k) {
        t[2 * k] = _mm512_unpacklo_ps(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm512_unpackhi_ps(r[2 * k], r[2 * k + 1]);
    }
    for (int k = 0; k < 4; ++k) {
        u[4 * k] = _mm512_shuffle_ps(t[4 * k], t[4 * k + 2], 0x44);
        u[4 * k + 1] = _mm512_shuffle_ps(t[4 * k], t[4 * k + 2], 0xEE);
        u[4 * k + 2] = _mm512_shuffle_ps(t[4 * k + 1], t[4 * k + 3], 0x44);
        u[4 * k + 3] = _mm512_shuffle_ps(t[4 * k + 1], t[4 * k + 3], 0xEE);
    }
    for (int k = 0; k < 4; ++k) {
        t[k] = _mm512_shuffle_f32x4(u[k], u[4 + k], 0x88);
        t[4 + k] = _mm512_shuffle_f32x4(u[k], u[4 + k], 0xDD);
        t[8 + k] = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0x88);
        t[12 + k] = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0xDD);
    }
    for (int k = 0; k < 4; ++k) {
        r[k] = _mm512_shuffle_f32x4(t[k], t[8 + k], 0x88);
        r[4 + k] = _mm512_shuffle_f32x4(t[4 + k], t[12 + k], 0x88);
        r[8 + k] = _mm512_shuffle_f32x4(t[k], t[8 + k], 0xDD);
        r[12 + k] = _mm512_shuffle_f32x4(t[4 + k], t[12 + k], 0xDD);
    }
}

// The open sums, 16 at a time in vector lanes (any mix of embeddings and columns). Each
// lane multiplies and then adds, rows 0..383 of the matrix in order, exactly as
// project_exact_into's columns do, so its bit is project_exact_into's. The lanes' values
// are not gathered (a gather cost tens of cycles here): 16 consecutive products of each
// lane are formed from contiguous loads of its embedding and its column, and transposed
// into 16 vectors, one per row of the matrix.
__attribute__((target("avx512f"))) void settle_open(const float* columns, const Open* open, size_t count) {
    __m512 r[16];
    for (size_t first = 0; first < count; first += 16) {
        const size_t lanes = std::min<size_t>(16, count - first);
        const float* e[16];
        const float* col[16];
        for (size_t l = 0; l < 16; ++l) {
            const Open& o = open[first + std::min(l, lanes - 1)];
            e[l] = o.emb;
            col[l] = columns + size_t{o.col} * PROJ_IN;
        }
        __m512 acc = _mm512_setzero_ps();
        for (size_t i0 = 0; i0 < PROJ_IN; i0 += 16) {
            for (size_t l = 0; l < 16; ++l)
                r[l] = _mm512_mul_ps(_mm512_loadu_ps(e[l] + i0), _mm512_load_ps(col[l] + i0));
            transpose16(r);
            for (size_t k = 0; k < 16; ++k) acc = _mm512_add_ps(acc, r[k]);
        }
        const __mmask16 nonneg = _mm512_cmp_ps_mask(acc, _mm512_setzero_ps(), _CMP_GE_OQ);
        for (size_t l = 0; l < lanes; ++l) {
            const Open& o = open[first + l];
            uint8_t& byte = o.code[o.col / 8];
            const auto mask = static_cast<uint8_t>(0x80u >> (o.col % 8));
            byte = ((nonneg >> l) & 1u) ? (byte | mask) : (byte & ~mask);
        }
    }
}

void run_panel(const Batch& b, size_t panel, std::vector<Open>& open) {
    open.clear();
    // The panel's float32 columns, needed once the estimates are done, are brought into the
    // cache a few lines per block meanwhile, while the loads wait on the products anyway.
    const auto* fp = reinterpret_cast<const char*>(b.m->columns.get() + panel * PROJ_PANEL * PROJ_IN);
    constexpr size_t LINES = PROJ_IN * PROJ_PANEL * sizeof(float) / 64;
    const size_t blocks = (b.n + ROWS - 1) / ROWS, per_block = (LINES + blocks - 1) / blocks;
    size_t line = 0;
    for (size_t r0 = 0; r0 < b.n; r0 += ROWS) {
        for (size_t end = std::min(LINES, line + per_block); line < end; ++line) {
            _mm_prefetch(fp + 64 * line, _MM_HINT_T1);
        }
        estimate_block(b, panel, r0, open);
    }
    settle_open(b.m->columns.get(), open.data(), open.size());
}

// ---- one embedding ------------------------------------------------------------------

// Panels [first, last) of one embedding (16-bit parts p, threshold t): the estimates, their
// settled bits, then the open sums exactly. The products take the matrix straight from
// memory (there is nothing to share it with), and the quarters are added in registers.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void project_panels_int16(const Int16Matrix& m, const int16_t* p,
                                                                                 float t, const float* e, size_t first,
                                                                                 size_t last, uint8_t* out) {
    Open open[4 * PROJ_PANEL];
    size_t n_open = 0;
    const __m512 thr = _mm512_set1_ps(t), zero = _mm512_setzero_ps();
    for (size_t panel = first; panel < last; ++panel) {
        const __m512i* mq = reinterpret_cast<const __m512i*>(m.q.get() + panel * PANEL_PAIRS);
        __m512 q0 = zero, q1 = zero, q2 = zero, q3 = zero, q4 = zero;
        for (size_t part = 0; part < PARTS; ++part) {
            __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0, a4 = a0;
            for (size_t k = part * PART_IN / 2; k < (part + 1) * PART_IN / 2; ++k) {
                int32_t pair;
                std::memcpy(&pair, p + 2 * k, sizeof(pair));
                const __m512i ek = _mm512_set1_epi32(pair);
                const __m512i* row = mq + k * VECS;
                asm("vpdpwssd %[m0], %[e], %[a0]\n\t"
                    "vpdpwssd %[m1], %[e], %[a1]\n\t"
                    "vpdpwssd %[m2], %[e], %[a2]\n\t"
                    "vpdpwssd %[m3], %[e], %[a3]\n\t"
                    "vpdpwssd %[m4], %[e], %[a4]"
                    : [a0] "+v"(a0), [a1] "+v"(a1), [a2] "+v"(a2), [a3] "+v"(a3), [a4] "+v"(a4)
                    : [m0] "m"(row[0]), [m1] "m"(row[1]), [m2] "m"(row[2]), [m3] "m"(row[3]), [m4] "m"(row[4]),
                      [e] "v"(ek));
            }
            // 0 + x is x, so the first quarter's sum is its conversion, as in the batch.
            q0 = _mm512_add_ps(q0, _mm512_cvtepi32_ps(a0));
            q1 = _mm512_add_ps(q1, _mm512_cvtepi32_ps(a1));
            q2 = _mm512_add_ps(q2, _mm512_cvtepi32_ps(a2));
            q3 = _mm512_add_ps(q3, _mm512_cvtepi32_ps(a3));
            q4 = _mm512_add_ps(q4, _mm512_cvtepi32_ps(a4));
        }
        uint8_t* dst = out + panel * (PROJ_PANEL / 8);
        const __m512 qs[VECS] = {q0, q1, q2, q3, q4};
        for (size_t v = 0; v < VECS; ++v) {
            const uint16_t pos = _mm512_cmp_ps_mask(qs[v], zero, _CMP_GT_OQ);
            const uint32_t settled = _mm512_cmp_ps_mask(_mm512_abs_ps(qs[v]), thr, _CMP_GT_OQ);
            std::memcpy(dst + 2 * v, &pos, sizeof(pos));
            for (uint32_t u = ~settled & 0xFFFFu; u != 0; u &= u - 1) {
                open[n_open++] = {e, out,
                                  static_cast<uint32_t>(panel * PROJ_PANEL + 16 * v + lane_of(std::countr_zero(u)))};
            }
        }
        // Settled at the end, or before another panel could overfill the buffer.
        if (n_open > 0 && (n_open > std::size(open) - PROJ_PANEL || panel + 1 == last)) {
            settle_open(m.columns.get(), open, n_open);
            n_open = 0;
        }
    }
}

// The 16-bit copy of the matrix, made on first use and kept for the process; null when it
// could not be made.
const Int16Matrix* int16_matrix(const ProjectionMatrix& matrix) {
    std::call_once(g_int16_once, [&] { g_int16 = make_int16(matrix.panels); });
    return g_int16;
}

}  // namespace

bool int16_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vnni");
}

bool project_int16(const ProjectionMatrix& matrix, const float* emb, uint8_t* out) {
    const Int16Matrix* m = int16_matrix(matrix);
    if (m == nullptr) return false;
    alignas(64) int16_t p[PROJ_IN];
    const float t = prepare_row(*m, emb, p);
    if (t < 0) return false;
    // On the calling thread alone. Reading half the bytes, one thread takes about a third
    // of a float32 matrix-vector product's time, and it takes it every time: a pool
    // thread would save tens of microseconds when it is awake and on another core, and
    // cost more than that when it must be woken, shares the caller's core, or is
    // preempted holding a share the caller then waits for.
    project_panels_int16(*m, p, t, emb, 0, PANELS, out);
    return true;
}

bool project_batch_int16(const ProjectionMatrix& matrix, const float* emb, size_t n, uint8_t* out) {
    if (int16_matrix(matrix) == nullptr) return false;
    // Kept by the calling thread from batch to batch: fresh memory for them each time cost
    // more in page faults than preparing the rows.
    thread_local std::vector<int16_t> parts;
    thread_local std::vector<float> thresholds;
    const size_t padded = (n + ROWS - 1) / ROWS * ROWS;
    if (parts.size() < padded * PROJ_IN) parts.resize(padded * PROJ_IN);
    if (thresholds.size() < n) thresholds.resize(n);
    std::fill(parts.begin() + static_cast<ptrdiff_t>(n * PROJ_IN),
              parts.begin() + static_cast<ptrdiff_t>(padded * PROJ_IN), 0);
    Batch b{&matrix, g_int16, emb, n, parts.data(), thresholds.data(), out};
    constexpr size_t ROWS_PER_TASK = 64;
    vuv::parallel_for((n + ROWS_PER_TASK - 1) / ROWS_PER_TASK, [&](size_t t) {
        for (size_t r = t * ROWS_PER_TASK; r < std::min(n, (t + 1) * ROWS_PER_TASK); ++r) {
            b.thr[r] = prepare_row(*g_int16, emb + r * PROJ_IN, b.p + r * PROJ_IN);
        }
    });
    vuv::parallel_for(PANELS, [&](size_t panel) {
        thread_local std::vector<Open> open;
        run_panel(b, panel, open);
    });
    for (size_t r = 0; r < n; ++r) {
        if (b.thr[r] < 0) project_exact_into(matrix, {emb + r * PROJ_IN, PROJ_IN}, out + r * PROJ_PACKED_BYTES);
    }
    return true;
}

}  // namespace vuv::hd
