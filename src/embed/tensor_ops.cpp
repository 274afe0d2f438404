#include "embed/tensor_ops.hpp"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <mutex>
#include <thread>

#include "embed/pool.hpp"

namespace vuv::embed {

void blas_single_threaded() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

namespace {

// exp for float32 on 8 lanes at once (GCC vector extensions, so it is vectorised whatever
// the optimiser decides): range reduction by ln 2 and a degree-6 polynomial, about 1 ulp
// from the exact value. Inputs below the float32 range give exactly 0, as the additive
// mask requires.
typedef float V8F __attribute__((vector_size(32)));
typedef int32_t V8I __attribute__((vector_size(32)));

// In place on 8 floats (taking memory rather than vector values keeps the vector types
// out of any function interface).
template <class F, class I>
inline void exp_lanes(float* p) {
    F x;
    std::memcpy(&x, p, sizeof x);
    const F lo = F{} - 87.33654f, hi = F{} + 88.72283f;
    const I under = x < lo;
    x = x < lo ? lo : x;
    x = x > hi ? hi : x;
    F fx = x * 1.44269504088896341f + 0.5f;
    F fl = __builtin_convertvector(__builtin_convertvector(fx, I), F);
    fl = fl > fx ? fl - 1.0f : fl;  // floor
    x = x - fl * 0.693359375f;
    x = x - fl * -2.12194440e-4f;
    F z = x * x;
    F y = F{} + 1.9875691500e-4f;
    y = y * x + 1.3981999507e-3f;
    y = y * x + 8.3334519073e-3f;
    y = y * x + 4.1665795894e-2f;
    y = y * x + 1.6666665459e-1f;
    y = y * x + 5.0000001201e-1f;
    y = y * z + x + 1.0f;
    I bits = (__builtin_convertvector(fl, I) + 127) << 23;
    y = y * (F)bits;  // same-size vector cast: reinterprets the bits
    y = under ? F{} : y;
    std::memcpy(p, &y, sizeof y);
}

__attribute__((target_clones("avx2", "default")))
void exp_shifted(float* row, size_t n, float mx) {
    size_t j = 0;
    for (size_t k = 0; k < n; ++k) row[k] = row[k] - mx;
    for (; j + 8 <= n; j += 8) exp_lanes<V8F, V8I>(row + j);
    if (j < n) {  // the tail, padded to a full vector
        float buf[8] = {};
        for (size_t k = j; k < n; ++k) buf[k - j] = row[k];
        exp_lanes<V8F, V8I>(buf);
        for (size_t k = j; k < n; ++k) row[k] = buf[k - j];
    }
}

// GELU on 8 lanes in place: t = erf(x · 0.70710677), t = t + 1, t = t · 0.5, x · t. The
// float32 error function comes from the complementary one, erfc(a) = τ·exp(−a² + P(τ))
// with τ = 1 / (1 + a/2) (a Chebyshev fit with relative error below 1.2e-7 for a ≥ 0), so
// the left tail of GELU, where 1 + erf is tiny, keeps its relative accuracy.
template <class F, class I>
inline void gelu_lanes(float* p) {
    F x;
    std::memcpy(&x, p, sizeof x);
    F u = x * 0.70710677f;
    F a = u < 0.0f ? -u : u;
    F t = 1.0f / (1.0f + 0.5f * a);
    F poly = F{} + 0.17087277f;
    poly = poly * t - 0.82215223f;
    poly = poly * t + 1.48851587f;
    poly = poly * t - 1.13520398f;
    poly = poly * t + 0.27886807f;
    poly = poly * t - 0.18628806f;
    poly = poly * t + 0.09678418f;
    poly = poly * t + 0.37409196f;
    poly = poly * t + 1.00002368f;
    poly = poly * t - 1.26551223f;
    F e = poly - a * a;
    float ebuf[8];
    std::memcpy(ebuf, &e, sizeof e);
    exp_lanes<F, I>(ebuf);
    std::memcpy(&e, ebuf, sizeof e);
    F erfc_a = t * e;
    F erf_u = u < 0.0f ? erfc_a - 1.0f : 1.0f - erfc_a;
    F r = erf_u + 1.0f;
    r = r * 0.5f;
    r = x * r;
    std::memcpy(p, &r, sizeof r);
}

__attribute__((target_clones("avx2", "default")))
void gelu_inplace(float* p, size_t n) {
    size_t j = 0;
    for (; j + 8 <= n; j += 8) gelu_lanes<V8F, V8I>(p + j);
    if (j < n) {
        float buf[8] = {};
        for (size_t k = j; k < n; ++k) buf[k - j] = p[k];
        gelu_lanes<V8F, V8I>(buf);
        for (size_t k = j; k < n; ++k) p[k] = buf[k - j];
    }
}

}  // namespace

float gelu(float x) {
    float buf[8] = {x};
    gelu_inplace(buf, 1);
    return buf[0];
}

void matmul(const float* a, size_t lda, const float* b, size_t ldb, bool b_transposed, float* c, size_t ldc,
            size_t m, size_t n, size_t k) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, b_transposed ? CblasTrans : CblasNoTrans, static_cast<int>(m),
                static_cast<int>(n), static_cast<int>(k), 1.0f, a, static_cast<int>(lda), b,
                static_cast<int>(ldb), 0.0f, c, static_cast<int>(ldc));
}

void linear(const float* x, size_t n, size_t in, const float* w, const float* b, size_t out, float* y,
            Epilogue epi, EmbedPool* pool) {
    // Split the output columns into blocks, one per core at most; tiny products stay whole.
    size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    size_t chunks = 1;
    if (pool && n * in * out >= (1u << 18) && pool->active_runs() < cores)
        chunks = std::min({cores, pool->size() + 1, out / 64});
    chunks = std::max<size_t>(chunks, 1);
    size_t step = ((out + chunks - 1) / chunks + 15) / 16 * 16;
    auto run = [&](size_t ci) {
        size_t c0 = ci * step;
        size_t c1 = std::min(out, c0 + step);
        if (c0 >= c1) return;
        matmul(x, in, w + c0 * in, in, true, y + c0, out, n, c1 - c0, in);
        for (size_t r = 0; r < n; ++r) {
            float* row = y + r * out;
            if (epi == Epilogue::BiasGelu) {
                for (size_t j = c0; j < c1; ++j) row[j] = row[j] + b[j];
                gelu_inplace(row + c0, c1 - c0);
            } else {
                for (size_t j = c0; j < c1; ++j) row[j] = row[j] + b[j];
            }
        }
    };
    if (chunks == 1) run(0);
    else pool->parallel_for(chunks, run);
}

void add_layer_norm(float* rows, const float* residual, size_t n, size_t h, const float* weight,
                    const float* bias, float eps) {
    for (size_t r = 0; r < n; ++r) {
        float* x = rows + r * h;
        if (residual) {
            const float* res = residual + r * h;
            for (size_t j = 0; j < h; ++j) x[j] = x[j] + res[j];
        }
        float sum = 0.0f, sum_sq = 0.0f;
        for (size_t j = 0; j < h; ++j) {
            sum += x[j];
            sum_sq += x[j] * x[j];
        }
        float fh = static_cast<float>(h);
        float mean = sum / fh;
        float var = sum_sq / fh - mean * mean;
        float rstd = 1.0f / std::sqrt(var + eps);
        for (size_t j = 0; j < h; ++j) x[j] = ((x[j] - mean) * rstd) * weight[j] + bias[j];
    }
}


namespace {

// Row maximum and row sum on 8 lanes. The maximum is exact in any order; the sum's order
// is free inside softmax (only float rounding differs).
__attribute__((target_clones("avx2", "default")))
float row_max(const float* row, size_t n) {
    V8F m;
    float init = row[0];
    m = V8F{} + init;
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        V8F x;
        std::memcpy(&x, row + j, sizeof x);
        m = x > m ? x : m;
    }
    float out = init;
    for (int k = 0; k < 8; ++k) out = m[k] > out ? m[k] : out;
    for (; j < n; ++j) out = row[j] > out ? row[j] : out;
    return out;
}

__attribute__((target_clones("avx2", "default")))
float row_sum(const float* row, size_t n) {
    V8F acc = V8F{};
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        V8F x;
        std::memcpy(&x, row + j, sizeof x);
        acc += x;
    }
    float out = 0.0f;
    for (int k = 0; k < 8; ++k) out += acc[k];
    for (; j < n; ++j) out += row[j];
    return out;
}

}  // namespace

void scaled_masked_softmax(float* s, size_t n_rows, size_t n_cols, float scale, const float* mask) {
    for (size_t r = 0; r < n_rows; ++r) {
        float* row = s + r * n_cols;
        for (size_t j = 0; j < n_cols; ++j) row[j] = row[j] * scale + mask[j];
        float mx = row_max(row, n_cols);
        exp_shifted(row, n_cols, mx);
        float sum = row_sum(row, n_cols);
        for (size_t j = 0; j < n_cols; ++j) row[j] = row[j] / sum;
    }
}

}  // namespace vuv::embed
