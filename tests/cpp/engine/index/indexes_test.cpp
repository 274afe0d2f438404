// In-memory indexes: building by one counted scan, probing, maintenance, copy-on-write
// sharing, the bucket order of the ordered index and the range bound of a WHERE clause.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <span>

#include "engine/index/indexes.hpp"
#include "engine/types/numeric.hpp"
#include "engine/sql/parser.hpp"
#include "store/codec.hpp"
#include "store/store.hpp"
#include "tests/cpp/engine/index/table_store_fixture.hpp"

using namespace vuv::engine;
using vuv::store::Store;

namespace {

// A quiet NaN; the model test also derives a second NaN from it by setting its lowest bit.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// A temporary store holding one table tree.
class IndexFixture : public vuv::engine::test::TableStoreFixture {
protected:
    // Row 2 of the failed-build test: a record every index build must refuse while decoding.
    void put_damaged(RowKey key) {
        // Serial type 3 is unused: refused whichever columns are decoded.
        put_raw(key, std::vector<std::uint8_t>{0x02, 0x03});
    }

    // Column names of the fixture table; builds use them to find each indexed column's position,
    // and IdIndex keys on the one named exactly "id".
    const std::vector<std::string> cols{"id", "a", "b"};
};

// Rows for the maintenance calls, named like the fixture table; several pass fewer values than
// columns.
Row row_of(std::vector<Value> values, const std::vector<std::string>& columns = {"id", "a", "b"}) {
    return make_row(std::move(values), columns, 0);
}

// Row keys in the order given, comma-joined: {1, 5} gives "1,5" and none gives the empty string.
std::string keys(const std::vector<RowKey>& ks) {
    std::string out;
    for (RowKey k : ks) {
        if (!out.empty()) out += ',';
        out += std::to_string(k);
    }
    return out;
}

// Renders an order key with a kind prefix, as the expectations spell them: i3, f0.5, ta, null.
// Every NaN prints as fnan whatever its sign or payload, and a Blob prints only its length, so {1}
// shows as b1.
std::string show_key(const RankedKey& k) {
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, SortKey::Null>) return "null";
            else if constexpr (std::is_same_v<T, std::int64_t>) return "i" + std::to_string(x);
            else if constexpr (std::is_same_v<T, double>) return std::isnan(x) ? "fnan" : "f" + render_float_text(x);
            else if constexpr (std::is_same_v<T, std::string>) return "t" + x;
            else return "b" + std::to_string(x.size());
        },
        k.key.v);
}

// Every bucket in one direction, starting from the optional bound, as key:rows separated by
// spaces; the callback always returns true, so the walk is never cut short.
std::string walk(const OrderedColIndex& idx, bool desc, const std::optional<RankedKey>& bound = std::nullopt) {
    std::string out;
    idx.map()->visit(desc, bound, [&](const RankedKey& key, std::span<const RowKey> held) {
        if (!out.empty()) out += ' ';
        out += show_key(key) + ":" + keys(std::vector<RowKey>(held.begin(), held.end()));
        return true;
    });
    return out;
}

// Whole buckets from the highest key down, until at least limit row keys are collected:
// what a top-k walk reads before it has its rows.
std::vector<RowKey> top_buckets(const OrderedColIndex& idx, size_t limit, const std::optional<RankedKey>& bound) {
    std::vector<RowKey> out;
    // Without this guard the first bucket would be taken before the limit is ever compared.
    if (limit == 0) return out;
    idx.map()->visit(true, bound, [&](const RankedKey&, std::span<const RowKey> held) {
        out.insert(out.end(), held.begin(), held.end());
        // Stops after the bucket that reaches the limit, never inside one, so the result can
        // exceed it: with buckets 9:{4,6} and 7:{3,5,7,8,9} and a limit of 3, two keys continue
        // the walk and seven stop it.
        return out.size() < limit;
    });
    return out;
}

// A Text bound, which orders against Text keys and not by the number its characters spell.
std::optional<RankedKey> text_bound(const char* text) { return order_key(text_value(text)); }

TEST(IndexTags, ScalarIndexTag) {
    EXPECT_EQ(scalar_index_tag(null_value()), std::nullopt);
    EXPECT_EQ(scalar_index_tag(int_value(-7)), "i-7");
    EXPECT_EQ(scalar_index_tag(real_value(1.0)), "f4607182418800017408");
    EXPECT_NE(scalar_index_tag(real_value(0.0)), scalar_index_tag(real_value(-0.0)));
    EXPECT_EQ(scalar_index_tag(text_value("x y")), "tx y");
    EXPECT_EQ(scalar_index_tag(blob_value({0x0a, 0xff})), "b0aff");
}

// Only Text ids in column 0 are posted: the Integer 5 and the Null of rows 2 and 4 are skipped,
// leaving "a" for rows 1 and 5 and "5" for row 3, so the map holds three entries and Text "5" is
// found while the number is not. repeats counts holders beyond an id's first, one here.
TEST_F(IndexFixture, IdIndexMapsTextIdsOnly) {
    put(1, {text_value("a"), int_value(1)});
    put(2, {int_value(5)});
    put(3, {text_value("5")});
    put(4, {null_value()});
    put(5, {text_value("a")});  // a repeated id: both rows are found, lookup names the later
    IdIndex idx;
    idx.insert("zz", 9);  // not built: ignored
    ASSERT_TRUE(idx.ensure_built(*store, root, cols));
    EXPECT_EQ(idx.map()->size(), 3u);
    EXPECT_EQ(idx.repeats(), 1u);
    EXPECT_EQ(idx.lookup("a"), 5);
    EXPECT_EQ(keys(idx.lookup_all("a")), "1,5");
    EXPECT_EQ(idx.lookup("5"), 3);
    EXPECT_EQ(idx.lookup("zz"), std::nullopt);
    EXPECT_EQ(keys(idx.lookup_all("zz")), "");

    // One holder goes: the other is still found.
    idx.remove("a", 5);
    // With one holder left, lookup falls back to it and the repeat count drops to 0.
    EXPECT_EQ(idx.lookup("a"), 1);
    EXPECT_EQ(idx.repeats(), 0u);
    idx.insert("a", 7);
    idx.insert("a", 7);  // the same holder twice is one entry
    EXPECT_EQ(keys(idx.lookup_all("a")), "1,7");
    idx.insert("n", 6);
    // remove without a row key drops every holder of the id.
    idx.remove("a");
    EXPECT_EQ(idx.lookup("n"), 6);
    EXPECT_EQ(idx.lookup("a"), std::nullopt);
    // invalidate empties the map and unbuilds the index, so lookups miss until the next build.
    idx.invalidate();
    EXPECT_FALSE(idx.built());
    EXPECT_EQ(idx.lookup("n"), std::nullopt);

    // A table without a column named exactly "id" has an empty index that counts as built.
    IdIndex none;
    ASSERT_TRUE(none.ensure_built(*store, root, {"ID", "a"}));
    EXPECT_TRUE(none.built());
    EXPECT_TRUE(none.map()->empty());
}

// Six rows and four indexes: 24 visited cells means each build walks the table exactly once.
TEST_F(IndexFixture, BuildsCountVisitedCellsOncePerBuild) {
    for (RowKey k = 1; k <= 6; ++k) put(k, {text_value(std::to_string(k)), int_value(k % 2), int_value(k)});
    store->reset_cells_visited_count();
    store->reset_full_scan_count();
    IdIndex id;
    ColIndex col({"a"});
    OrderedColIndex ord("b");
    ConflictIndex conflict;
    ASSERT_TRUE(id.ensure_built(*store, root, cols));
    ASSERT_TRUE(col.ensure_built(*store, root, cols));
    ASSERT_TRUE(ord.ensure_built(*store, root, cols));
    ASSERT_TRUE(conflict.ensure_built(*store, root, cols, {"a", "b"}));
    EXPECT_EQ(store->cells_visited_count(), 24u);
    // Built indexes are not scanned again.
    ASSERT_TRUE(id.ensure_built(*store, root, cols));
    ASSERT_TRUE(col.ensure_built(*store, root, cols));
    ASSERT_TRUE(ord.ensure_built(*store, root, cols));
    ASSERT_TRUE(conflict.ensure_built(*store, root, cols, {"a", "b"}));
    EXPECT_EQ(store->cells_visited_count(), 24u);
    // Index builds leave the full-scan counter at 0.
    EXPECT_EQ(store->full_scan_count(), 0u);
}

TEST_F(IndexFixture, FailedBuildLeavesIndexUnbuiltAndRetries) {
    put(1, {text_value("x"), int_value(1), int_value(1)});
    // Row 2 cannot be decoded, so every build fails on it even though row 1 was read first.
    put_damaged(2);
    IdIndex id;
    ColIndex col({"a"});
    OrderedColIndex ord("a");
    ConflictIndex conflict;
    for (auto r : {id.ensure_built(*store, root, cols), col.ensure_built(*store, root, cols),
                   ord.ensure_built(*store, root, cols), conflict.ensure_built(*store, root, cols, {"a"})}) {
        ASSERT_FALSE(r);
        // rfind from position 0 tests that the rendered error starts with the decode prefix.
        EXPECT_EQ(r.error().render().rfind("row decode: integrity violation: record: ", 0), 0u) << r.error().render();
    }
    EXPECT_FALSE(id.built() || col.built() || ord.built() || conflict.built());
    // The entry row 1 had produced is not kept: a failed build leaves an empty map.
    EXPECT_TRUE(id.map()->empty());
    // Once the damaged row is removed the same index builds, so the failure had not marked it
    // built.
    ASSERT_TRUE(store->tree(root).remove(2));
    ASSERT_TRUE(col.ensure_built(*store, root, cols));
    EXPECT_EQ(keys(col.probe("a", int_value(1))), "1");
}

// Columns past a record's end read as Null: row 1 has neither a nor b, so it lands in the Null
// bucket while rows 2 and 3 share the Integer 3 bucket.
TEST_F(IndexFixture, OneColumnBuildsReadShortRecordsAsNull) {
    put(1, {text_value("x")});  // a and b missing
    put(2, {null_value(), int_value(3)});
    put(3, {text_value("y"), int_value(3), text_value("z")});
    OrderedColIndex ord("a");
    ASSERT_TRUE(ord.ensure_built(*store, root, cols));
    EXPECT_EQ(walk(ord, false), "null:1 i3:2,3");
    IdIndex id;
    ASSERT_TRUE(id.ensure_built(*store, root, cols));
    EXPECT_EQ(keys(id.lookup_all("x")), "1");
    EXPECT_EQ(keys(id.lookup_all("y")), "3");
    // Only column id feeds this index, so row 3's "z" in b is not an id.
    EXPECT_TRUE(id.lookup_all("z").empty());
}

// Postings are keyed by column and value tag, so Integer 7 and Real 7.0 are separate and neither
// matches Text "7"; Nulls, the unindexed id column and the nonexistent column post nothing. That
// leaves three postings: a under the Integer, a under the Real and b under "x".
TEST_F(IndexFixture, ColIndexPostsByTypeAndBits) {
    put(1, {null_value(), int_value(7), text_value("x")});
    put(2, {null_value(), real_value(7.0), text_value("x")});
    put(3, {null_value(), int_value(7), null_value()});
    put(4, {null_value()});  // short record: a and b read as Null
    ColIndex idx({"a", "b", "not_a_column"});
    ASSERT_TRUE(idx.ensure_built(*store, root, cols));
    struct Case {
        std::string column;
        Value value;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"a", int_value(7), "1,3"},    {"a", real_value(7.0), "2"}, {"a", text_value("7"), ""},
        {"b", text_value("x"), "1,2"}, {"b", null_value(), ""},     {"a", null_value(), ""},
        {"id", null_value(), ""},      {"b", int_value(7), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(keys(idx.probe(c.column, c.value)), c.want) << c.column;
    EXPECT_EQ(idx.map()->size(), 3u);

    // Maintenance: no duplicates, order kept, emptied lists removed.
    idx.insert_row(row_of({null_value(), int_value(7), text_value("y")}), 3);
    idx.insert_row(row_of({null_value(), int_value(7), text_value("y")}), 9);
    EXPECT_EQ(keys(idx.probe("a", int_value(7))), "1,3,9");
    EXPECT_EQ(keys(idx.probe("b", text_value("y"))), "3,9");
    idx.remove_row(row_of({null_value(), int_value(7), text_value("y")}), 3);
    EXPECT_EQ(keys(idx.probe("a", int_value(7))), "1,9");
    // Row 2 was the only Real 7.0, so the emptied posting key is erased rather than left empty.
    idx.remove_row(row_of({null_value(), real_value(7.0), text_value("x")}), 2);
    EXPECT_EQ(keys(idx.probe("a", real_value(7.0))), "");
    EXPECT_EQ(idx.map()->count(PostingKey{"a", *scalar_index_tag(real_value(7.0))}), 0u);
    idx.remove_row(row_of({null_value(), int_value(7), text_value("y")}), 9);
    EXPECT_EQ(idx.map()->count(PostingKey{"b", "ty"}), 0u);

    idx.invalidate();
    // An unbuilt index ignores maintenance, so this insert leaves it empty.
    idx.insert_row(row_of({null_value(), int_value(1)}), 1);
    EXPECT_TRUE(idx.map()->empty());
    EXPECT_FALSE(idx.built());
}

TEST_F(IndexFixture, SharedMapsAreCopiedOnFirstWrite) {
    put(1, {text_value("a"), int_value(1), int_value(1)});
    ColIndex mine({"a"});
    ASSERT_TRUE(mine.ensure_built(*store, root, cols));
    ColIndex theirs({"a"});
    // Both indexes now hold the same map object.
    theirs.install(mine.map(), true);
    EXPECT_TRUE(theirs.map().same_as(mine.map()));

    // A no-op write copies nothing; a real one copies and leaves the other holder alone.
    mine.insert_row(row_of({null_value(), int_value(1)}), 1);
    EXPECT_TRUE(theirs.map().same_as(mine.map()));
    // Row 1 was already posted under a's 1, so the write above changed and copied nothing; this
    // one adds row 2 and gives mine its own copy first.
    mine.insert_row(row_of({null_value(), int_value(1)}), 2);
    EXPECT_FALSE(theirs.map().same_as(mine.map()));
    EXPECT_EQ(keys(mine.probe("a", int_value(1))), "1,2");
    EXPECT_EQ(keys(theirs.probe("a", int_value(1))), "1");

    IdIndex id;
    ASSERT_TRUE(id.ensure_built(*store, root, cols));
    IdIndex shared;
    shared.install(id.map(), true);
    // The write lands in shared's copy; id keeps its map untouched.
    shared.insert("b", 2);
    EXPECT_EQ(id.lookup("b"), std::nullopt);
    // private_copy gives a distinct map with the same entries.
    IdIndex copy = id.private_copy();
    EXPECT_FALSE(copy.map().same_as(id.map()));
    EXPECT_EQ(copy.lookup("a"), 1);

    OrderedColIndex ord("a");
    ASSERT_TRUE(ord.ensure_built(*store, root, cols));
    OrderedColIndex ord2("a");
    ord2.install(ord.map(), true);
    // Removing ord2's only row copies first, so ord still walks i1:1.
    ord2.remove_row(row_of({null_value(), int_value(1)}), 1);
    EXPECT_EQ(walk(ord, false), "i1:1");
    EXPECT_EQ(walk(ord2, false), "");
}

// Row i+1 holds values[i] in column a. Ascending, Null comes first, then the NaN bucket, then
// numbers by value with an Integer bucket before the Real one of equal value, then Text, then
// Blob; 0.0 and -0.0 share one bucket. Descending is the exact reverse.
TEST_F(IndexFixture, OrderedBucketsKeepIntFloatNullAndNaNApart) {
    const std::vector<Value> values = {int_value(1),    real_value(1.0), null_value(),    real_value(NaN),
                                       text_value("b"), int_value(-3),   real_value(NaN), text_value("a"),
                                       blob_value({1}), int_value(1),    real_value(0.5), real_value(-0.0),
                                       int_value(0),    real_value(0.0)};
    for (size_t i = 0; i < values.size(); ++i) put(static_cast<RowKey>(i + 1), {null_value(), values[i]});
    OrderedColIndex idx("a");
    ASSERT_TRUE(idx.ensure_built(*store, root, cols));
    EXPECT_EQ(walk(idx, false), "null:3 fnan:4,7 i-3:6 i0:13 f-0.0:12,14 f0.5:11 i1:1,10 f1.0:2 ta:8 tb:5 b1:9");
    EXPECT_EQ(walk(idx, true), "b1:9 tb:5 ta:8 f1.0:2 i1:1,10 f0.5:11 f-0.0:12,14 i0:13 i-3:6 fnan:4,7 null:3");

    struct Case {
        RankedKey bound;
        std::string want;
    };
    // Every numeric bound keeps the NaN bucket in front, then starts at the first bucket not below
    // it: 0.7 starts at i1, -0.0 at i0 because zero's Integer bucket comes first, and 1e300 skips
    // every number. A Text bound skips NaN and numbers; a Null bound walks everything.
    const std::vector<Case> cases = {
        // An integral Float bound reaches the Int bucket of the same number.
        {order_key(real_value(1.0)), "fnan:4,7 i1:1,10 f1.0:2 ta:8 tb:5 b1:9"},
        {order_key(int_value(1)), "fnan:4,7 i1:1,10 f1.0:2 ta:8 tb:5 b1:9"},
        {order_key(real_value(0.7)), "fnan:4,7 i1:1,10 f1.0:2 ta:8 tb:5 b1:9"},
        {order_key(real_value(-0.0)), "fnan:4,7 i0:13 f-0.0:12,14 f0.5:11 i1:1,10 f1.0:2 ta:8 tb:5 b1:9"},
        {order_key(real_value(NaN)), "fnan:4,7 i-3:6 i0:13 f-0.0:12,14 f0.5:11 i1:1,10 f1.0:2 ta:8 tb:5 b1:9"},
        {order_key(real_value(1e300)), "fnan:4,7 ta:8 tb:5 b1:9"},
        {order_key(text_value("b")), "tb:5 b1:9"},
        {order_key(null_value()), walk(idx, false)},
    };
    for (const auto& c : cases) EXPECT_EQ(walk(idx, false, c.bound), c.want) << show_key(c.bound);

    // Maintenance: binary insertion in order, no repeats, emptied buckets vanish.
    idx.insert_row(row_of({null_value(), int_value(1)}), 5);
    idx.insert_row(row_of({null_value(), int_value(1)}), 5);
    idx.insert_row(row_of({null_value(), int_value(1)}), 0);
    // Row 2 was f1.0's only row, so that bucket disappears; row 2 is not under Text "zz", so the
    // next removal changes nothing.
    idx.remove_row(row_of({null_value(), real_value(1.0)}), 2);
    idx.remove_row(row_of({null_value(), text_value("zz")}), 2);
    EXPECT_EQ(walk(idx, false, order_key(int_value(1))), "fnan:4,7 i1:0,1,5,10 ta:8 tb:5 b1:9");
}

TEST_F(IndexFixture, AllIntegerBuildMatchesBucketByBucketInsertion) {
    // Values that differ in the sign, in single high or low bytes, and at both extremes,
    // repeated under keys far apart, so the build's byte-wise ordering must get each byte
    // right and keep every bucket's keys ascending.
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::int64_t> pool = {
        0,   1,       -1,      255, 256, -256,      65536,        -65537, 1LL << 40,           MIN,
        MAX, MIN + 1, MAX - 1, 7,   -7,  1LL << 56, -(1LL << 56), 300,    0x0100000000000001LL};
    std::map<std::int64_t, std::vector<RowKey>> want;
    // A 64-bit linear congruential step whose high bits pick a pool value, so the mix is fixed by
    // the seed.
    std::uint64_t state = 12345;
    ASSERT_TRUE(store->begin_write());  // one commit, not one per row
    for (RowKey key = 1; key <= 600; ++key) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::int64_t v = pool[(state >> 33) % pool.size()];
        // Keys run from -897 to 900 in steps of 3, rising with key, so each list in want is
        // already ascending.
        const RowKey stored = key * 3 - 900;  // negative keys too
        put(stored, {null_value(), int_value(v)});
        want[v].push_back(stored);
    }
    ASSERT_TRUE(store->commit());
    std::string expected;
    // std::map orders want by signed value from MIN to MAX, the order of the index's ascending
    // walk over Integers.
    for (const auto& [v, ks] : want) {
        if (!expected.empty()) expected += ' ';
        expected += "i" + std::to_string(v) + ":" + keys(ks);
    }
    OrderedColIndex idx("a");
    ASSERT_TRUE(idx.ensure_built(*store, root, cols));
    EXPECT_EQ(walk(idx, false), expected);
}

// Seventeen keys covering every kind, both zeros, NaNs of two signs, both infinities and the
// Integer maximum beside the Real just above it, checked for each pair and triple for
// irreflexivity, asymmetry and transitivity of both the order and its equivalence.
TEST(OrderKeyLessOrder, IsAStrictWeakOrder) {
    const std::vector<RankedKey> ks = {
        order_key(null_value()),
        order_key(int_value(1)),
        order_key(real_value(1.0)),
        order_key(real_value(NaN)),
        order_key(real_value(-NaN)),
        order_key(int_value(2)),
        order_key(real_value(1.5)),
        order_key(real_value(0.0)),
        order_key(real_value(-0.0)),
        order_key(int_value(0)),
        order_key(real_value(-INFINITY)),
        order_key(real_value(INFINITY)),
        order_key(int_value(std::numeric_limits<std::int64_t>::max())),
        order_key(real_value(9223372036854775808.0)),
        order_key(text_value("")),
        order_key(text_value("a")),
        order_key(blob_value({})),
    };
    OrderKeyLess less;
    auto equiv = [&](const RankedKey& a, const RankedKey& b) { return !less(a, b) && !less(b, a); };
    for (const auto& a : ks) {
        EXPECT_FALSE(less(a, a));
        for (const auto& b : ks) {
            if (less(a, b)) {
                EXPECT_FALSE(less(b, a));
            }
            for (const auto& c : ks) {
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c));
                }
                if (equiv(a, b) && equiv(b, c)) {
                    EXPECT_TRUE(equiv(a, c));
                }
            }
        }
    }
    // Integer 1 is strictly before Real 1.0, not equivalent to it, which keeps their buckets
    // apart; NaN sorts below -infinity; the two zeros are equivalent.
    EXPECT_TRUE(less(order_key(int_value(1)), order_key(real_value(1.0))));
    EXPECT_TRUE(less(order_key(real_value(NaN)), order_key(real_value(-INFINITY))));
    EXPECT_TRUE(equiv(order_key(real_value(0.0)), order_key(real_value(-0.0))));
}

TEST_F(IndexFixture, DescendingWalkTakesWholeBucketsFromTheTop) {
    // Three buckets: 9 with rows 4 and 6, 7 with five rows, 5 with rows 1 and 2.
    const std::vector<std::pair<RowKey, Value>> rows = {{1, int_value(5)}, {2, int_value(5)}, {3, int_value(7)},
                                                        {4, int_value(9)}, {5, int_value(7)}, {6, int_value(9)},
                                                        {7, int_value(7)}, {8, int_value(7)}, {9, int_value(7)}};
    for (const auto& [k, v] : rows) put(k, {null_value(), v});
    OrderedColIndex idx("a");
    ASSERT_TRUE(idx.ensure_built(*store, root, cols));
    // Limit 3 needs the 7 bucket too and takes all of it; limit 2 is met by the top bucket alone.
    EXPECT_EQ(keys(top_buckets(idx, 3, std::nullopt)), "4,6,3,5,7,8,9");
    EXPECT_EQ(keys(top_buckets(idx, 2, std::nullopt)), "4,6");
    EXPECT_EQ(keys(top_buckets(idx, 0, std::nullopt)), "");
    EXPECT_EQ(keys(top_buckets(idx, 100, std::nullopt)), "4,6,3,5,7,8,9,1,2");
    // From an order key: a Text bound of digits would skip every number, the Integer one not.
    EXPECT_EQ(keys(top_buckets(idx, 100, text_bound("6"))), "");
    // The bound is a lower limit even walking down: from Integer 6 the walk visits 9 and 7 and
    // stops before 5.
    EXPECT_EQ(keys(top_buckets(idx, 100, order_key(int_value(6)))), "4,6,3,5,7,8,9");
    // A Real 9.0 bound still covers the Integer 9 bucket, which is taken whole and meets the limit
    // of 1.
    EXPECT_EQ(keys(top_buckets(idx, 1, order_key(real_value(9.0)))), "4,6");
}

TEST_F(IndexFixture, DescendingWalkFromATextBound) {
    put(1, {null_value(), text_value("a")});
    put(2, {null_value(), text_value("m")});
    put(3, {null_value(), text_value("z")});
    put(4, {null_value(), int_value(100)});
    OrderedColIndex idx("a");
    ASSERT_TRUE(idx.ensure_built(*store, root, cols));
    // Descending from "m" keeps z and m; "a" and the Integer lie below the bound. Unbounded, Text
    // comes before numbers in a descending walk.
    EXPECT_EQ(keys(top_buckets(idx, 10, text_bound("m"))), "3,2");
    EXPECT_EQ(keys(top_buckets(idx, 10, std::nullopt)), "3,2,1,4");

    // A column the table lacks still builds, to an empty index.
    OrderedColIndex missing("nope");
    ASSERT_TRUE(missing.ensure_built(*store, root, cols));
    EXPECT_TRUE(missing.built());
    EXPECT_EQ(walk(missing, false), "");
}

// Keys are the tags of the listed columns: over id alone, rows 1 and 3 share "tx" and the later
// row 3 is kept.
TEST_F(IndexFixture, ConflictIndexRemembersItsColumns) {
    put(1, {text_value("x"), int_value(1), null_value()});
    put(2, {text_value("y"), int_value(1), int_value(2)});
    put(3, {text_value("x"), int_value(2), int_value(2)});
    ConflictIndex idx;
    ASSERT_TRUE(idx.ensure_built(*store, root, cols, {"id"}));
    EXPECT_EQ(idx.lookup("tx"), 3);
    EXPECT_EQ(idx.lookup("ty"), 2);
    EXPECT_TRUE(idx.built_for({"id"}));
    EXPECT_FALSE(idx.built_for({"a", "b"}));
    // Building for other columns replaces the contents, which is why "tx" is no longer found
    // below.
    ASSERT_TRUE(idx.ensure_built(*store, root, cols, {"a", "b"}));
    EXPECT_EQ(idx.map().size(), 2u);  // the row with a Null b has no key
    // Multi-column keys join tags with a NUL byte, so the length argument is needed to keep it:
    // row 2's a=1 and b=2 give this key, and row 3 gives i2, NUL, i2.
    EXPECT_EQ(idx.lookup(std::string("i1\0i2", 5)), 2);
    EXPECT_EQ(idx.lookup("tx"), std::nullopt);
    idx.remove(std::string("i1\0i2", 5));
    EXPECT_EQ(idx.map().size(), 1u);
    // clear leaves the index built for no columns.
    idx.clear();
    EXPECT_FALSE(idx.built_for({"a", "b"}));
}

// The bound comes only from top-level AND conjuncts of the form a > literal or a >= literal,
// column first and named exactly; the greatest in key order wins, and the literal itself is the
// bound for both operators. Text that reads as a number bounds as that number ('7' as i7, '1e3' as
// f1000.0); other Text sorts above every number, so 'abc' beats 99.
TEST(OrderedWalkLowerBound, GreatestConjunctBound) {
    struct Case {
        std::string where;
        std::string want;  // "" for none
    };
    const std::vector<Case> cases = {
        {"a > 5 AND (a >= 9 OR b = 1) AND a >= '7'", "i7"},
        {"a > 5", "i5"},
        {"a >= 2.5 AND a > 1", "f2.5"},
        {"a > '1e3'", "f1000.0"},
        {"a > 'abc' AND a > 99", "tabc"},
        {"a < 5", ""},
        {"5 < a", ""},
        {"A > 5", ""},
        {"b > 5", ""},
        {"a > 5 OR a > 6", ""},
        {"NOT a > 5", ""},
        {"a > NULL", ""},
        {"a > b", ""},
    };
    for (const auto& c : cases) {
        auto stmt = parse("SELECT * FROM t WHERE " + c.where);
        ASSERT_TRUE(stmt) << c.where;
        const auto& sel = std::get<SelectStmt>(*stmt);
        ASSERT_TRUE(sel.where_clause);
        auto bound = ordered_walk_lower_bound(&*sel.where_clause, "a");
        EXPECT_EQ(bound ? show_key(*bound) : "", c.want) << c.where;
    }
    // No WHERE clause gives no bound.
    EXPECT_EQ(ordered_walk_lower_bound(nullptr, "a"), std::nullopt);
}

}  // namespace

// The ordered buckets against a plain ordered model under a seeded stream of inserts and
// removals of Integers, Reals, NaNs of two payloads, 0.0 and -0.0 (Integers and Reals of one
// value interleave, so chunks of one kind split around each other), over more records
// than a chunk holds: both walks, membership and equality by kind and bits.
TEST(OrderedBucketsModel, AgreesWithAnOrderedMapUnderInsertsAndRemovals) {
    using Rec = OrderedBuckets::Rec;
    using Kind = OrderedBuckets::NumKind;
    // The model maps each order key to its rows, and value_of remembers each row's record so it
    // can be reinserted or erased exactly.
    OrderedBuckets buckets;
    std::map<RankedKey, std::set<RowKey>, OrderKeyLess> model;
    std::map<RowKey, Rec> value_of;
    std::mt19937_64 rng(11);
    // A second NaN differing only in its lowest payload bit.
    const double other_nan = std::bit_cast<double>(std::bit_cast<std::uint64_t>(NaN) | 1);
    // Most draws are Integers from -20 to 20; the rest are Reals in halves over the same range, so
    // many equal an Integer, and a few are pinned to a signed zero or to one of the two NaNs.
    auto random_rec = [&](RowKey row) {
        const auto r = rng() % 100;
        // The Integer is stored as its two's complement bits in the unsigned field.
        if (r < 45) return Rec{static_cast<std::uint64_t>(static_cast<std::int64_t>(rng() % 41) - 20), row, Kind::Int};
        double d = (static_cast<double>(rng() % 81) - 40) / 2;
        if (r < 50) d = 0.0;
        if (r < 53) d = -0.0;
        if (r == 53) d = NaN;
        if (r == 54) d = other_nan;
        return Rec{std::bit_cast<std::uint64_t>(d), row, std::isnan(d) ? Kind::NaN : Kind::Float};
    };
    // Rebuilds the expected bucket list from the model, skipping keys whose rows were all erased,
    // and compares both walks; the descending one is reversed first, so both must match the
    // ascending order.
    auto check = [&] {
        std::vector<std::pair<RankedKey, std::vector<RowKey>>> want;
        for (const auto& [k, rows] : model) {
            if (!rows.empty()) want.emplace_back(k, std::vector<RowKey>(rows.begin(), rows.end()));
        }
        for (bool desc : {false, true}) {
            std::vector<std::pair<RankedKey, std::vector<RowKey>>> got;
            buckets.visit(desc, std::nullopt, [&](const RankedKey& k, std::span<const RowKey> rows) {
                got.emplace_back(k, std::vector<RowKey>(rows.begin(), rows.end()));
                return true;
            });
            if (desc) std::reverse(got.begin(), got.end());
            ASSERT_EQ(got.size(), want.size()) << desc;
            for (size_t i = 0; i < got.size(); ++i) {
                const bool same_key = !OrderKeyLess{}(got[i].first, want[i].first) &&
                                      !OrderKeyLess{}(want[i].first, got[i].first);
                ASSERT_TRUE(same_key) << i << " " << show_key(got[i].first) << " " << show_key(want[i].first);
                ASSERT_EQ(got[i].second, want[i].second) << show_key(got[i].first);
            }
        }
        // Groups rows by exact kind and bits, so equal_rows must separate Integers from equal
        // Reals and the two zeros; the probe's row field is left 0.
        std::map<std::pair<int, std::uint64_t>, std::vector<RowKey>> by_bits;
        for (const auto& [row, rec] : value_of) by_bits[{static_cast<int>(rec.kind), rec.bits}].push_back(row);
        for (const auto& [value, rows] : by_bits) {
            ASSERT_EQ(buckets.equal_rows(Rec{value.second, 0, static_cast<Kind>(value.first)}), rows);
        }
        ASSERT_EQ(buckets.row_count(), value_of.size());
    };
    for (int step = 0; step < 12000; ++step) {
        const RowKey row = static_cast<RowKey>(rng() % 3000);
        auto held = value_of.find(row);
        // Seven steps in ten insert: a held row is inserted again with its own record and insert
        // must report false, while a new row gets a fresh record and true.
        if (rng() % 10 < 7) {
            const Rec r = held != value_of.end() ? held->second : random_rec(row);
            EXPECT_EQ(buckets.insert(r), held == value_of.end());
            EXPECT_TRUE(buckets.contains(r));
            value_of[row] = r;
            model[OrderedBuckets::key_of(r)].insert(row);
        } else if (held != value_of.end()) {
            EXPECT_TRUE(buckets.erase(held->second));
            EXPECT_FALSE(buckets.contains(held->second));
            model[OrderedBuckets::key_of(held->second)].erase(row);
            value_of.erase(held);
        }
        // A full check every 1500 steps and once at the end.
        if (step % 1500 == 0) check();
    }
    check();
    // A copy compares equal to its source.
    const OrderedBuckets copy = buckets;
    EXPECT_TRUE(copy == buckets);
}

// The text multimaps (by bytes, by digest) against a plain model under a seeded stream of
// inserts and removals: growth, removals that shift a run back (over the table's end too),
// arena compaction, repeated texts, the empty text and a long one.
template <class Map>
class TextMultimapModel : public testing::Test {};
using TextMultimaps = testing::Types<KeyMultimap, DigestMultimap>;
// The same model test runs over both maps.
TYPED_TEST_SUITE(TextMultimapModel, TextMultimaps);

TYPED_TEST(TextMultimapModel, AgreesWithAMultimapUnderInsertsAndRemovals) {
    using Map = TypeParam;
    Map map;
    std::map<std::string, std::set<RowKey>> model;
    std::mt19937_64 rng(7);
    const std::string long_id(100000, 'x');
    // One draw in fifty is the empty text and one is a 100,000-character id; the rest pick among
    // 700 short ids, so most ids recur.
    auto id_of = [&](std::uint64_t r) {
        switch (r % 50) {
            case 0: return std::string();
            case 1: return long_id;
            default: return "m" + std::to_string(r % 700);
        }
    };
    // Mirrors the map's count of holders beyond each id's first, kept in step with every insert
    // and removal below.
    size_t repeats = 0;
    for (int step = 0; step < 20000; ++step) {
        const std::string id = id_of(rng());
        // Keys from -5 to 34, negatives included.
        const RowKey key = static_cast<RowKey>(rng() % 40) - 5;
        auto& held = model[id];
        switch (rng() % 5) {
            case 0:
            case 1:
            case 2: {
                const bool fresh = !held.contains(key);
                if (fresh && !held.empty()) ++repeats;
                EXPECT_EQ(map.insert(id, key), fresh);
                held.insert(key);
                break;
            }
            case 3: {
                const bool there = held.contains(key);
                if (there && held.size() > 1) --repeats;
                EXPECT_EQ(map.erase(id, key), there);
                held.erase(key);
                break;
            }
            default:
                // erase_all drops every holder, so an id with n holders had n - 1 repeats.
                if (held.size() > 1) repeats -= held.size() - 1;
                EXPECT_EQ(map.erase_all(id), held.size());
                held.clear();
        }
        // Every 997 steps, each id the model ever saw, emptied ones included, which must find
        // nothing, is checked for its ascending rows and its largest row, then the totals of
        // entries and repeats.
        if (step % 997 == 0) {
            size_t entries = 0;
            for (const auto& [mid, mkeys] : model) {
                entries += mkeys.size();
                const std::vector<RowKey> want(mkeys.begin(), mkeys.end());
                // Only the start of an id is printed, so the long one does not flood the message.
                ASSERT_EQ(map.find_all(mid), want) << mid.substr(0, 10);
                ASSERT_EQ(map.find_max(mid), want.empty() ? std::nullopt : std::optional<RowKey>(want.back()));
            }
            ASSERT_EQ(map.size(), entries);
            ASSERT_EQ(map.repeats(), repeats);
        }
    }
    // A copy equals its source until written, and writing it leaves the source unchanged.
    Map copy = map;
    EXPECT_TRUE(copy == map);
    copy.insert("fresh", 1);
    EXPECT_FALSE(copy == map);
    EXPECT_FALSE(map.contains("fresh"));
}
