// The bit-sliced majority against the plain one-bit-at-a-time rule, over item counts
// that cross every power of two a counter plane boundary depends on.
#include "hd/bsc.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using vuv::hd::Bytes;
using vuv::hd::ByteView;

// Each bit is set with probability density_percent / 100, filling each byte from its most
// significant bit downward.
std::vector<Bytes> random_items(size_t n, size_t n_bytes, std::mt19937_64& rng, int density_percent) {
    std::vector<Bytes> items(n, Bytes(n_bytes));
    std::uniform_int_distribution<int> pct(0, 99);
    for (auto& item : items) {
        for (auto& byte : item) {
            for (int bit = 0; bit < 8; ++bit) {
                if (pct(rng) < density_percent) byte |= static_cast<uint8_t>(0x80u >> bit);
            }
        }
    }
    return items;
}

TEST(HdBsc, WordPathAgreesWithPlainRule) {
    std::mt19937_64 rng(42);
    // The counts sit at, just below and just above each power of two up to 256. bsc_bundle_into is
    // compared with bsc_bundle_bitwise over bytes 0 to 26.
    for (size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257}) {
        for (int density : {10, 50, 90}) {
            // 26 bytes: three whole groups and a 2-byte tail.
            std::vector<Bytes> items = random_items(n, 26, rng, density);
            std::vector<ByteView> views(items.begin(), items.end());
            Bytes fast(26), plain(26);
            vuv::hd::bsc_bundle_into(views, 26, fast.data());
            vuv::hd::bsc_bundle_bitwise(views, 0, 26, plain.data());
            ASSERT_EQ(fast, plain) << "n=" << n << " density=" << density;
        }
    }
}

TEST(HdBsc, AllSetAndNoneSet) {
    for (size_t n : {1, 2, 255, 256}) {
        std::vector<Bytes> ones(n, Bytes(16, 0xFF)), zeros(n, Bytes(16, 0x00));
        std::vector<ByteView> v1(ones.begin(), ones.end()), v0(zeros.begin(), zeros.end());
        EXPECT_EQ(*vuv::hd::bsc_bundle(v1, 128), Bytes(16, 0xFF));
        EXPECT_EQ(*vuv::hd::bsc_bundle(v0, 128), Bytes(16, 0x00));
    }
}

TEST(HdBsc, HalfSetIsATieThatSets) {
    // 0xFF/0x00 and 0xF0/0x0F are complementary pairs, so every bit is set in exactly two of the
    // four items, and an all-ones result shows that a tie sets the bit.
    std::vector<Bytes> items{Bytes(8, 0xFF), Bytes(8, 0x00), Bytes(8, 0xF0), Bytes(8, 0x0F)};
    std::vector<ByteView> views(items.begin(), items.end());
    EXPECT_EQ(*vuv::hd::bsc_bundle(views, 64), Bytes(8, 0xFF));
}

// The shift rotates the 24-bit vector toward higher bit positions: 0x123456 by 4 gives 0x612345,
// and negative shifts rotate the other way.
TEST(HdBsc, PermuteWholeBytesAndBits) {
    const Bytes hv{0x12, 0x34, 0x56};
    EXPECT_EQ(vuv::hd::bsc_permute(hv, 8), (Bytes{0x56, 0x12, 0x34}));
    EXPECT_EQ(vuv::hd::bsc_permute(hv, 4), (Bytes{0x61, 0x23, 0x45}));
    EXPECT_EQ(vuv::hd::bsc_permute(hv, -4), (Bytes{0x23, 0x45, 0x61}));
    // In C++, INT64_MIN % 24 is -8, so the right-hand side permutes by 16, which is INT64_MIN
    // reduced modulo 24.
    EXPECT_EQ(vuv::hd::bsc_permute(hv, INT64_MIN), vuv::hd::bsc_permute(hv, INT64_MIN % 24 + 24));
}

TEST(HdBsc, EuclideanRemainder) {
    // The result is always in [0, m), even for negative input. For example, INT64_MAX ends in
    // ...807, so modulo 10 it gives 7.
    EXPECT_EQ(vuv::hd::euclid_mod(-1, 10), 9u);
    EXPECT_EQ(vuv::hd::euclid_mod(-10, 10), 0u);
    EXPECT_EQ(vuv::hd::euclid_mod(INT64_MIN, 3), 1u);  // -2^63 = -3074457345618258603 * 3 + 1
    EXPECT_EQ(vuv::hd::euclid_mod(INT64_MAX, 10), 7u);
}

}  // namespace
