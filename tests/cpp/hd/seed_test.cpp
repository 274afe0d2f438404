/*
 * Pins fixed outputs of the hd seeding helpers, SplitMix64 from seed 0, each HvError message and
 * the numeric kind of non_finite, and u128_to_string, so any change to these values fails an
 * expectation.
 */
#include "common/u128.hpp"
#include "hd/error.hpp"
#include "hd/seed.hpp"
#include "hd/sparse.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HdSeed, DomainSeparatedSha256Prefix) {
    EXPECT_EQ(vuv::hd::seed_from_str("sparse-pad", "[1, 2]|[2, 3]"), 0x3c73956f0a3dbb5dull);
    const uint16_t a[] = {2, 1}, b[] = {3, 2};
    // The arrays {2, 1} and {3, 2} must give the same seed as the text built from them sorted
    // ascending.
    EXPECT_EQ(vuv::hd::sparse_pad_seed(a, b), 0x3c73956f0a3dbb5dull);
}

TEST(HdSeed, SplitMix64KnownOutputs) {
    vuv::hd::SplitMix64 gen(0);  // the padding generator keeps these outputs
    EXPECT_EQ(gen.next(), 0xe220a8397b1dcdafull);
    EXPECT_EQ(gen.next(), 0x6e789e6aa1b965f4ull);
}

TEST(HdError, MessagesInOrder) {
    using vuv::hd::HvError;
    EXPECT_EQ(HvError::length_mismatch(384, 383).message(), "length mismatch: expected 384, got 383");
    EXPECT_EQ(HvError::operand_lengths(2, 3).message(), "operands differ in length: 2 vs 3");
    EXPECT_EQ(HvError::non_finite().message(), "input contains a non-finite value");
    // The role is quoted, and an inner quote is escaped with a backslash.
    EXPECT_EQ(HvError::unknown_role("a\"b").message(), "unknown role \"a\\\"b\"");
    EXPECT_EQ(HvError::no_role_codebook(512).message(), "no role codebook for dimension 512");
    EXPECT_EQ(static_cast<int>(HvError::non_finite().kind()), 2);
    // 2^64 is one above the largest 64-bit value, so the number uses the high half of the 128-bit
    // integer.
    unsigned __int128 big = static_cast<unsigned __int128>(UINT64_MAX) + 1;
    EXPECT_EQ(vuv::u128_to_string(big), "18446744073709551616");
    EXPECT_EQ(vuv::u128_to_string(0), "0");
}

}  // namespace
