// Internals of the vector index that Python cannot reach directly: the dispatched
// kernels against the one-element-at-a-time definition, the label map against a
// std::unordered_map, the top-k order, and the parallel scan against the single-threaded one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <random>
#include <unordered_map>
#include <vector>

#include "common/crc32.hpp"
#include "vec/exact_index.hpp"
#include "vec/kernels.hpp"
#include "vec/label_map.hpp"
#include "vec/top_k.hpp"

namespace vuv::vec {
namespace {

// Same seed, same vector, so every failure reproduces; normal values with standard deviation 3
// give both signs and a wide spread of magnitudes.
std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 3.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

// Comparing raw bits tells -0.0 from 0.0 and checks NaN payloads, which float equality would not;
// the kernel tests require bit-exact agreement, not closeness.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Runs the body once per kernel family this CPU has, then restores the widest one.
class EachKernelFamily : public ::testing::TestWithParam<KernelFamily> {
protected:
    void SetUp() override { use_kernel_family_for_tests(GetParam()); }
    // Restoring after each case keeps later tests in this binary from running on whatever family
    // the last parameter chose.
    void TearDown() override { use_kernel_family_for_tests(supported_kernel_families().back()); }
};

// The switch has no default, so a value outside the three listed families falls through to
// "unknown" instead of leaving the name undefined.
std::string family_name(const ::testing::TestParamInfo<KernelFamily>& info) {
    switch (info.param) {
        case KernelFamily::Generic: return "generic";
        case KernelFamily::Avx2: return "avx2";
        case KernelFamily::Avx512: return "avx512";
    }
    return "unknown";
}

// supported_kernel_families() is read at registration, so a CPU without a family gets no instance
// for it rather than a failing one.
INSTANTIATE_TEST_SUITE_P(Families, EachKernelFamily, ::testing::ValuesIn(supported_kernel_families()), family_name);

// 64-byte aligned floats, as the block kernels require.
struct AlignedFloats {
    // aligned_alloc needs a size that is a multiple of the alignment: n floats are rounded up to
    // whole 64-byte lines, plus one more line; for n = 13 that is 52 → 64 → 128 bytes, and for n =
    // 0 it is 64.
    explicit AlignedFloats(size_t n) : p(static_cast<float*>(std::aligned_alloc(64, (n * 4 + 63) / 64 * 64 + 64))) {}
    ~AlignedFloats() { std::free(p); }
    float* p;
};

// For each dimension and block count, distances and in-place normalisation from the dispatched
// kernels must equal the plain one-row-at-a-time loops bit for bit.
TEST_P(EachKernelFamily, BlockKernelsMatchSequentialDefinition) {
    for (size_t dim : {1u, 3u, 8u, 13u, 64u, 385u}) {
        for (size_t nblocks : {1u, 2u, 3u, 5u}) {
            // A whole number of blocks, so every lane of every block holds a real row.
            const size_t rows = nblocks * BLOCK_SLOTS;
            auto X = random_floats(rows * dim, static_cast<uint32_t>(dim * 100 + nblocks));
            // Every seventh row is zeroed, alternating the sign of zero: row 0 gets -0.0, row 7
            // gets 0.0, row 14 gets -0.0, covering zero-norm rows of both signs.
            for (size_t r = 0; r < rows; r += 7) std::fill_n(X.begin() + r * dim, dim, r % 2 ? 0.0f : -0.0f);
            auto q = random_floats(dim, 7);
            AlignedFloats blocks(rows * dim);
            for (size_t b = 0; b < nblocks; ++b)
                rows_to_block(X.data() + b * BLOCK_SLOTS * dim, BLOCK_SLOTS, dim, blocks.p + b * BLOCK_SLOTS * dim);
            std::vector<float> out(rows);
            // Distances are taken before normalize_blocks, which overwrites the same buffer that
            // block_to_rows reads back, so they are scored on the raw rows.
            distance_blocks(blocks.p, nblocks, dim, q.data(), out.data());
            normalize_blocks(blocks.p, nblocks, dim);
            std::vector<float> norm(rows * dim);
            for (size_t b = 0; b < nblocks; ++b)
                block_to_rows(blocks.p + b * BLOCK_SLOTS * dim, BLOCK_SLOTS, dim, norm.data() + b * BLOCK_SLOTS * dim);
            for (size_t r = 0; r < rows; ++r) {
                const float* row = X.data() + r * dim;
                // Bit equality with 1 - dot means each family must reproduce dot's rounding for
                // every dimension, including dimensions that are not a multiple of any vector
                // width.
                ASSERT_EQ(bits(out[r]), bits(1.0f - dot(row, q.data(), dim))) << "dim " << dim << " row " << r;
                // -0.0 is the exact additive identity, so the first square passes through
                // unchanged; a row of zeros of either sign gives ss = 0, for which the expected
                // output is positive zero (bits 0).
                float ss = -0.0f;
                for (size_t j = 0; j < dim; ++j) ss = ss + row[j] * row[j];
                const float s = std::sqrt(ss);
                for (size_t j = 0; j < dim; ++j)
                    ASSERT_EQ(bits(norm[r * dim + j]), ss > 0.0f ? bits(row[j] / s) : 0u)
                        << "dim " << dim << " row " << r;
            }
        }
    }
}

// Source and destination are the same pointer, so in-place use is covered; 3, 4, 0 has norm 5 and
// becomes 0.6, 0.8, 0.
TEST(VecKernels, NormalizeIntoZeroRowsArePositiveZero) {
    std::vector<float> v = {0.0f, -0.0f, 0.0f, 3.0f, 4.0f, 0.0f};
    normalize_into(v.data(), v.data(), 3);
    normalize_into(v.data() + 3, v.data() + 3, 3);
    EXPECT_EQ(v, (std::vector<float>{0, 0, 0, 0.6f, 0.8f, 0}));
    // The vector comparison treats -0.0 as equal to 0.0, so the sign of the zero that came from
    // -0.0 is checked on its bits.
    EXPECT_EQ(bits(v[1]), 0u);
}

TEST_P(EachKernelFamily, BlockLayoutIsDimensionMajorAndPartialBlocksLeaveOtherLanes) {
    for (size_t dim : {1u, 5u, 16u, 37u, 384u}) {
        for (size_t nrows : {1u, 3u, 15u, 16u}) {
            auto X = random_floats(BLOCK_SLOTS * dim, static_cast<uint32_t>(dim + nrows));
            AlignedFloats block(BLOCK_SLOTS * dim);
            std::fill_n(block.p, BLOCK_SLOTS * dim, 42.0f);
            rows_to_block(X.data(), nrows, dim, block.p);
            for (size_t j = 0; j < dim; ++j)
                for (size_t l = 0; l < BLOCK_SLOTS; ++l)
                    ASSERT_EQ(block.p[j * BLOCK_SLOTS + l], l < nrows ? X[l * dim + j] : 42.0f) << dim << " " << nrows;
            // Prefilling with -1.0 catches any write past the nrows rows asked for.
            std::vector<float> back(BLOCK_SLOTS * dim, -1.0f);
            block_to_rows(block.p, nrows, dim, back.data());
            ASSERT_TRUE(std::equal(X.begin(), X.begin() + nrows * dim, back.begin()));
            ASSERT_TRUE(std::all_of(back.begin() + nrows * dim, back.end(), [](float v) { return v == -1.0f; }));
        }
    }
}

// Save and load checksum the vectors in pieces on several threads and join the pieces'
// checksums; the join must give the checksum of the whole, at every split.
TEST(VecFile, JoinedChecksumsEqualTheWhole) {
    std::vector<uint8_t> data(5000);
    std::mt19937 gen(1);
    for (auto& b : data) b = static_cast<uint8_t>(gen());
    const uint32_t whole = vuv::crc32(data.data(), data.size());
    // Splits at 0 and 5000 leave one piece empty, so the combine must also hold for zero-length
    // inputs on either side.
    for (size_t split : {0u, 1u, 7u, 8u, 1000u, 4095u, 4999u, 5000u}) {
        const uint32_t a = vuv::crc32(data.data(), split);
        const uint32_t b = vuv::crc32(data.data() + split, data.size() - split);
        // Only the length of the second piece is passed; the first piece's length does not enter
        // the combine.
        EXPECT_EQ(vuv::crc32_combine(a, b, data.size() - split), whole) << "split " << split;
    }
}

// About 5000 distinct values over 20000 inserts means most inserts overwrite, while the map still
// grows from empty through several sizes.
TEST(VecLabelMap, AgreesWithUnorderedMapThroughGrowth) {
    LabelMap map;
    std::unordered_map<int64_t, uint64_t> ref;
    std::mt19937_64 gen(3);
    // Example: a draw of 2499 becomes label 2499, and 2500 becomes -1 in most steps; when i is a
    // multiple of 7, adding 2^63 turns -1 into INT64_MAX and 0 into INT64_MIN, so labels sit at
    // both ends of the int64 range.
    for (uint64_t i = 0; i < 20000; ++i) {
        // Unsigned arithmetic: the labels near INT64_MIN wrap around as intended, without
        // the signed overflow (undefined) of adding INT64_MIN to a negative number.
        const int64_t label = static_cast<int64_t>(gen() % 5000 - 2500 +
                                                   (i % 7 == 0 ? static_cast<uint64_t>(INT64_MIN) : 0));
        // The reference keeps the last value per label, so insert_or_assign must overwrite an
        // existing label rather than add a second entry.
        ASSERT_TRUE(map.insert_or_assign(label, i));
        ref[label] = i;
    }
    // Equal sizes show repeated labels did not produce duplicate entries.
    EXPECT_EQ(map.size(), ref.size());
    for (const auto& [label, slot] : ref) ASSERT_EQ(map.find(label), slot);
    // 123456789 lies outside both -2500..2499 and the ranges shifted by 2^63, so it was never
    // inserted.
    EXPECT_FALSE(map.find(123456789).has_value());
}

TEST(VecLabelMap, EraseKeepsEveryProbeSequence) {
    // A small key space on a table kept small makes long runs of collisions, which erase
    // must close up without losing the entries behind the hole.
    LabelMap map;
    std::unordered_map<int64_t, uint64_t> ref;
    std::mt19937_64 gen(17);
    for (uint64_t i = 0; i < 50000; ++i) {
        // Only 300 labels, from -150 to 149; the cast comes before the subtraction, so this is
        // plain signed arithmetic.
        const int64_t label = static_cast<int64_t>(gen() % 300) - 150;
        // About one step in three erases, often a label that is absent, which must leave the map
        // unchanged.
        if (gen() % 3 == 0) {
            map.erase(label);
            ref.erase(label);
        } else {
            ASSERT_TRUE(map.insert_or_assign(label, i));
            ref[label] = i;
        }
        // Every 997 steps all 300 labels are checked, absent ones included, so an erase that cut a
        // probe run shows up as a missing or wrong value.
        if (i % 997 == 0) {
            ASSERT_EQ(map.size(), ref.size());
            for (int64_t l = -150; l < 150; ++l) {
                auto it = ref.find(l);
                ASSERT_EQ(map.find(l), it == ref.end() ? std::nullopt : std::optional<uint64_t>(it->second)) << l;
            }
        }
    }
}

// Expected order: ascending distance, ties broken by the lower slot, NaN last. -0.0 (slot 6) and
// 0.0 (slot 7) compare equal, so slot 6 comes first; slots 2 and 4 share 0.1, slots 0 and 3 share
// 0.5.
TEST(VecTopK, KeepsStableOrderWithNanLast) {
    const float nan = std::nanf("");
    const std::vector<float> d = {0.5f, nan, 0.1f, 0.5f, 0.1f, 0.9f, -0.0f, 0.0f};
    // k runs from 0 to one past the candidate count; the expected list is cut to min(k, 8), so k =
    // 0 yields nothing and k = 9 yields all eight.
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

// Skipping the groups may_admit rules out keeps exactly what offering every candidate keeps,
// with ties, NaN and -0.0 among the distances.
TEST(VecTopK, SkippedGroupsChangeNothing) {
    // One draw in 40 is NaN, one is -0.0, and the rest are multiples of 1/8 from 0 to 6.125, so
    // ties are many and +0.0 also appears.
    std::mt19937 gen(3);
    std::vector<float> d(500);
    for (auto& v : d) {
        const uint32_t r = gen() % 40;
        v = r == 0 ? std::nanf("") : r == 1 ? -0.0f : static_cast<float>(gen() % 50) / 8.0f;
    }
    // k = 0 and k = 600, above the 500 candidates, cover the empty heap and one that never fills.
    for (size_t k : {0u, 1u, 3u, 10u, 64u, 499u, 600u}) {
        TopK all(k, d.size());
        for (size_t s = 0; s < d.size(); ++s) all.offer(d[s], s);
        const auto want = all.take_sorted();
        for (size_t group : {1u, 7u, 16u}) {
            TopK some(k, d.size());
            for (size_t i = 0; i < d.size(); i += group) {
                // The last group is short: 500 = 71 × 7 + 3 leaves 3 candidates for group 7, and
                // 500 = 31 × 16 + 4 leaves 4 for group 16.
                const size_t n = std::min(group, d.size() - i);
                // When may_admit rejects a group, none of its candidates is offered; the result
                // must still match offering every one, slot for slot.
                if (!some.may_admit(d.data() + i, n)) continue;
                for (size_t s = i; s < i + n; ++s) some.offer(d[s], s);
            }
            const auto got = some.take_sorted();
            ASSERT_EQ(got.size(), want.size());
            for (size_t r = 0; r < got.size(); ++r)
                ASSERT_EQ(got[r].slot, want[r].slot) << "k=" << k << " group=" << group << " rank " << r;
        }
    }
}

TEST_P(EachKernelFamily, ParallelScanMatchesSingleThreaded) {
    const size_t n = 40000, dim = 24;
    auto X = random_floats(n * dim, 11);
    std::copy_n(X.begin() + 17 * dim, dim, X.begin() + 30000 * dim);  // a tie across ranges
    std::vector<int64_t> labels(n);
    // Labels descend as slots ascend (slot 17 has 39983, slot 30000 has 10000), so ordering by
    // slot and ordering by label disagree.
    for (size_t i = 0; i < n; ++i) labels[i] = static_cast<int64_t>(n - i);
    // Created for 100 elements; after 40000 adds, max_elements reads 65536.
    auto inner = Inner::create(dim, 100);
    ASSERT_TRUE(inner.has_value());
    ASSERT_TRUE(inner->add(X.data(), n, labels.data()).has_value());
    // One deleted row caps every answer at n - 1 = 39999, which is what k = 50000 returns; k =
    // 8193 returns 8193.
    ASSERT_TRUE(inner->mark_deleted(labels[9000]).has_value());
    EXPECT_EQ(inner->max_elements(), 65536u);
    auto q = random_floats(dim, 5);
    std::vector<float> qn(dim);
    normalize_into(q.data(), qn.data(), dim);
    for (uint64_t k : {1u, 10u, 8193u, 50000u}) {
        auto par = inner->query(q.data(), k);
        auto seq = inner->query_single_threaded(q.data(), k);
        ASSERT_EQ(par.labels, seq.labels) << "k=" << k;
        // Distances are compared by memcmp, so parallel and sequential results must match in their
        // bits, not only in value.
        ASSERT_EQ(0, std::memcmp(par.distances.data(), seq.distances.data(), par.distances.size() * sizeof(float)));
        EXPECT_EQ(par.labels.size(), std::min<uint64_t>(k, n - 1));
    }
    // Every distance is the sequential definition on the stored (normalised) vector.
    auto all = inner->query(q.data(), n);
    // The raw q is passed to query, yet distances must equal 1 - dot against qn: the query is
    // normalised before scoring, and every 97th result is checked against its stored row.
    for (size_t i = 0; i < all.labels.size(); i += 97) {
        auto stored = inner->get_items(std::span<const int64_t>(&all.labels[i], 1));
        ASSERT_TRUE(stored.has_value());
        ASSERT_EQ(bits(all.distances[i]), bits(1.0f - dot(stored->data(), qn.data(), dim)));
    }
    // Querying with row 17's own vector puts the two identical rows first at equal distance; slot
    // 17 wins although its label is the larger, so ties break by slot, not by label.
    auto tie = inner->query(X.data() + 17 * dim, 2);
    EXPECT_EQ(tie.labels, (std::vector<int64_t>{labels[17], labels[30000]}));
}

// Batches that start and end inside blocks, large batches split over the pool, labels
// repeated within a batch and across batches: every stored vector is the normalised last
// vector given for its label, bit for bit, whatever path stored it.
TEST_P(EachKernelFamily, StoredVectorsAreNormalisedOnceWhateverTheBatching) {
    const size_t dim = 19;
    std::map<int64_t, std::vector<float>> want;
    auto inner = Inner::create(dim, 0);
    ASSERT_TRUE(inner.has_value());
    std::mt19937_64 gen(9);
    uint32_t seed = 100;
    // Labels are drawn from 0..39999, so the 20000 and 9000 batches repeat labels within
    // themselves and overwrite labels from earlier batches.
    for (size_t batch : {1u, 5u, 16u, 11u, 20000u, 3u, 40u, 9000u}) {
        auto X = random_floats(batch * dim, seed++);
        std::vector<int64_t> labels(batch);
        for (auto& l : labels) l = static_cast<int64_t>(gen() % 40000);
        // The last row shares the first row's label; want is filled in batch order, so the later
        // vector is expected to win.
        if (batch > 2) labels[batch - 1] = labels[0];  // a repeat inside the batch
        ASSERT_TRUE(inner->add(X.data(), batch, labels.data()).has_value());
        for (size_t i = 0; i < batch; ++i) {
            std::vector<float> n(dim);
            // normalize_into defines the expected bits; every storing path of add must produce
            // exactly these.
            normalize_into(X.data() + i * dim, n.data(), dim);
            want[labels[i]] = n;
        }
    }
    // With no deletions, count equals the distinct labels, so a repeated label reuses its row
    // instead of adding one.
    ASSERT_EQ(inner->count(), want.size());
    for (const auto& [label, vec] : want) {
        auto got = inner->get_items(std::span<const int64_t>(&label, 1));
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(0, std::memcmp(got->data(), vec.data(), dim * sizeof(float))) << "label " << label;
    }
}

// A batch added in rounds and then taken back leaves every observable part as it was:
// labels, rows (bit for bit), flags, the live count, max_elements and the label map.
TEST(VecAddUndo, RoundsTakenBackLeaveTheIndexAsItWas) {
    const size_t dim = 5, old_n = 40;
    auto X = random_floats(old_n * dim, 21);
    std::vector<int64_t> old_labels(old_n);
    for (size_t i = 0; i < old_n; ++i) old_labels[i] = static_cast<int64_t>(i) * 2;
    auto inner = Inner::create(dim, 0);
    ASSERT_TRUE(inner.has_value());
    ASSERT_TRUE(inner->add(X.data(), old_n, old_labels.data()).has_value());
    for (int64_t l : {0, 6, 78}) ASSERT_TRUE(inner->mark_deleted(l).has_value());
    // The captured rows include those of the three deleted labels, for comparison after the undo.
    const auto rows_before = *inner->get_items(old_labels);
    const uint64_t max_before = inner->max_elements(), live_before = inner->live_count();
    ASSERT_EQ(live_before, old_n - 3);

    // Three rounds: new labels, old labels (deleted ones among them), a label of an earlier
    // round written again, and a label twice in one round.
    const std::vector<std::vector<int64_t>> rounds = {{1, 3, 0, 5, 6}, {7, 2, 78, 1, 9, 9}, {11, 0, 40, 3}};
    // 15 is the total across the rounds, 5 + 6 + 4, reserved once before begin_add.
    ASSERT_TRUE(inner->reserve_for_add(15).has_value());
    // The same undo record collects all three rounds, and a single undo_add at the end reverts
    // them together.
    Inner::AddUndo undo = inner->begin_add();
    uint32_t seed = 50;
    for (const auto& labels : rounds) {
        auto Y = random_floats(labels.size() * dim, seed++);
        // Each round writes raw rows through the callback, then normalises them as a separate step
        // on the pending result.
        auto pending = inner->add_raw(
            labels.data(), labels.size(), [&](size_t i, float* row) { std::copy_n(Y.data() + i * dim, dim, row); },
            &undo);
        ASSERT_TRUE(pending.has_value());
        inner->normalize_pending(*pending);
    }
    // Only 1, 3, 5, 7, 9 and 11 are new, so six rows were appended; the old labels, the repeats
    // and 9 given twice reused rows.
    ASSERT_EQ(inner->count(), old_n + 6);
    inner->undo_add(undo);

    EXPECT_EQ(inner->labels(), old_labels);
    EXPECT_EQ(inner->max_elements(), max_before);
    EXPECT_EQ(inner->live_count(), live_before);
    const auto rows_after = *inner->get_items(old_labels);
    ASSERT_EQ(0, std::memcmp(rows_before.data(), rows_after.data(), rows_before.size() * sizeof(float)));
    // Labels 0, 6 and 78 were written again in the rounds; after the undo they must be deleted
    // again, and every other old label live.
    for (int64_t l : old_labels) EXPECT_EQ(inner->contains_live(l), l != 0 && l != 6 && l != 78) << l;
    for (int64_t l : {1, 3, 5, 7, 9, 11}) {
        EXPECT_FALSE(inner->get_items(std::span<const int64_t>(&l, 1)).has_value()) << l;
    }
    // The index goes on as if the batch had never come.
    const int64_t again = 5;
    // Adding 5 again takes the next row after the old ones, which shows the undone rows left no
    // slots behind.
    ASSERT_TRUE(inner->add(X.data(), 1, &again).has_value());
    EXPECT_EQ(inner->count(), old_n + 1);
    EXPECT_EQ(inner->labels().back(), 5);
}

// A batch scored on the pool (slot ranges, or query groups over a small index) gives each
// query the single-threaded answer, with or without a filter.
TEST_P(EachKernelFamily, BatchQueriesMatchSingleThreadedWithAndWithoutFilter) {
    for (size_t n : {3000u, 40000u}) {
        const size_t dim = 9, m = 6;
        auto X = random_floats(n * dim, 31);
        std::vector<int64_t> labels(n);
        // 7 has no common factor with 3000 or 40000, so i * 7 % n is a permutation and every label
        // is distinct.
        for (size_t i = 0; i < n; ++i) labels[i] = static_cast<int64_t>(i * 7 % n);
        auto inner = Inner::create(dim, 0);
        ASSERT_TRUE(inner.has_value());
        ASSERT_TRUE(inner->add(X.data(), n, labels.data()).has_value());
        ASSERT_TRUE(inner->mark_deleted(labels[4]).has_value());
        auto Q = random_floats(m * dim, 32);
        std::vector<int64_t> allowed;
        // Every 37th slot's label: 82 labels for n = 3000 and 1082 for n = 40000. The deleted
        // labels[4] is not among them, and they leave at least 20 live matches, which the 20-float
        // memcmp below relies on.
        for (size_t i = 0; i < n; i += 37) allowed.push_back(labels[i]);
        for (bool filtered : {false, true}) {
            std::optional<std::span<const int64_t>> f;
            if (filtered) f = std::span<const int64_t>(allowed);
            // The last argument selects the pool path or the single-threaded path; all other
            // arguments are the same for both calls.
            auto par = inner->query_batch(Q.data(), m, 20, f, true);
            auto seq = inner->query_batch(Q.data(), m, 20, f, false);
            ASSERT_EQ(par.size(), m);
            for (size_t i = 0; i < m; ++i) {
                ASSERT_EQ(par[i].labels, seq[i].labels) << n << " " << filtered << " " << i;
                ASSERT_EQ(0, std::memcmp(par[i].distances.data(), seq[i].distances.data(), 20 * sizeof(float)));
                // Without a filter, each batch answer must also equal a lone query for the same
                // vector.
                if (!filtered) ASSERT_EQ(par[i].labels, inner->query(Q.data() + i * dim, 20).labels);
                for (int64_t l : par[i].labels)
                    ASSERT_TRUE(!filtered || std::find(allowed.begin(), allowed.end(), l) != allowed.end());
            }
        }
    }
}

TEST_P(EachKernelFamily, SaveAndLoadKeepEveryBit) {
    // ctest runs the families side by side: one file each.
    const std::string path = ::testing::TempDir() + "/vec_roundtrip_" + std::to_string(::getpid()) + ".bin";
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 3000u}) {
        const size_t dim = 7;
        auto X = random_floats(n * dim, static_cast<uint32_t>(n));
        std::vector<int64_t> labels(n);
        for (size_t i = 0; i < n; ++i) labels[i] = static_cast<int64_t>(i * 3) - 5;
        // The capacity is half of n, so loading data that outgrew its creation size is exercised;
        // labels i * 3 - 5 include negatives.
        auto inner = Inner::create(dim, n / 2);
        ASSERT_TRUE(inner.has_value());
        ASSERT_TRUE(inner->add(X.data(), n, labels.data()).has_value());
        if (n > 1) ASSERT_TRUE(inner->mark_deleted(labels[1]).has_value());
        ASSERT_TRUE(inner->save(path).has_value());
        // Any load failure prints its message before the test stops.
        auto back = Inner::load(path, 0);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        ASSERT_EQ(back->labels(), inner->labels());
        // One row is deleted whenever n > 1, and the live count must survive the round trip.
        ASSERT_EQ(back->live_count(), n > 1 ? n - 1 : n);
        auto a = inner->get_items(labels), b = back->get_items(labels);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->size(), b->size());
        // The predicate compares bytes, so -0.0 and any NaN must come back with the exact bits
        // that were saved.
        ASSERT_TRUE(std::equal(a->begin(), a->end(), b->begin(),
                               [](float x, float y) { return std::memcmp(&x, &y, sizeof(float)) == 0; }));
        auto q = random_floats(dim, 1);
        auto qa = inner->query(q.data(), 5), qb = back->query(q.data(), 5);
        ASSERT_EQ(qa.labels, qb.labels);
    }
    // Every n writes the same path, and the file is removed only after the last one.
    std::remove(path.c_str());
}

}  // namespace
}  // namespace vuv::vec
