// The float32 kernels of the forward pass. Matrix products go to BLAS (cblas_sgemm, one
// BLAS thread per caller: the embedder's own pool supplies the parallelism, so BLAS never
// oversubscribes the cores); the element-wise steps are fused into single passes.
#pragma once

#include <cstddef>
#include <vector>

namespace vuv::embed {

class EmbedPool;

// Makes BLAS run single-threaded inside each caller. Called once per process.
void blas_single_threaded();

enum class Epilogue { Bias, BiasGelu };

// y[n, out] = x[n, in] · wᵀ + b (w is [out, in], row-major), then GELU when asked. The
// output columns are split over the pool when it is given.
void linear(const float* x, size_t n, size_t in, const float* w, const float* b, size_t out, float* y,
            Epilogue epi, EmbedPool* pool);

// Error-function GELU, evaluated in float32: x · ((erf(x · 0.70710677) + 1) · 0.5).
float gelu(float x);

// row = LayerNorm(row + residual) for each of n rows of h values, one pass over each row
// for the sum and the sum of squares (biased variance).
void add_layer_norm(float* rows, const float* residual, size_t n, size_t h, const float* weight,
                    const float* bias, float eps);

// Softmax of each row of s (n_rows × n_cols) after s = s · scale + mask[col].
void scaled_masked_softmax(float* s, size_t n_rows, size_t n_cols, float scale, const float* mask);

// C[m, n] (ldc) = A[m, k] (lda) · B[n, k]ᵀ (ldb), or A · B when b_transposed is false
// (B is then [k, n], ldb).
void matmul(const float* a, size_t lda, const float* b, size_t ldb, bool b_transposed, float* c, size_t ldc,
            size_t m, size_t n, size_t k);

}  // namespace vuv::embed
