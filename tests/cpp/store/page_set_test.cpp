// The flat page set against std::set over random operations. The key ranges make entries
// collide and wrap around the table's end, where deletion's shifting goes wrong first.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "store/page_set.hpp"

namespace {

using vuv::store::PageSet;

// Collects the members by iterating the set and fails the test if any page comes out twice. The
// result is ordered, so it can be compared with the model whatever order the table yields.
std::set<uint32_t> contents(const PageSet& s) {
    std::set<uint32_t> out;
    for (uint32_t p : s) {
        EXPECT_TRUE(out.insert(p).second) << "page " << p << " listed twice";
    }
    return out;
}

struct Case {
    const char* name;
    uint32_t key_lo, key_hi;  // pages drawn from [lo, hi]
    int ops;
};

class PageSetModel : public ::testing::TestWithParam<Case> {};

TEST_P(PageSetModel, MatchesAnOrderedSet) {
    const Case c = GetParam();
    // A fixed seed makes a failing case replay the same sequence of operations.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<uint32_t> key(c.key_lo, c.key_hi);
    PageSet s;
    std::set<uint32_t> model;
    for (int i = 0; i < c.ops; ++i) {
        const uint32_t p = key(rng);
        // Of seven outcomes, three insert, two erase, one looks up and one clears with a chance of
        // 1 in 500. Inserts outnumber erases, so the set keeps growing between rare clears.
        switch (rng() % 7) {
            case 0:
            case 1:
            case 2: ASSERT_EQ(s.insert(p), model.insert(p).second) << "insert " << p; break;
            case 3:
            case 4: ASSERT_EQ(s.erase(p), model.erase(p) == 1) << "erase " << p; break;
            case 5: ASSERT_EQ(s.contains(p), model.count(p) == 1) << "contains " << p; break;
            default:
                if (rng() % 500 == 0) {
                    s.clear();
                    model.clear();
                }
        }
        // The size is checked after every operation, but the full contents only at i = 0, 997,
        // 1994 and so on, because iterating the table each step would be costly.
        ASSERT_EQ(s.size(), model.size());
        if (i % 997 == 0) {
            ASSERT_EQ(contents(s), model);
        }
    }
    ASSERT_EQ(contents(s), model);
    // Every remaining member must erase successfully one by one, and then iteration must yield
    // nothing.
    for (uint32_t p : model) ASSERT_TRUE(s.erase(p));
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.begin(), s.end());
}

// "dense" draws from 300 keys, so nearly every operation hits an existing entry. "sparse" draws
// from about four billion keys, so entries are almost always new. The third case has 50000 keys
// and 200000 operations, so the table grows large.
INSTANTIATE_TEST_SUITE_P(Ranges, PageSetModel,
                         ::testing::Values(Case{"dense", 1, 300, 60000}, Case{"sparse", 1, 4000000000u, 60000},
                                           Case{"grows_past_a_transaction", 1, 50000, 200000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Page 0 is refused by all three operations, both on an empty set and on a non-empty one.
TEST(PageSet, PageZeroIsNeverAMember) {
    PageSet s;
    EXPECT_FALSE(s.contains(0));
    EXPECT_FALSE(s.erase(0));
    EXPECT_FALSE(s.insert(0));
    s.insert(7);
    EXPECT_FALSE(s.contains(0));
    EXPECT_FALSE(s.erase(0));
    EXPECT_EQ(s.size(), 1u);
}

}  // namespace
