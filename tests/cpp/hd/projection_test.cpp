#include "hd/projection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace vuv::hd;

TEST(HdProjection, EmbeddedMatrixIsLockedAndAligned) {
    auto bytes = embedded_projection_bytes();
    ASSERT_EQ(bytes.size(), PROJ_MATRIX_BYTES);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % 64, 0u);
    EXPECT_TRUE(validate_projection_bytes(bytes).has_value());
}

TEST(HdProjection, ValidationRefusesLengthThenDigest) {
    auto bytes = embedded_projection_bytes();
    auto shorter = validate_projection_bytes(bytes.first(bytes.size() - 4));
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().message, "projection matrix length is not 15360000 bytes");
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    copy[PROJ_MATRIX_BYTES - 1] ^= 0x80;
    auto drifted = validate_projection_bytes(copy);
    ASSERT_FALSE(drifted);
    EXPECT_EQ(drifted.error().message, "projection matrix hash drifted from the locked value");
}

TEST(HdProjection, EmbeddingChecks) {
    std::vector<float> emb(PROJ_IN, 0.5f);
    EXPECT_TRUE(check_embedding(emb).has_value());
    EXPECT_EQ(check_embedding(std::span<const float>(emb).first(383)).error().message(),
              "length mismatch: expected 384, got 383");
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        emb[383] = bad;
        EXPECT_EQ(check_embedding(emb).error().kind(), HvError::Kind::NonFinite);
    }
    emb[383] = std::numeric_limits<float>::max();
    EXPECT_TRUE(check_embedding(emb).has_value());
}

TEST(HdProjection, RowOrderAccumulation) {
    // A small hand check of the kernel on the real matrix: with a one-hot embedding the
    // accumulator is the matrix row itself.
    auto m = projection_matrix();
    ASSERT_TRUE(m.has_value());
    std::vector<float> emb(PROJ_IN, 0.0f);
    emb[7] = -1.0f;
    std::vector<uint8_t> out(PROJ_PACKED_BYTES);
    project_into(**m, emb, out.data());
    for (size_t j = 0; j < PROJ_OUT; ++j) {
        const float acc = -(*m)->rows[7 * PROJ_OUT + j];
        const bool bit = (out[j / 8] >> (7 - j % 8)) & 1;
        ASSERT_EQ(bit, acc >= 0.0f) << j;
    }
}

// The bits of the sequential definition, computed one column at a time.
std::vector<uint8_t> sequential_signs(const float* rows, const float* emb) {
    std::vector<uint8_t> want(PROJ_PACKED_BYTES, 0);
    for (size_t j = 0; j < PROJ_OUT; ++j) {
        float acc = 0.0f;
        for (size_t i = 0; i < PROJ_IN; ++i) acc = acc + emb[i] * rows[i * PROJ_OUT + j];
        if (acc >= 0.0f) want[j / 8] |= static_cast<uint8_t>(0x80u >> (j % 8));
    }
    return want;
}

// Every exact kernel the dispatcher can choose gives the bits of the sequential definition.
TEST(HdProjection, EveryKernelMatchesTheSequentialSum) {
    auto m = projection_matrix();
    ASSERT_TRUE(m.has_value());
    std::mt19937 gen(5);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<std::vector<float>> embs;
    for (int k = 0; k < 3; ++k) {
        std::vector<float> e(PROJ_IN);
        for (auto& v : e) v = dist(gen);
        embs.push_back(e);
    }
    embs.push_back(std::vector<float>(PROJ_IN, -0.0f));
    embs.push_back(std::vector<float>(PROJ_IN, std::numeric_limits<float>::max()));
    for (const auto& emb : embs) {
        const std::vector<uint8_t> want = sequential_signs((*m)->rows, emb.data());
        for (ProjectionKernel kernel : supported_projection_kernels()) {
            use_projection_kernel_for_tests(kernel);
            std::vector<uint8_t> got(PROJ_PACKED_BYTES);
            project_exact_into(**m, emb, got.data());
            EXPECT_EQ(got, want) << "kernel " << static_cast<int>(kernel);
        }
    }
    use_projection_kernel_for_tests(supported_projection_kernels().back());
}

// Unit embeddings orthogonal, in real arithmetic, to `ties` distinct columns each, drawn
// from the first `span`: those columns' float32 sums are rounding noise around zero, so no
// estimate can settle them and their signs depend on every rounding step of the row-order
// sum.
std::vector<float> near_ties(const float* rows, std::mt19937& gen, size_t count, size_t ties, size_t span = PROJ_OUT) {
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<size_t> columns(span);
    for (size_t j = 0; j < span; ++j) columns[j] = j;
    std::vector<float> out;
    for (size_t k = 0; k < count; ++k) {
        std::shuffle(columns.begin(), columns.end(), gen);
        std::vector<std::vector<double>> basis;
        for (size_t t = 0; t < ties; ++t) {
            const size_t j = columns[t];
            std::vector<double> u(PROJ_IN);
            for (size_t i = 0; i < PROJ_IN; ++i) u[i] = rows[i * PROJ_OUT + j];
            for (int pass = 0; pass < 2; ++pass) {
                for (const auto& b : basis) {
                    double d = 0;
                    for (size_t i = 0; i < PROJ_IN; ++i) d += u[i] * b[i];
                    for (size_t i = 0; i < PROJ_IN; ++i) u[i] -= d * b[i];
                }
            }
            double norm = 0;
            for (double x : u) norm += x * x;
            for (double& x : u) x /= std::sqrt(norm);
            basis.push_back(u);
        }
        std::vector<double> v(PROJ_IN);
        for (double& x : v) x = dist(gen);
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& b : basis) {
                double d = 0;
                for (size_t i = 0; i < PROJ_IN; ++i) d += v[i] * b[i];
                for (size_t i = 0; i < PROJ_IN; ++i) v[i] -= d * b[i];
            }
        }
        double norm = 0;
        for (double x : v) norm += x * x;
        for (double x : v) out.push_back(static_cast<float>(x / std::sqrt(norm)));
    }
    return out;
}

// Every estimating kernel, with every exact kernel beneath it, gives each embedding the
// bits of project_exact_into, one embedding at a time and in a batch: near ties (spread
// out, and crowded into the first panels so that one share of a projection holds hundreds
// of unsettled sums), embeddings the estimates cannot scale (zero, tiny, huge, the
// largest float), one-hot and spiky ones, random ones, and a count that leaves a partial
// block of rows.
TEST(HdProjection, EveryEstimateKernelMatchesTheExactSums) {
    auto m = projection_matrix();
    ASSERT_TRUE(m.has_value());
    std::mt19937 gen(11);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> embs = near_ties((*m)->rows, gen, 6, 40);
    const std::vector<float> crowded = near_ties((*m)->rows, gen, 2, 300, 320);
    embs.insert(embs.end(), crowded.begin(), crowded.end());
    auto push = [&](auto value_of) {
        for (size_t i = 0; i < PROJ_IN; ++i) embs.push_back(value_of(i));
    };
    push([](size_t) { return 0.0f; });
    push([](size_t) { return -0.0f; });
    push([](size_t) { return std::numeric_limits<float>::max(); });
    push([](size_t i) { return i == 5 ? 1.0f : 0.0f; });
    for (float scale : {1e-30f, 1e-20f, 1.0f, 1e20f, 1e30f}) push([&](size_t) { return scale * dist(gen); });
    push([&](size_t i) { return i % 7 == 0 ? 1e-40f : dist(gen); });  // subnormal components
    push([&](size_t i) { return i == 100 ? 1e4f : dist(gen); });      // one component dominates
    push([&](size_t i) { return i % 3 == 0 ? 1e-30f * dist(gen) : dist(gen); });
    while (embs.size() / PROJ_IN < 37) push([&](size_t) { return dist(gen); });
    const size_t n = embs.size() / PROJ_IN;

    std::vector<uint8_t> want(n * PROJ_PACKED_BYTES);
    for (size_t r = 0; r < n; ++r) {
        project_exact_into(**m, {embs.data() + r * PROJ_IN, PROJ_IN}, want.data() + r * PROJ_PACKED_BYTES);
    }
    for (EstimateKernel batch : supported_estimate_kernels()) {
        use_estimate_kernel_for_tests(batch);
        for (ProjectionKernel kernel : supported_projection_kernels()) {
            use_projection_kernel_for_tests(kernel);
            std::vector<uint8_t> got(n * PROJ_PACKED_BYTES, 0x5A), one(n * PROJ_PACKED_BYTES, 0xA5);
            project_batch_into(**m, embs.data(), n, got.data());
            for (size_t r = 0; r < n; ++r) {
                project_into(**m, {embs.data() + r * PROJ_IN, PROJ_IN}, one.data() + r * PROJ_PACKED_BYTES);
            }
            for (size_t r = 0; r < n; ++r) {
                const auto row = want.begin() + r * PROJ_PACKED_BYTES;
                EXPECT_TRUE(std::equal(row, row + PROJ_PACKED_BYTES, got.begin() + r * PROJ_PACKED_BYTES))
                    << "batch, estimate kernel " << static_cast<int>(batch) << ", kernel " << static_cast<int>(kernel)
                    << ", row " << r;
                EXPECT_TRUE(std::equal(row, row + PROJ_PACKED_BYTES, one.begin() + r * PROJ_PACKED_BYTES))
                    << "one by one, estimate kernel " << static_cast<int>(batch) << ", kernel "
                    << static_cast<int>(kernel) << ", row " << r;
            }
        }
    }
    use_projection_kernel_for_tests(supported_projection_kernels().back());
    use_estimate_kernel_for_tests(supported_estimate_kernels().back());
}

}  // namespace
