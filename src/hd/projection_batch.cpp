// The choice between exact and estimated sums, for one projection and for many at once,
// bit for bit what one exact projection per embedding gives.
//
// A batch is a matrix product, E (n x 384) times M (384 x 10000), of which only the signs
// are kept. The signs must be those of the float32 sums taken in row order without fused
// multiply-add (see project_exact_into); almost every sum is far enough from zero that a cheaper
// estimate with a proven error bound has the same sign, so where the CPU offers a
// lower-precision product at a higher rate, the batch is estimated with it and only the
// undecided sums are computed exactly. Otherwise the exact sums are taken panel by panel
// for many embeddings at once, reading the matrix from the cache instead of memory.
#include "hd/projection_batch.hpp"

#include <atomic>
#include <stdexcept>

namespace vuv::hd {

namespace {

// -1 until a test chooses a kernel; then that kernel's number.
std::atomic<int> g_estimate_kernel{-1};

bool supported(EstimateKernel k) {
    switch (k) {
        case EstimateKernel::Exact: return true;
        case EstimateKernel::Int16: return int16_supported();
        case EstimateKernel::Amx: return amx_batch_supported();
    }
    return false;
}

EstimateKernel chosen_kernel() {
    const int chosen = g_estimate_kernel.load(std::memory_order_acquire);
    if (chosen >= 0) return static_cast<EstimateKernel>(chosen);
    // Looked up once: a projection is short enough for the lookup to show.
    static const EstimateKernel preferred = supported_estimate_kernels().back();
    return preferred;
}

// The chosen kernel, falling back to the exact one where it cannot run.
void run(EstimateKernel k, const ProjectionMatrix& matrix, const float* emb, size_t n, uint8_t* out) {
    if (k == EstimateKernel::Amx && project_batch_amx(matrix, emb, n, out)) return;
    if (k != EstimateKernel::Exact && int16_supported() && project_batch_int16(matrix, emb, n, out)) return;
    project_batch_exact(matrix, emb, n, out);
}

}  // namespace

std::vector<EstimateKernel> supported_estimate_kernels() {
    std::vector<EstimateKernel> out;
    for (EstimateKernel k : {EstimateKernel::Exact, EstimateKernel::Int16, EstimateKernel::Amx})
        if (supported(k)) out.push_back(k);
    return out;
}

void use_estimate_kernel_for_tests(EstimateKernel kernel) {
    if (!supported(kernel)) throw std::logic_error("estimate kernel not supported by this CPU");
    g_estimate_kernel.store(static_cast<int>(kernel), std::memory_order_release);
}

void project_into(const ProjectionMatrix& matrix, std::span<const float> emb, uint8_t* out) {
    if (chosen_kernel() != EstimateKernel::Exact && int16_supported() && project_int16(matrix, emb.data(), out)) {
        return;
    }
    project_exact_into(matrix, emb, out);
}

void project_batch_into(const ProjectionMatrix& matrix, const float* emb, size_t n, uint8_t* out) {
    // In chunks, so that a chunk's embeddings and their integer or bfloat16 parts stay in
    // the cache while every panel of the matrix passes them.
    constexpr size_t CHUNK = 2048;
    for (; n > CHUNK; n -= CHUNK, emb += CHUNK * PROJ_IN, out += CHUNK * PROJ_PACKED_BYTES) {
        project_batch_into(matrix, emb, CHUNK, out);
    }
    if (n == 0) return;
    if (n < BATCH_TILE_MIN) {
        for (size_t r = 0; r < n; ++r) project_into(matrix, {emb + r * PROJ_IN, PROJ_IN}, out + r * PROJ_PACKED_BYTES);
        return;
    }
    run(chosen_kernel(), matrix, emb, n, out);
}

}  // namespace vuv::hd
