// Filing many number records at once: the result equals filing them one by one, whether
// they go into an empty index, a few into a large one (one sorted insert each) or many into
// one that holds records already (one merge), and a copy sharing the chunks never changes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "engine/index/ordered_buckets.hpp"

using namespace vuv::engine;

namespace {

using Rec = OrderedBuckets::Rec;
using Kind = OrderedBuckets::NumKind;
using RowKey = OrderedBuckets::RowKey;

// Integers and Reals of the same values (so chunks of one kind split around the other),
// 0.0 beside -0.0, and NaNs of two payloads.
Rec random_rec(std::mt19937_64& rng, RowKey row, bool ints_only) {
    const auto r = ints_only ? 0 : rng() % 100;
    if (r < 50) return Rec{static_cast<std::uint64_t>(static_cast<std::int64_t>(rng() % 61) - 30), row, Kind::Int};
    double d = static_cast<double>(static_cast<std::int64_t>(rng() % 61) - 30);
    if (r < 60) d /= 4;
    if (r == 60) d = 0.0;
    if (r == 61) d = -0.0;
    if (r == 62) d = std::numeric_limits<double>::quiet_NaN();
    if (r == 63) d = std::bit_cast<double>(std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN()) | 1);
    return Rec{std::bit_cast<std::uint64_t>(d), row, std::isnan(d) ? Kind::NaN : Kind::Float};
}

// Every bucket with its rows, in order, and every record with its exact bits.
std::vector<std::tuple<int, std::uint64_t, RowKey>> contents(const OrderedBuckets& b) {
    std::vector<std::tuple<int, std::uint64_t, RowKey>> out;
    b.for_each_number([&](const Rec& r) { out.emplace_back(static_cast<int>(r.kind), r.bits, r.row); });
    return out;
}

struct ManyCase {
    const char* name;
    size_t held;        // records filed one by one first
    size_t added;       // then at once
    size_t repeated;    // of the added, pairs already held
    bool ints_only;     // one kind: sorted by counting, not by comparison
    bool in_row_order;  // added as a batch of new rows comes, else shuffled
};

class InsertMany : public testing::TestWithParam<ManyCase> {};

TEST_P(InsertMany, EqualsOneByOne) {
    const ManyCase c = GetParam();
    std::mt19937_64 rng(c.held * 31 + c.added);
    OrderedBuckets many;
    OrderedBuckets one_by_one;
    std::vector<Rec> held;
    for (size_t i = 0; i < c.held; ++i) {
        held.push_back(random_rec(rng, static_cast<RowKey>(i * 2), c.ints_only));
        many.insert(held.back());
        one_by_one.insert(held.back());
    }
    const OrderedBuckets before = many;
    const auto before_contents = contents(before);

    OrderedBuckets::Recs batch;
    for (size_t i = 0; i < c.repeated; ++i) batch.push_back(held[rng() % held.size()]);
    // New rows interleave with the held ones, in no particular order.
    for (size_t i = 0; i < c.added - c.repeated; ++i)
        batch.push_back(random_rec(rng, static_cast<RowKey>(i * 2 + 1), c.ints_only));
    if (c.in_row_order) {
        std::sort(batch.begin(), batch.end(), [](const Rec& a, const Rec& b) { return a.row < b.row; });
    } else {
        std::shuffle(batch.begin(), batch.end(), rng);
    }

    size_t added_one_by_one = 0;
    for (const Rec& r : batch) added_one_by_one += one_by_one.insert(r) ? 1 : 0;
    EXPECT_EQ(many.insert_many(batch), added_one_by_one);
    EXPECT_EQ(contents(many), contents(one_by_one));
    EXPECT_TRUE(many == one_by_one);
    EXPECT_EQ(many.row_count(), c.held + c.added - c.repeated);
    EXPECT_EQ(contents(before), before_contents) << "a copy shares chunks the batch must not write";
    for (bool desc : {false, true}) {
        std::vector<RowKey> a, b;
        auto rows_of = [&](const OrderedBuckets& ob, std::vector<RowKey>& out) {
            ob.visit(desc, std::nullopt, [&](const RankedKey&, std::span<const RowKey> rows) {
                out.insert(out.end(), rows.begin(), rows.end());
                return true;
            });
        };
        rows_of(many, a);
        rows_of(one_by_one, b);
        EXPECT_EQ(a, b) << desc;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InsertMany,
                         testing::Values(ManyCase{"into_empty", 0, 3000, 0, false, false},
                                         ManyCase{"ints_into_empty", 0, 3000, 0, true, true},
                                         ManyCase{"few_into_large", 3000, 40, 5, false, false},
                                         ManyCase{"merge", 2000, 2500, 300, false, true},
                                         ManyCase{"ints_merge", 2000, 2500, 300, true, true},
                                         ManyCase{"one", 1, 1, 0, false, false},
                                         ManyCase{"only_repeats", 700, 200, 200, false, false}),
                         [](const testing::TestParamInfo<ManyCase>& info) { return std::string(info.param.name); });

}  // namespace
