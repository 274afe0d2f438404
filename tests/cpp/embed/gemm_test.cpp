// The embedder's matrix kernels: every element must be exactly one fused multiply-add chain
// in k order, whatever the shape, the kernel, the rows taken together or the panel range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "embed/gemm.hpp"

using namespace vuv::embed;

namespace {

struct Case {
    size_t m, k, n;
};

// Shapes around the tile heights (12 and 6 rows), the panel width (32), half a panel, and
// k past one cache block (384), which continues the chains through C.
const Case CASES[] = {{1, 1, 1},       {1, 384, 32}, {5, 31, 17},   {12, 384, 1152}, {13, 400, 33},
                      {37, 1000, 100}, {7, 32, 512}, {64, 512, 24}, {25, 1536, 48}};

const GemmKernel KERNELS[] = {GemmKernel::Avx512, GemmKernel::Avx2, GemmKernel::Portable};

std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// The contract, written out: one chain from +0.0, fused (or not, for the portable kernel).
float reference(const float* a, const float* w, size_t k, const float* bias, size_t j, bool fused) {
    float acc = 0.0f;
    for (size_t i = 0; i < k; ++i) acc = fused ? std::fma(a[i], w[i], acc) : acc + a[i] * w[i];
    return bias ? acc + bias[j] : acc;
}

bool same_bits(float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; }

}  // namespace

TEST(EmbedGemm, EveryElementIsOneChainInKOrder) {
    for (GemmKernel kernel : KERNELS) {
        if (!gemm_kernel_supported(kernel)) continue;
        bool fused = kernel != GemmKernel::Portable;
        for (const Case& c : CASES) {
            // A with a wider stride than k, C with a wider stride than n and a sentinel in
            // the columns that must stay untouched.
            size_t lda = c.k + 3, ldc = c.n + 5;
            auto a = random_floats(c.m * lda, 1);
            auto w = random_floats(c.n * c.k, 2);  // [n, k], as a Linear stores it
            auto bias = random_floats(c.n, 3);
            PackedMatrix b = PackedMatrix::from_nk(w.data(), c.k, c.n, c.k);
            const float* biases[] = {nullptr, bias.data()};
            for (const float* bias_p : biases) {
                std::vector<float> out(c.m * ldc, 7.0f);
                gemm_packed_with_kernel_for_tests(kernel, a.data(), lda, c.m, b, 0, b.panels(), bias_p, out.data(),
                                                  ldc);
                for (size_t i = 0; i < c.m; ++i) {
                    for (size_t j = 0; j < c.n; ++j) {
                        float want = reference(a.data() + i * lda, w.data() + j * c.k, c.k, bias_p, j, fused);
                        ASSERT_TRUE(same_bits(out[i * ldc + j], want))
                            << gemm_kernel_name(kernel) << " m=" << c.m << " k=" << c.k << " n=" << c.n << " at (" << i
                            << ", " << j << "): " << out[i * ldc + j] << " != " << want;
                    }
                    for (size_t j = c.n; j < ldc; ++j) ASSERT_EQ(out[i * ldc + j], 7.0f);
                }
            }
        }
    }
}

TEST(EmbedGemm, RowsAndPanelRangesDoNotChangeTheBits) {
    const size_t m = 29, k = 700, n = 200;
    auto a = random_floats(m * k, 4);
    auto w = random_floats(n * k, 5);
    PackedMatrix b = PackedMatrix::from_nk(w.data(), k, n, k);
    std::vector<float> whole(m * n), parts(m * n), row(n);
    gemm_packed(a.data(), k, m, b, 0, b.panels(), nullptr, whole.data(), n);
    // Panels in three uneven ranges, as a split over threads would take them.
    gemm_packed(a.data(), k, m, b, 0, 1, nullptr, parts.data(), n);
    gemm_packed(a.data(), k, m, b, 1, 4, nullptr, parts.data(), n);
    gemm_packed(a.data(), k, m, b, 4, b.panels(), nullptr, parts.data(), n);
    EXPECT_EQ(0, std::memcmp(whole.data(), parts.data(), whole.size() * sizeof(float)));
    // Each row alone.
    for (size_t i = 0; i < m; ++i) {
        gemm_packed(a.data() + i * k, k, 1, b, 0, b.panels(), nullptr, row.data(), n);
        EXPECT_EQ(0, std::memcmp(whole.data() + i * n, row.data(), n * sizeof(float))) << "row " << i;
    }
}

TEST(EmbedGemm, KernelsWithFusedMultiplyAddAgreeBitForBit) {
    if (!gemm_kernel_supported(GemmKernel::Avx512) || !gemm_kernel_supported(GemmKernel::Avx2))
        GTEST_SKIP() << "needs both AVX-512 and AVX2";
    const size_t m = 50, k = 384, n = 96;
    auto a = random_floats(m * k, 6);
    auto w = random_floats(n * k, 7);
    PackedMatrix b = PackedMatrix::from_nk(w.data(), k, n, k);
    std::vector<float> x(m * n), y(m * n);
    gemm_packed_with_kernel_for_tests(GemmKernel::Avx512, a.data(), k, m, b, 0, b.panels(), nullptr, x.data(), n);
    gemm_packed_with_kernel_for_tests(GemmKernel::Avx2, a.data(), k, m, b, 0, b.panels(), nullptr, y.data(), n);
    EXPECT_EQ(0, std::memcmp(x.data(), y.data(), x.size() * sizeof(float)));
}

TEST(EmbedGemm, PackingFromRowsOfKMatchesPackingFromRowsOfN) {
    const size_t k = 45, n = 70;
    auto kn = random_floats(k * n, 8);  // [k, n]
    std::vector<float> nk(n * k);       // its transpose
    for (size_t i = 0; i < k; ++i)
        for (size_t j = 0; j < n; ++j) nk[j * k + i] = kn[i * n + j];
    PackedMatrix x = PackedMatrix::from_nk(nk.data(), k, n, k), y;
    y.assign_kn(kn.data(), n, k, n);
    ASSERT_EQ(x.panels(), y.panels());
    for (size_t p = 0; p < x.panels(); ++p)
        EXPECT_EQ(0, std::memcmp(x.panel(p), y.panel(p), k * PANEL * sizeof(float))) << "panel " << p;
}
