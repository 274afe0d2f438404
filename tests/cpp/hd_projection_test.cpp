/*
 * Checks the locked projection matrix and the code around it. The embedded bytes must be 64-byte
 * aligned and pass validation. Validation checks length before digest. Embeddings must be exactly
 * PROJ_IN long and finite. The packed output must match the sign of each accumulated value.
 */
#include "hd/projection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace vuv::hd;

TEST(HdProjection, EmbeddedMatrixIsLockedAndAligned) {
    auto bytes = embedded_projection_bytes();
    ASSERT_EQ(bytes.size(), PROJ_MATRIX_BYTES);
    // The check goes through uintptr_t because alignment is a property of the address.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % 64, 0u);
    EXPECT_TRUE(validate_projection_bytes(bytes).has_value());
}

TEST(HdProjection, ValidationRefusesLengthThenDigest) {
    auto bytes = embedded_projection_bytes();
    // Dropping 4 bytes changes the length, so the length message must come back before any digest
    // is computed.
    auto shorter = validate_projection_bytes(bytes.first(bytes.size() - 4));
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().message, "projection matrix length is not 15360000 bytes");
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    // Flipping the top bit of the last byte keeps the length right, so only the digest check can
    // refuse it.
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
    // Only finiteness is checked, not magnitude: the largest finite float still passes.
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
    project_into(*m, emb, out.data());
    for (size_t j = 0; j < PROJ_OUT; ++j) {
        const float acc = -(*m)[7 * PROJ_OUT + j];
        // Bits are packed highest first within each byte. For example, j = 10 is byte 1, shifted
        // right by 5.
        const bool bit = (out[j / 8] >> (7 - j % 8)) & 1;
        // A zero accumulator gives a set bit, because the test is acc >= 0.
        ASSERT_EQ(bit, acc >= 0.0f) << j;
    }
}

}  // namespace
