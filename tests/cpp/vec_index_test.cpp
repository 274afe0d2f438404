// Internals of the vector index that Python cannot reach directly: the dispatched
// kernels against the one-element-at-a-time definition, the label map against a
// std::unordered_map, the top-k order, and the parallel scan against the single-threaded one.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "vec/exact_index.hpp"
#include "vec/kernels.hpp"
#include "vec/label_map.hpp"
#include "vec/top_k.hpp"

namespace vuv::vec {
namespace {

// Normal values with standard deviation 3 from a fixed seed, so every failing case reproduces with
// the same data.
std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 3.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

// Assertions compare bit patterns rather than float values, so -0.0 against +0.0 or a one-ulp
// rounding difference counts as a mismatch.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(VecKernels, TiledPathsMatchSequentialDefinition) {
    // Row counts 7, 8 and 9 sit just below, at and just above 8, and the dims are mostly not
    // multiples of 8, so leftover rows and columns are exercised.
    for (size_t dim : {1u, 3u, 8u, 13u, 64u, 385u}) {
        for (size_t rows : {1u, 7u, 8u, 9u, 33u, 70u}) {
            auto X = random_floats(rows * dim, static_cast<uint32_t>(dim * 100 + rows));
            auto q = random_floats(dim, 7);
            // Each size is checked twice: once through the dispatched kernel and once through the
            // generic fallback.
            for (bool generic : {false, true}) {
            std::vector<float> out(rows);
            std::vector<float> norm(rows * dim);
            if (generic) {
                distance_rows_generic(X.data(), rows, dim, q.data(), out.data());
                normalize_rows_generic(X.data(), norm.data(), rows, dim);
            } else {
                distance_rows(X.data(), rows, dim, q.data(), out.data());
                normalize_rows(X.data(), norm.data(), rows, dim);
            }
            for (size_t r = 0; r < rows; ++r) {
                const float* row = X.data() + r * dim;
                // Starting at -0.0 and adding left to right one element at a time is the reference
                // order; the kernels must round identically to match bit for bit.
                float acc = -0.0f;
                for (size_t j = 0; j < dim; ++j) acc = acc + row[j] * q[j];
                // The expected distance is 1 minus the dot product with the query.
                ASSERT_EQ(bits(out[r]), bits(1.0f - acc)) << "dim " << dim << " row " << r << (generic ? " generic" : kernel_name());
                float ss = -0.0f;
                for (size_t j = 0; j < dim; ++j) ss = ss + row[j] * row[j];
                const float s = std::sqrt(ss);
                // Each normalized element must equal a true division by the square root of the
                // sequential sum of squares.
                for (size_t j = 0; j < dim; ++j) ASSERT_EQ(bits(norm[r * dim + j]), bits(row[j] / s));
            }
            }
        }
    }
}

TEST(VecKernels, NormalizeInPlaceAndZeroRows) {
    std::vector<float> v = {0.0f, -0.0f, 0.0f, 3.0f, 4.0f, 0.0f};
    // Source and destination alias here, and the first row is all zeros, including a -0.0.
    normalize_rows(v.data(), v.data(), 2, 3);
    // Vector equality uses float ==, which cannot tell -0.0 from +0.0, hence the separate bit
    // check below.
    EXPECT_EQ(v, (std::vector<float>{0, 0, 0, 0.6f, 0.8f, 0}));
    EXPECT_EQ(bits(v[1]), 0u);  // zero rows are written as +0.0
}

TEST(VecLabelMap, AgreesWithUnorderedMapThroughGrowth) {
    LabelMap map;
    std::unordered_map<int64_t, uint64_t> ref;
    std::mt19937_64 gen(3);
    for (uint64_t i = 0; i < 20000; ++i) {
        // Drawing 20000 labels from about 5000 values forces repeats, so later slots must
        // overwrite earlier ones as they do in the reference map.
        const int64_t label = static_cast<int64_t>(gen() % 5000) - 2500 + (i % 7 == 0 ? INT64_MIN : 0);
        ASSERT_TRUE(map.insert_or_assign(label, i));
        ref[label] = i;
    }
    EXPECT_EQ(map.size(), ref.size());
    for (const auto& [label, slot] : ref) ASSERT_EQ(map.find(label), slot);
    EXPECT_FALSE(map.find(123456789).has_value());
}

TEST(VecTopK, KeepsStableOrderWithNanLast) {
    const float nan = std::nanf("");
    // Expected order is ascending distance with ties broken by lower slot: -0.0 and 0.0 tie (6,
    // 7), then 0.1 (2, 4), 0.5 (0, 3), 0.9 (5), and NaN (1) last.
    const std::vector<float> d = {0.5f, nan, 0.1f, 0.5f, 0.1f, 0.9f, -0.0f, 0.0f};
    // k runs from 0 up to one past the input size, so empty results and requests larger than the
    // input are both covered.
    for (size_t k = 0; k <= d.size() + 1; ++k) {
        TopK top(k, d.size());
        for (size_t s = 0; s < d.size(); ++s) top.offer(d[s], s);
        auto got = top.take_sorted();
        std::vector<uint64_t> slots;
        for (const auto& c : got) slots.push_back(c.slot);
        std::vector<uint64_t> want = {6, 7, 2, 4, 0, 3, 5, 1};
        want.resize(std::min(k, want.size()));
        EXPECT_EQ(slots, want) << "k=" << k;
    }
}

TEST(VecInner, ParallelScanMatchesSingleThreaded) {
    const size_t n = 40000, dim = 24;
    auto X = random_floats(n * dim, 11);
    // Row 17 is duplicated at row 30000 so two slots give equal distances.
    std::copy_n(X.begin() + 17 * dim, dim, X.begin() + 30000 * dim);  // a tie across ranges
    std::vector<int64_t> labels(n);
    // Labels run opposite to slots (slot 17 gets 39983, slot 30000 gets 10000), so the tie result
    // below shows ordering by slot, not by label.
    for (size_t i = 0; i < n; ++i) labels[i] = static_cast<int64_t>(n - i);
    auto inner = Inner::create(dim, 100);
    ASSERT_TRUE(inner.has_value());
    ASSERT_TRUE(inner->add(X.data(), n, labels.data()).has_value());
    // One deleted row leaves n-1 live rows, which caps the result size checked below.
    ASSERT_TRUE(inner->mark_deleted(labels[9000]).has_value());
    EXPECT_EQ(inner->max_elements(), 65536u);
    auto q = random_floats(dim, 5);
    // 8193 is one past 8192, and 50000 exceeds the live row count.
    for (uint64_t k : {1u, 10u, 8193u, 50000u}) {
        auto par = inner->query(q.data(), k);
        auto seq = inner->query_single_threaded(q.data(), k);
        ASSERT_EQ(par.labels, seq.labels) << "k=" << k;
        ASSERT_EQ(0, std::memcmp(par.distances.data(), seq.distances.data(), par.distances.size() * sizeof(float)));
        EXPECT_EQ(par.labels.size(), std::min<uint64_t>(k, n - 1));
    }
    auto tie = inner->query(X.data() + 17 * dim, 2);
    EXPECT_EQ(tie.labels, (std::vector<int64_t>{labels[17], labels[30000]}));
}

}  // namespace
}  // namespace vuv::vec
