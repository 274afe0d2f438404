// The id map filed all at once (as a sidecar's id section or a scan fills it) must hold
// exactly what filing the same pairs one at a time holds, and find each of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/index/digest_multimap.hpp"

namespace vuv::engine {
namespace {

using Pair = std::pair<DigestMultimap::Digest, DigestMultimap::RowKey>;

DigestMultimap::Pairs as_pairs(const std::vector<Pair>& v) { return DigestMultimap::Pairs(v.begin(), v.end()); }

// Both ways round: operator== looks each digest of one up in the other.
void expect_same(const DigestMultimap& a, const DigestMultimap& b, const std::string& what) {
    EXPECT_EQ(a.size(), b.size()) << what;
    EXPECT_EQ(a.repeats(), b.repeats()) << what;
    EXPECT_TRUE(a == b) << what;
    EXPECT_TRUE(b == a) << what;
}

std::vector<Pair> many(size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Pair> v;
    for (size_t i = 0; i < n; ++i) {
        const auto d = static_cast<DigestMultimap::Digest>(rng() & 0x7fffffff);
        v.emplace_back(d == 0 ? 1 : d, static_cast<DigestMultimap::RowKey>(i));
        // Now and then a second row under the same digest, or the same pair again.
        if (i % 97 == 0) v.emplace_back(v.back().first, -static_cast<DigestMultimap::RowKey>(i) - 1);
        if (i % 389 == 0) v.push_back(v.back());
    }
    return v;
}

TEST(IdMapBulkInsert, HoldsWhatOneByOneFilingHolds) {
    std::vector<Pair> top;  // all at home in the last slot: the run wraps round to the start
    for (std::uint32_t i = 0; i < 10; ++i) top.emplace_back(0x7fffffff - i, i);
    top.emplace_back(1, 100);  // and one at home in the first
    struct Case {
        const char* what;
        std::vector<Pair> pairs;
    } cases[] = {
        {"nothing", {}},
        {"one", {{5, 1}}},
        {"digests at the table's end", top},
        {"a repeated digest, rows out of order, a pair twice", {{9, 3}, {9, 1}, {7, 0}, {9, 3}, {9, 2}, {7, 0}}},
        {"many, split between threads", many(200000, 1)},
    };
    for (const auto& c : cases) {
        DigestMultimap one_by_one;
        size_t added_one = 0;
        for (const auto& [d, r] : c.pairs) added_one += one_by_one.insert_digest(d, r) ? 1 : 0;
        DigestMultimap bulk;
        EXPECT_EQ(bulk.insert_all(as_pairs(c.pairs)), added_one) << c.what;
        expect_same(bulk, one_by_one, c.what);
        // A table filled at once takes later pairs one at a time like any other.
        for (const auto& [d, r] : top) {
            EXPECT_EQ(bulk.insert_digest(d, r + 1000), one_by_one.insert_digest(d, r + 1000)) << c.what;
        }
        expect_same(bulk, one_by_one, c.what);
    }
}

TEST(IdMapBulkInsert, PairsAddedToAFilledTableJoinItsOwn) {
    const auto first = many(70000, 2);
    auto second = many(70000, 3);
    second.insert(second.end(), first.begin(), first.begin() + 500);  // some already there
    DigestMultimap one_by_one, bulk;
    for (const auto& [d, r] : first) one_by_one.insert_digest(d, r);
    size_t added_one = 0;
    for (const auto& [d, r] : second) added_one += one_by_one.insert_digest(d, r) ? 1 : 0;
    bulk.insert_all(as_pairs(first));
    EXPECT_EQ(bulk.insert_all(as_pairs(second)), added_one);
    expect_same(bulk, one_by_one, "second fill");
}

TEST(IdMapBulkInsert, TextsFiledAtOnceAreFoundAndRemoved) {
    std::vector<std::string> ids;
    DigestMultimap::Pairs pairs;
    for (int i = 0; i < 100000; ++i) {
        ids.push_back("m" + std::to_string(i));
        pairs.emplace_back(DigestMultimap::digest_of(ids.back()), i);
    }
    DigestMultimap map;
    ASSERT_EQ(map.insert_all(std::move(pairs)), ids.size());
    for (size_t i = 0; i < ids.size(); i += 3) ASSERT_TRUE(map.erase(ids[i], static_cast<std::int64_t>(i))) << i;
    for (size_t i = 0; i < ids.size(); ++i) {
        const auto found = map.find_all(ids[i]);
        if (i % 3 == 0) {
            EXPECT_TRUE(found.empty() || found.front() != static_cast<std::int64_t>(i)) << i;
        } else {
            ASSERT_FALSE(found.empty()) << i;
            EXPECT_NE(std::find(found.begin(), found.end(), static_cast<std::int64_t>(i)), found.end()) << i;
        }
    }
}

}  // namespace
}  // namespace vuv::engine
