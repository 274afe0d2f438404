#include "hd/projection.hpp"

#include <gtest/gtest.h>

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

// Every kernel the dispatcher can choose gives the bits of the sequential definition,
// computed here one column at a time.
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
        std::vector<uint8_t> want(PROJ_PACKED_BYTES, 0);
        for (size_t j = 0; j < PROJ_OUT; ++j) {
            float acc = 0.0f;
            for (size_t i = 0; i < PROJ_IN; ++i) acc = acc + emb[i] * (*m)->rows[i * PROJ_OUT + j];
            if (acc >= 0.0f) want[j / 8] |= static_cast<uint8_t>(0x80u >> (j % 8));
        }
        for (ProjectionKernel kernel : supported_projection_kernels()) {
            use_projection_kernel_for_tests(kernel);
            std::vector<uint8_t> got(PROJ_PACKED_BYTES);
            project_into(**m, emb, got.data());
            EXPECT_EQ(got, want) << "kernel " << static_cast<int>(kernel);
        }
    }
    use_projection_kernel_for_tests(supported_projection_kernels().back());
}

}  // namespace
