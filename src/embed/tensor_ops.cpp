#include "embed/tensor_ops.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vuv::embed {

namespace {

// 16 lanes through GCC vector extensions: the compiler maps them onto one AVX-512
// register, two AVX2 registers or four SSE registers, lane semantics unchanged.
typedef float V16F __attribute__((vector_size(64)));
typedef int32_t V16I __attribute__((vector_size(64)));
constexpr size_t LANES = 16;

#define VUV_EMBED_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
// The helpers below take and return 16-lane values; they are always inlined into the
// clones above (and so compiled for each clone's instruction set), so no vector ever
// crosses a real call and the ABI note GCC gives for such signatures does not apply.
#define VUV_LANES_INLINE [[gnu::always_inline]] inline
#pragma GCC diagnostic ignored "-Wpsabi"

VUV_LANES_INLINE V16F load16(const float* p) {
    V16F v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

VUV_LANES_INLINE void store16(float* p, V16F v) { std::memcpy(p, &v, sizeof v); }

// The first n (< 16) floats at p, zero elsewhere.
VUV_LANES_INLINE V16F load_tail(const float* p, size_t n) {
    float buf[LANES] = {};
    std::memcpy(buf, p, n * sizeof(float));
    return load16(buf);
}

VUV_LANES_INLINE void store_tail(float* p, V16F v, size_t n) {
    float buf[LANES];
    store16(buf, v);
    std::memcpy(p, buf, n * sizeof(float));
}

// The pairwise fold of the 16 partial sums described in the header.
VUV_LANES_INLINE float fold(V16F v) {
    float s[LANES];
    store16(s, v);
    for (size_t w = LANES / 2; w >= 1; w /= 2)
        for (size_t i = 0; i < w; ++i) s[i] = s[i] + s[i + w];
    return s[0];
}

// exp for float32, per lane: range reduction by ln 2 and a degree-6 polynomial, about
// 1 ulp from the exact value. Inputs below the float32 range give exactly 0, as the
// additive mask requires.
VUV_LANES_INLINE V16F exp16(V16F x) {
    const V16F lo = V16F{} - 87.33654f, hi = V16F{} + 88.72283f;
    const V16I under = x < lo;
    x = x < lo ? lo : x;
    x = x > hi ? hi : x;
    // n = round(x·log2 e) by the rounding of one float32 add: 1.5·2²³ + t keeps no bits
    // below the units, and the low bits of its mantissa hold n itself (cheaper than a
    // conversion to integer and back).
    constexpr float ROUNDER = 12582912.0f;
    const V16F shifted = x * 1.44269504088896341f + ROUNDER;
    const V16F fl = shifted - ROUNDER;
    x = x - fl * 0.693359375f;
    x = x - fl * -2.12194440e-4f;
    V16F z = x * x;
    V16F y = V16F{} + 1.9875691500e-4f;
    y = y * x + 1.3981999507e-3f;
    y = y * x + 8.3334519073e-3f;
    y = y * x + 4.1665795894e-2f;
    y = y * x + 1.6666665459e-1f;
    y = y * x + 5.0000001201e-1f;
    y = y * z + x + 1.0f;
    // 0x4B400000 is the bit pattern of ROUNDER; the vector cast reinterprets the bits.
    V16I bits = ((V16I)shifted + (127 - 0x4B400000)) << 23;
    y = y * (V16F)bits;
    return under ? V16F{} : y;
}

// GELU per lane: t = erf(x · 0.70710677), t = t + 1, t = t · 0.5, x · t. The float32
// error function comes from the complementary one, erfc(a) = τ·exp(−a² + P(τ)) with
// τ = 1 / (1 + a/2) (a Chebyshev fit with relative error below 1.2e-7 for a ≥ 0), so the
// left tail of GELU, where 1 + erf is tiny, keeps its relative accuracy.
VUV_LANES_INLINE V16F gelu16(V16F x) {
    V16F u = x * 0.70710677f;
    V16F a = u < 0.0f ? -u : u;
    V16F t = 1.0f / (1.0f + 0.5f * a);
    V16F poly = V16F{} + 0.17087277f;
    poly = poly * t - 0.82215223f;
    poly = poly * t + 1.48851587f;
    poly = poly * t - 1.13520398f;
    poly = poly * t + 0.27886807f;
    poly = poly * t - 0.18628806f;
    poly = poly * t + 0.09678418f;
    poly = poly * t + 0.37409196f;
    poly = poly * t + 1.00002368f;
    poly = poly * t - 1.26551223f;
    V16F erfc_a = t * exp16(poly - a * a);
    V16F erf_u = u < 0.0f ? erfc_a - 1.0f : 1.0f - erfc_a;
    V16F r = erf_u + 1.0f;
    r = r * 0.5f;
    return x * r;
}

}  // namespace

VUV_EMBED_CLONES
void gelu_inplace(float* p, size_t n) {
    size_t j = 0;
    for (; j + LANES <= n; j += LANES) store16(p + j, gelu16(load16(p + j)));
    if (j < n) store_tail(p + j, gelu16(load_tail(p + j, n - j)), n - j);
}

float gelu(float x) {
    gelu_inplace(&x, 1);
    return x;
}

VUV_EMBED_CLONES
void add_layer_norm(float* rows, const float* residual, size_t n, size_t h, const float* weight, const float* bias,
                    float eps) {
    for (size_t r = 0; r < n; ++r) {
        float* x = rows + r * h;
        if (residual) {
            const float* res = residual + r * h;
            for (size_t j = 0; j < h; ++j) x[j] = x[j] + res[j];
        }
        V16F sum = V16F{}, sum_sq = V16F{};
        size_t j = 0;
        for (; j + LANES <= h; j += LANES) {
            V16F v = load16(x + j);
            sum = sum + v;
            sum_sq = sum_sq + v * v;
        }
        if (j < h) {
            V16F v = load_tail(x + j, h - j);
            sum = sum + v;
            sum_sq = sum_sq + v * v;
        }
        float fh = static_cast<float>(h);
        float mean = fold(sum) / fh;
        float var = fold(sum_sq) / fh - mean * mean;
        float rstd = 1.0f / std::sqrt(var + eps);
        for (j = 0; j < h; ++j) x[j] = ((x[j] - mean) * rstd) * weight[j] + bias[j];
    }
}

VUV_EMBED_CLONES
float softmax_numerators(float* row, size_t n, float scale, const float* mask) {
    // Scaled and masked in the same pass that takes the maximum (exact in any order, so
    // it is taken lane-wise).
    float mx = row[0] * scale + mask[0];
    V16F m16 = V16F{} + mx;
    size_t j = 0;
    for (; j + LANES <= n; j += LANES) {
        V16F v = load16(row + j) * scale + load16(mask + j);
        store16(row + j, v);
        m16 = v > m16 ? v : m16;
    }
    for (size_t i = 0; i < LANES; ++i) mx = m16[i] > mx ? m16[i] : mx;
    for (; j < n; ++j) {
        row[j] = row[j] * scale + mask[j];
        mx = row[j] > mx ? row[j] : mx;
    }
    V16F sum = V16F{};
    j = 0;
    for (; j + LANES <= n; j += LANES) {
        V16F e = exp16(load16(row + j) - mx);
        store16(row + j, e);
        sum = sum + e;
    }
    if (j < n) {
        V16F e = exp16(load_tail(row + j, n - j) - mx);
        // Lanes past the row hold exp(0 − mx), not zero: keep them out of the sum.
        float buf[LANES] = {};
        store16(buf, e);
        std::memset(buf + (n - j), 0, (LANES - (n - j)) * sizeof(float));
        e = load16(buf);
        store_tail(row + j, e, n - j);
        sum = sum + e;
    }
    return fold(sum);
}

}  // namespace vuv::embed
