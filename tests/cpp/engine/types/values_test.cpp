// Sort keys, engine errors and the number helpers every ordering and message relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/types/error.hpp"
#include "engine/types/numeric.hpp"
#include "engine/types/sort_key.hpp"
#include "store/store_error.hpp"

using namespace vuv::engine;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One DirectedKey is built per value, the keys are sorted by compare_directed, and each key's
// variant is rendered as text. The expected string therefore records the order across kinds and
// the order within each kind. The descending pass reverses the whole sequence, so null, which
// comes first ascending, comes last.
TEST(SortKeys, OrderByMixedKindsAscendingAndDescending) {
    std::vector<Value> values = {null_value(),    int_value(2),    real_value(1.5),
                                 text_value("b"), text_value("a"), blob_value({0x00})};
    auto sorted = [&](bool desc) {
        std::vector<DirectedKey> keys;
        for (const auto& v : values) keys.push_back(sort_value(v, desc, false));
        // stable_sort keeps any keys that compare_directed reports as equal in their input order,
        // so the rendered string stays deterministic.
        std::stable_sort(keys.begin(), keys.end(),
                         [](const DirectedKey& a, const DirectedKey& b) { return compare_directed(a, b) < 0; });
        std::string out;
        for (const auto& k : keys) {
            out += out.empty() ? "" : " ";
            // Rendering reads the key's variant, not the original Value. Ints print through
            // to_string, floats through render_float_text (so 1.5 prints as "1.5"), and any Bytes
            // key prints only as "blob".
            if (auto* i = std::get_if<std::int64_t>(&k.key.v)) out += std::to_string(*i);
            else if (auto* f = std::get_if<double>(&k.key.v)) out += render_float_text(*f);
            else if (auto* s = std::get_if<std::string>(&k.key.v)) out += *s;
            else if (std::get_if<Bytes>(&k.key.v)) out += "blob";
            else out += "null";
        }
        return out;
    };
    // Int 2 and real 1.5 sort by numeric value across their types (1.5 before 2). After the
    // numbers come the texts in byte order, then the blob.
    EXPECT_EQ(sorted(false), "null 1.5 2 a b blob");
    EXPECT_EQ(sorted(true), "blob b a 2 1.5 null");
}

// One row of the int-versus-float table; expected is -1, 0 or 1.
struct NumCase {
    std::int64_t i;
    double f;
    int expected;  // sign of compare(Int i, Float f)
};

class IntFloatOrder : public ::testing::TestWithParam<NumCase> {};

// The comparison is checked in both argument orders, expecting the negated sign the second time.
// compare_int_float must agree with SortKey::compare.
TEST_P(IntFloatOrder, ExactWithoutRoundingThroughDouble) {
    const auto& c = GetParam();
    SortKey a{c.i}, b{c.f};
    EXPECT_EQ(SortKey::compare(a, b), c.expected) << c.i << " vs " << c.f;
    EXPECT_EQ(SortKey::compare(b, a), -c.expected);
    EXPECT_EQ(compare_int_float(c.i, c.f), c.expected);
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Around 2^53, a double cannot hold every integer. 9007199254740993 (2^53 + 1) would round to 2^53
// if converted, which would report equality, so the expected 1 requires exact comparison.
// Likewise, kMax converts to 2^63 as a double, yet must compare below it. Each NaN case expects
// the integer to be greater, and 0 equals -0.0.
INSTANTIATE_TEST_SUITE_P(Cases, IntFloatOrder,
                         ::testing::Values(NumCase{9007199254740993, 9007199254740992.0, 1},
                                           NumCase{9007199254740992, 9007199254740992.0, 0},
                                           NumCase{kMax, 9223372036854775808.0, -1},  // the float is 2^63
                                           NumCase{kMin, -9223372036854775808.0, 0},
                                           NumCase{kMin, -9223372036854777856.0, 1},  // next float below -2^63
                                           NumCase{kMax, kInf, -1}, NumCase{kMin, -kInf, 1}, NumCase{1, 1.0, 0},
                                           NumCase{1, 1.5, -1}, NumCase{2, 1.5, 1}, NumCase{-1, -1.5, 1},
                                           NumCase{-2, -1.5, -1}, NumCase{0, -0.0, 0}, NumCase{5, kNaN, 1},
                                           NumCase{kMin, kNaN, 1}));

// compare ranks Int 1 and Float 1.0 as equal, but operator== also requires the same variant. NaN
// is never == NaN, even though compare gives 0 for the pair.
TEST(SortKeys, EqualityIsExactPerVariant) {
    EXPECT_EQ(SortKey::compare(SortKey{std::int64_t{1}}, SortKey{1.0}), 0);
    EXPECT_FALSE(SortKey{std::int64_t{1}} == SortKey{1.0});
    EXPECT_TRUE(SortKey{std::int64_t{1}} == SortKey{std::int64_t{1}});
    EXPECT_FALSE(SortKey{kNaN} == SortKey{kNaN});
    EXPECT_TRUE(SortKey{std::string("x")} == SortKey{std::string("x")});
    EXPECT_TRUE(SortKey{SortKey::Null{}} == SortKey{SortKey::Null{}});
}

TEST(SortKeys, NaNSortsBelowEveryNumber) {
    for (double f : {-kInf, -1.0, 0.0, 1e300, kInf}) {
        EXPECT_EQ(SortKey::compare(SortKey{kNaN}, SortKey{f}), -1);
        EXPECT_EQ(SortKey::compare(SortKey{f}, SortKey{kNaN}), 1);
    }
    EXPECT_EQ(SortKey::compare(SortKey{kNaN}, SortKey{std::int64_t{INT64_MIN}}), -1);
    EXPECT_EQ(SortKey::compare(SortKey{std::int64_t{3}}, SortKey{kNaN}), 1);
    EXPECT_EQ(SortKey::compare(SortKey{kNaN}, SortKey{-kNaN}), 0);
    // It still ranks with the numbers, before texts and after Null.
    EXPECT_LT(compare_ranked(order_key(real_value(kNaN)), order_key(text_value(""))), 0);
    EXPECT_GT(compare_ranked(order_key(real_value(kNaN)), order_key(null_value())), 0);
}

// Bytes compare as unsigned, first differing byte first, then shorter before longer. For example,
// "Z" (0x5A) precedes "a" (0x61), and 0xC3 follows 'z' (0x7A).
TEST(SortKeys, TextsAndBlobsCompareBytewiseShorterPrefixFirst) {
    auto cmp = [](const Value& a, const Value& b) { return compare_ranked(order_key(a), order_key(b)); };
    EXPECT_LT(cmp(text_value("ab"), text_value("abc")), 0);
    EXPECT_LT(cmp(text_value("Z"), text_value("a")), 0);
    EXPECT_GT(cmp(text_value("\xC3\xA9"), text_value("z")), 0);  // UTF-8 bytes, unsigned
    EXPECT_LT(cmp(blob_value({0x01}), blob_value({0x01, 0x00})), 0);
    // The first byte decides before length does, so {0xFF} sorts after the longer {0x7F, 0xFF}.
    EXPECT_GT(cmp(blob_value({0xFF}), blob_value({0x7F, 0xFF})), 0);
    EXPECT_GT(cmp(blob_value({}), text_value("zzz")), 0);  // rank decides
}

// With the datetime flag set, the +05:00 offset moves a back to 19:00 UTC the previous day, so it
// sorts before b at 20:00.
TEST(SortKeys, DatetimeKeysSortByNormalisedTextAndBadValuesAsNull) {
    DirectedKey a = sort_value(text_value("2024-01-02T00:00:00+05:00"), false, true);
    DirectedKey b = sort_value(text_value("2024-01-01 20:00"), false, true);
    DirectedKey bad = sort_value(text_value("yesterday"), false, true);
    EXPECT_LT(compare_directed(a, b), 0);  // 2024-01-01 19:00:00 UTC sorts first
    // Text that does not parse as a datetime gets rank 0, so it sorts before every valid datetime
    // key.
    EXPECT_EQ(bad.rank, 0);
    EXPECT_LT(compare_directed(bad, a), 0);
}

// Each StoreError variant maps to an EngineError kind. The four corruption variants also set
// corruption_kind to 0 through 3 in the listed order, and a sub of -1 skips that check. render()
// prefixes "storage io error: " or "storage corruption: " to the store message, while message()
// returns the store message unchanged. A snapshot fence renders with no prefix.
TEST(EngineErrors, StoreErrorsConvertByVariant) {
    using vuv::store::StoreError;
    struct Case {
        StoreError error;
        EngineError::Kind kind;
        int sub;
        std::string rendered;
    };
    std::vector<Case> cases = {
        {StoreError::io(vuv::store::IoKind::Other, "disk full"), EngineError::Kind::Io, -1,
         "storage io error: io error: disk full"},
        {StoreError::crc_mismatch(7, 1, 0xdeadbeef), EngineError::Kind::Corruption, 0,
         "storage corruption: checksum mismatch on page 7 (expected 0x00000001, got 0xdeadbeef)"},
        {StoreError::freelist("loop at 5"), EngineError::Kind::Corruption, 1,
         "storage corruption: freelist corruption: loop at 5"},
        {StoreError::integrity("bad cell"), EngineError::Kind::Corruption, 2,
         "storage corruption: integrity violation: bad cell"},
        {StoreError::out_of_bounds(9, 4), EngineError::Kind::Corruption, 3,
         "storage corruption: page 9 out of bounds (db_size=4)"},
        {StoreError::snapshot_fence("snapshot fenced"), EngineError::Kind::SnapshotFence, -1, "snapshot fenced"},
    };
    for (const auto& c : cases) {
        EngineError e = EngineError::from_store(c.error);
        EXPECT_EQ(e.kind(), c.kind) << c.rendered;
        if (c.sub >= 0) {
            EXPECT_EQ(static_cast<int>(e.corruption_kind()), c.sub);
        }
        EXPECT_EQ(e.render(), c.rendered);
        EXPECT_EQ(e.message(), c.error.message());
    }
    // General and binding errors render their text with no prefix.
    EXPECT_EQ(EngineError::general("x").render(), "x");
    EXPECT_EQ(EngineError::binding("y").render(), "y");
}

// The rendered text always has a decimal point and never an exponent: 1e20 is written out in full
// and 1e-7 as 0.0000001. NaN renders as "0.0" and -0.0 keeps its sign. The literal
// 9007199254740993.0 is already 2^53 as a double, so it renders ending in 992.0.
TEST(Numbers, RenderFloatText) {
    std::vector<std::pair<double, std::string>> cases = {{3.0, "3.0"},
                                                         {0.5, "0.5"},
                                                         {1e20, "100000000000000000000.0"},
                                                         {kNaN, "0.0"},
                                                         {kInf, "Inf"},
                                                         {-kInf, "-Inf"},
                                                         {-0.0, "-0.0"},
                                                         {0.1, "0.1"},
                                                         {1e-7, "0.0000001"},
                                                         {-2.5, "-2.5"},
                                                         {123456789.125, "123456789.125"},
                                                         {9007199254740993.0, "9007199254740992.0"}};
    for (const auto& [v, text] : cases) EXPECT_EQ(render_float_text(v), text) << v;
    // Extremes stay in plain notation and read back exactly.
    for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
        std::string t = render_float_text(v);
        EXPECT_EQ(t.find('e'), std::string::npos);
        EXPECT_EQ(parse_f64_text(t), v);
    }
}

// Accepted forms include an optional single sign, digits on either side of the point (but not on
// neither side), an exponent only when followed by digits, and the names inf and Infinity.
// Overflow gives infinity. Rejected forms include surrounding spaces, hex, NaN payloads, doubled
// signs and a second point.
TEST(Numbers, ParseTexts) {
    struct F {
        std::string text;
        std::optional<double> value;
    };
    for (const auto& c : std::vector<F>{{"1.", 1.0},
                                        {".5", 0.5},
                                        {"1e5", 1e5},
                                        {"+1.5", 1.5},
                                        {"-2E-2", -0.02},
                                        {"-inf", -kInf},
                                        {"Infinity", kInf},
                                        {"1e400", kInf},
                                        {"", std::nullopt},
                                        {".", std::nullopt},
                                        {"1e", std::nullopt},
                                        {" 1", std::nullopt},
                                        {"1 ", std::nullopt},
                                        {"nan(1)", std::nullopt},
                                        {"0x10", std::nullopt},
                                        {"++1", std::nullopt},
                                        {"1.5.2", std::nullopt}}) {
        EXPECT_EQ(parse_f64_text(c.text), c.value) << c.text;
    }
    // NaN is checked with isnan because an optional holding NaN never compares equal to another
    // one.
    EXPECT_TRUE(std::isnan(*parse_f64_text("NaN")));
    struct I {
        std::string text;
        std::optional<std::int64_t> value;
    };
    // The full int64 range is accepted inclusively, and one past the maximum gives nullopt instead
    // of wrapping. Leading zeros are allowed. A bare sign, a decimal point and trailing space are
    // all rejected.
    for (const auto& c : std::vector<I>{{"+5", 5},
                                        {"-9223372036854775808", kMin},
                                        {"9223372036854775807", kMax},
                                        {"9223372036854775808", std::nullopt},
                                        {"", std::nullopt},
                                        {"+", std::nullopt},
                                        {"1 ", std::nullopt},
                                        {"--1", std::nullopt},
                                        {"1.0", std::nullopt},
                                        {"007", 7}}) {
        EXPECT_EQ(parse_i64_strict(c.text), c.value) << c.text;
    }
}

}  // namespace
