// The packed parameter lists of executemany: every list comes back exactly as added, in
// order, across block boundaries.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "engine/sql/param_batch.hpp"

using namespace vuv::engine;

namespace {

// Kind and exact payload, floats by their bits (NaN and -0.0 included).
std::string exact(const std::vector<Value>& values) {
    std::string out;
    for (const Value& v : values) {
        if (v.is_real()) {
            out += "f" + std::to_string(std::bit_cast<std::uint64_t>(v.as_real()));
        } else {
            out += debug_string(v);
        }
        out += ";";
    }
    return out;
}

TEST(ParamBatch, ListsComeBackExactlyAndInOrder) {
    const std::string big(ParamBatch::BLOCK_BYTES + 5, 'q');  // larger than a block on its own
    const std::vector<std::vector<Value>> lists = {
        {},
        {null_value()},
        {int_value(0), int_value(-1), int_value(std::numeric_limits<std::int64_t>::min()),
         int_value(std::numeric_limits<std::int64_t>::max())},
        {real_value(-0.0), real_value(std::numeric_limits<double>::quiet_NaN()), real_value(-INFINITY),
         real_value(1.5)},
        {text_value(""), text_value("héllo\u20ac"), text_value(std::string("a\0b", 3))},
        {blob_value({}), blob_value({0, 255, 7})},
        {text_value(big), int_value(3)},
        {blob_value(Bytes(300, 9)), null_value(), text_value("after the big one")},
    };
    ParamBatch batch;
    // Enough copies that the small lists fill several blocks too.
    for (int round = 0; round < 300; ++round) {
        for (const auto& list : lists) batch.add(list);
    }
    ASSERT_EQ(batch.size(), lists.size() * 300);
    auto reader = batch.reader();
    for (int round = 0; round < 300; ++round) {
        for (size_t i = 0; i < lists.size(); ++i) {
            ASSERT_EQ(exact(reader.next()), exact(lists[i])) << "round " << round << ", list " << i;
        }
    }
    EXPECT_THROW(reader.next(), std::logic_error);

    const ParamBatch from_lists(lists);
    auto again = from_lists.reader();
    for (const auto& list : lists) EXPECT_EQ(exact(again.next()), exact(list));
    EXPECT_TRUE(ParamBatch().empty());
}

}  // namespace
