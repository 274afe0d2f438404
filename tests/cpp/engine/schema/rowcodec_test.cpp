// Row codec: stored records to rows, new-row payloads, conflict keys, rowid and row keys,
// against a real store on a temporary file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "engine/schema/catalog.hpp"
#include "engine/sql/parser.hpp"
#include "engine/schema/rowcodec.hpp"
#include "store/codec.hpp"
#include "store/store.hpp"

using namespace vuv::engine;
using vuv::store::Store;

namespace {

// Tests the row codec that turns stored records into named rows and builds new-row payloads,
// against a real store in a temporary directory. TempStore makes a fresh mkdtemp directory, opens
// a store inside it, hands out new trees and inserts encoded records by row key. Its destructor
// drops the store before deleting the directory. The show and columns_of helpers turn a row into
// comparable text and a DDL string into column metadata. The tests run from record decoding,
// through a seeded mutation loop that compares reused-vector and fresh decodes, to scans, payload
// defaults, conflict keys, rowid resolution and the next free row key.
class TempStore {
public:
    TempStore() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable
        // array rather than a string literal.
        char tmpl[] = "/tmp/vuv_rowcodec_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // The database sits inside the temporary directory, so remove_all in the destructor takes
        // whatever the store writes there.
        auto s = Store::open(dir_ + "/db");
        // Throwing makes construction fail, so no test runs without an open store.
        if (!s) throw std::runtime_error(s.error().message());
        store = std::move(*s);
    }
    ~TempStore() {
        // The store is closed first, so its files are released before the directory is removed.
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Returns the new tree's root number, which put and the scan calls use to name the tree.
    std::uint32_t new_tree() { return store->create_tree().value(); }
    void put(std::uint32_t root, RowKey key, const std::vector<Value>& values) {
        auto bytes = vuv::store::encode_record(values);
        // ASSERT_TRUE in a void helper only returns from put, so a failed insert is recorded but
        // the calling test keeps running.
        ASSERT_TRUE(store->tree(root).insert(key, bytes));
    }
    std::unique_ptr<Store> store;

private:
    std::string dir_;
};

// Joins entries in the row's own order as name=value with single spaces; an empty row gives an
// empty string.
std::string show(const Row& row) {
    std::string out;
    for (const auto& [name, value] : row.entries()) {
        if (!out.empty()) out += " ";
        out += name + "=" + debug_string(value);
    }
    return out;
}

// The DDL must create a table named t, because the result of get("t") is dereferenced without a
// check.
std::vector<ColumnMeta> columns_of(const std::string& ddl) {
    Catalog cat;
    auto stmt = parse(ddl);
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(cat.apply_ddl(*stmt));
    return **cat.get("t");
}

// A record whose header promises a text body longer than the record.
const std::vector<std::uint8_t> DAMAGED = {0x02, 0x21, 'a'};

// Fewer stored values than columns pads with NULL and more are dropped. For example, the second
// case stores three values for two columns, so 2.5 is lost, and no columns gives an empty row.
TEST(RowCodec, DecodeToRowPadsShortAndDropsSurplus) {
    struct Case {
        std::vector<Value> stored;
        std::vector<std::string> columns;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{int_value(1)}, {"a", "b"}, "a=1 b=NULL"},
        {{int_value(1), text_value("x"), real_value(2.5)}, {"a", "b"}, "a=1 b='x'"},
        {{}, {"a"}, "a=NULL"},
        {{int_value(1)}, {}, ""},
    };
    for (const auto& c : cases) {
        auto row = decode_to_row(vuv::store::encode_record(c.stored), c.columns);
        ASSERT_TRUE(row);
        EXPECT_EQ(show(*row), c.want);
    }
}

// All three decode entry points must reject the same damaged record. The row variant reports a
// General error whose message starts with the row-decode prefix.
TEST(RowCodec, DamagedRecordIsARowDecodeError) {
    auto row = decode_to_row(DAMAGED, {"a"});
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().kind(), EngineError::Kind::General);
    // rfind starting at position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(row.error().message().rfind("row decode: integrity violation: record: ", 0), 0u) << row.error().message();
    EXPECT_FALSE(decode_row(DAMAGED));
    EXPECT_FALSE(decode_row_columns(DAMAGED, {true}));
}

// The mask has two entries but the record holds three values. The result keeps all three slots,
// and only the wanted middle one is filled.
TEST(RowCodec, DecodeRowColumnsLeavesUnwantedNull) {
    auto values = decode_row_columns(
        vuv::store::encode_record(std::vector<Value>{int_value(1), text_value("x"), int_value(3)}), {false, true});
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 3u);
    EXPECT_TRUE(is_null((*values)[0]));
    EXPECT_TRUE(same_value((*values)[1], text_value("x")));
    EXPECT_TRUE(is_null((*values)[2]));
}

TEST(RowCodec, DecodeIntoAReusedVectorMatchesAFreshDecode) {
    using Record = std::vector<std::uint8_t>;
    auto encoded = [](std::vector<Value> values) { return vuv::store::encode_record(values); };
    const std::string long_text(300, 'z');  // a serial type of two varint bytes
    const std::vector<Record> records = {
        encoded({int_value(-5), text_value("a longer text than the small-string buffer"), real_value(-2.5)}),
        encoded({int_value(0), int_value(1), int_value(std::numeric_limits<std::int64_t>::min())}),
        encoded({blob_value({0, 1, 2}), text_value(long_text), int_value(70000)}),
        encoded({text_value("x")}),  // short: the rest read as Null
        encoded({null_value(), blob_value({}), text_value(""), int_value(4), text_value("surplus")}),
        {0x00},                    // a header that holds no serial type
        {0x02, 0x0e, 0xff},        // one text byte that is not UTF-8
        {0x03, 0x00, 0x0e, 0xff},  // the same, in the second column
        {0x02, 0x21, 'a'},         // a text body past the end
        {0x02, 0x06, 0x00},        // an integer body past the end
        {0x02, 0x03},              // an unused serial type
        {0x02, 0x81},              // a serial type running past the header's end
        {0x09, 0x01},              // a header longer than the record
        {},
        encoded({text_value("after the damage"), real_value(1.0), blob_value({9})}),
    };
    // The masks are all three columns, the middle column only, a single column, and none at all.
    const std::vector<std::vector<bool>> masks = {{true, true, true}, {false, true, false}, {true}, {}};
    // An error renders as "error " plus its text, so error outcomes and value outcomes compare as
    // plain strings.
    auto show = [](const EngineResult<std::vector<Value>>& r) {
        if (!r) return "error " + r.error().render();
        std::string out;
        for (const Value& v : *r) out += debug_string(v) + ";";
        return out;
    };
    // Every record as written, then mutated copies of the sound ones: a byte changed or the
    // record cut short, anywhere, so header lengths, serial types and bodies all go wrong.
    std::vector<Record> cases = records;
    // A linear congruential step with a fixed seed yields the same 3000 mutations on every run, so
    // a failing case index can be reproduced.
    std::uint64_t state = 99;
    auto next = [&](std::uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The bound must be non-zero. Each call below passes a size of a non-empty record, a
        // constant, or at least 1.
        return static_cast<size_t>((state >> 33) % bound);
    };
    for (int n = 0; n < 3000; ++n) {
        // Only the first six entries are mutated: the five encoded records and the one-byte
        // header.
        Record r = records[next(6)];
        if (r.empty()) continue;
        if (next(3) == 0) {
            // One time in three the record is cut to a shorter length, possibly zero. Otherwise a
            // byte among the first twelve is overwritten, which is where the header and the early
            // bodies lie.
            r.resize(next(r.size()));
        } else {
            r[next(std::min<size_t>(r.size(), 12))] = static_cast<std::uint8_t>(next(256));
        }
        cases.push_back(std::move(r));
    }
    for (const auto& mask : masks) {
        // One vector across all records, as a scan uses it: nothing from one record may
        // leak into the next.
        std::vector<Value> reused;
        for (size_t i = 0; i < cases.size(); ++i) {
            auto fresh = decode_row_columns(cases[i], mask);
            // The fresh decode holds one value per stored column, while the reused vector must
            // hold one per mask entry. So the fresh result is cut or padded to the mask length
            // before comparing.
            if (fresh) fresh->resize(mask.size());
            auto into = decode_row_columns_into(cases[i], mask, reused);
            // A failure from the into variant is rewrapped as an EngineResult, so both outcomes go
            // through the same show.
            const EngineResult<std::vector<Value>> got = into ? EngineResult<std::vector<Value>>(reused)
                                                              : EngineResult<std::vector<Value>>(
                                                                    vuv::fail(into.error()));
            // The message gives the case index and the mask length, which together name the
            // failing record under the fixed seed.
            ASSERT_EQ(show(got), show(fresh)) << "case " << i << ", mask of " << mask.size();
        }
    }
}

// A column named _rowkey takes the given key in place of its stored value. Otherwise _rowkey is
// appended after the columns, and missing values pad as NULL.
TEST(RowCodec, MakeRowKeyReplacesAColumnNamedRowkey) {
    Row row = make_row({int_value(1), int_value(2)}, {"_rowkey", "b"}, 9);
    EXPECT_EQ(show(row), "_rowkey=9 b=2");
    EXPECT_EQ(show(make_row({int_value(1)}, {"a", "b"}, 4)), "a=1 b=NULL _rowkey=4");
}

// Keys are inserted as 3, 1, 2 but must come back in key order, each row with _rowkey appended,
// from exactly one full scan.
TEST(RowCodec, ScanRowsInKeyOrderWithRowkeyAndOneFullScan) {
    TempStore ts;
    auto root = ts.new_tree();
    ts.put(root, 3, {int_value(30), text_value("c")});
    ts.put(root, 1, {int_value(10)});
    ts.put(root, 2, {int_value(20), text_value("b")});
    // The counter is reset so the count below reflects only this scan.
    ts.store->reset_full_scan_count();
    auto rows = scan_rows(*ts.store, root, {"a", "b"});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ(show((*rows)[0]), "a=10 b=NULL _rowkey=1");
    EXPECT_EQ(show((*rows)[1]), "a=20 b='b' _rowkey=2");
    EXPECT_EQ(show((*rows)[2]), "a=30 b='c' _rowkey=3");
    EXPECT_EQ(ts.store->full_scan_count(), 1u);

    // One damaged record at key 4 makes the whole scan fail instead of skipping that row.
    ASSERT_TRUE(ts.store->tree(root).insert(4, DAMAGED));
    auto bad = scan_rows(*ts.store, root, {"a", "b"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("row decode: ", 0), 0u);
}

// The callback's return value says whether to go on. It returns false at key 3, so the visit stops
// there after touching three cells, and no full scan is counted.
TEST(RowCodec, VisitRowColumnsCountsCellsAndStops) {
    TempStore ts;
    auto root = ts.new_tree();
    for (RowKey k = 1; k <= 5; ++k) ts.put(root, k, {int_value(k), int_value(k * 10)});
    ts.store->reset_cells_visited_count();
    std::vector<std::string> seen;
    // Column 2 is wanted but each record stores only two values, so that slot reads NULL. Column 0
    // is unwanted and stays NULL too.
    auto r = visit_row_columns(*ts.store, root, {false, true, true}, [&](RowKey key, std::vector<Value>& v) {
        EXPECT_EQ(v.size(), 3u);
        seen.push_back(std::to_string(key) + ":" + debug_string(v[0]) + "," + debug_string(v[1]) + "," +
                       debug_string(v[2]));
        return key < 3;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(seen, (std::vector<std::string>{"1:NULL,10,NULL", "2:NULL,20,NULL", "3:NULL,30,NULL"}));
    EXPECT_EQ(ts.store->cells_visited_count(), 3u);
    EXPECT_EQ(ts.store->full_scan_count(), 0u);
}

// The payload follows the table's column order. For example, in the first case "12" given for
// INTEGER a becomes 12, missing b takes its default as text '5', c's 1 is stored as '1', and
// missing d defaults to 7. An explicit NULL also takes the default where one exists, but NULL or
// absence for c fails, and the unknown column zz is ignored.
TEST(RowCodec, BuildPayloadDefaultsAffinityAndNotNull) {
    const auto cols = columns_of(
        "CREATE TABLE t (a INTEGER, b TEXT DEFAULT 5, c NOT NULL, d INTEGER NOT NULL DEFAULT 7)");
    struct Case {
        ValueMap given;
        std::string want;  // the payload, or the error text
    };
    const std::vector<Case> cases = {
        {{{"a", text_value("12")}, {"c", int_value(1)}}, "12 '5' '1' 7"},
        {{{"a", null_value()}, {"b", null_value()}, {"c", real_value(1.5)}, {"d", null_value()}}, "NULL '5' '1.5' 7"},
        {{{"a", int_value(1)}}, "NOT NULL constraint failed: t.c"},
        {{{"c", null_value()}}, "NOT NULL constraint failed: t.c"},
        {{{"b", int_value(3)}, {"c", text_value("x")}, {"d", text_value("8")}}, "NULL '3' 'x' 8"},
        {{{"c", int_value(0)}, {"zz", int_value(1)}}, "NULL '5' '0' 7"},
    };
    for (const auto& c : cases) {
        auto payload = build_payload(cols, c.given, "t");
        std::string got;
        if (!payload) {
            got = payload.error().render();
        } else {
            for (const auto& v : *payload) {
                if (!got.empty()) got += ' ';
                got += debug_string(v);
            }
        }
        EXPECT_EQ(got, c.want);
    }
    // Checked only over the positions both lists have.
    EXPECT_TRUE(enforce_not_null(cols, {null_value(), null_value()}, "t"));
    // Three values reach c. The table name in the message comes from the argument, here x.
    EXPECT_EQ(enforce_not_null(cols, {null_value(), null_value(), null_value()}, "x").error().render(),
              "NOT NULL constraint failed: x.c");
}

// Each column contributes a type tag and its value, joined by a NUL byte. A NULL or missing column
// gives no key, and an empty column list gives an empty key. Because of the tags, integer 1 and
// text "1" differ, and -0.0 and 0.0 also give distinct keys.
TEST(RowCodec, ConflictKeysAreByteExact) {
    using namespace std::string_literals;
    struct Case {
        std::vector<std::string> columns;
        ValueMap values;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {{"a", "b"}, {{"a", int_value(1)}, {"b", text_value("x")}}, "i1\0tx"s},
        {{"a"}, {{"a", blob_value({0x00, 0xff})}}, "b00ff"s},
        {{"a"}, {{"a", int_value(-5)}}, "i-5"s},
        {{"a"}, {{"a", real_value(1.0)}}, "f4607182418800017408"s},
        {{"a"}, {{"a", real_value(-0.0)}}, "f9223372036854775808"s},
        {{"a"}, {{"a", real_value(0.0)}}, "f0"s},
        {{"a"}, {{"a", text_value("1")}}, "t1"s},
        {{"a", "b"}, {{"a", int_value(1)}, {"b", null_value()}}, std::nullopt},
        {{"a", "b"}, {{"a", int_value(1)}}, std::nullopt},
        {{}, {{"a", int_value(1)}}, ""s},
    };
    for (const auto& c : cases) EXPECT_EQ(conflict_key_string(c.columns, c.values), c.want);

    Row row = make_row({int_value(1), text_value("x")}, {"a", "b"}, 1);
    // The key follows the requested column order, not the row's, and a column the row lacks gives
    // no key.
    EXPECT_EQ(row_conflict_key(row, {"b", "a"}), "tx\0i1"s);
    EXPECT_EQ(row_conflict_key(row, {"a", "missing"}), std::nullopt);
    // Each byte becomes two lowercase hex digits, with the leading zero kept.
    EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{10, 0xab, 0}), "0aab00");
}

// rowid is the vec_label value when the row has that column, even if the value is NULL. Otherwise
// it falls back to _rowkey, and a row with neither gets NULL.
TEST(RowCodec, RowidIsTheLabelWhenTheRowHasOne) {
    Row labelled = make_row({int_value(42), text_value("x")}, {"vec_label", "b"}, 7);
    resolve_rowid(labelled);
    EXPECT_TRUE(same_value(labelled.get_or_null("rowid"), int_value(42)));
    // With no values, vec_label pads as NULL, and rowid stays NULL rather than falling back to key
    // 7.
    Row null_label = make_row({}, {"vec_label"}, 7);
    resolve_rowid(null_label);
    EXPECT_TRUE(is_null(null_label.get_or_null("rowid")));
    Row plain = make_row({text_value("x")}, {"b"}, 7);
    resolve_rowid(plain);
    EXPECT_TRUE(same_value(plain.get_or_null("rowid"), int_value(7)));
    Row bare;
    resolve_rowid(bare);
    EXPECT_TRUE(is_null(bare.get_or_null("rowid")));
}

// The next key is one past the largest present key, so an empty tree gives 1. Removing the largest
// key lowers it again, so 3 can be reused.
TEST(RowCodec, NextRowKey) {
    TempStore ts;
    auto root = ts.new_tree();
    EXPECT_EQ(next_row_key(*ts.store, root).value(), 1);
    for (RowKey k = 1; k <= 3; ++k) ts.put(root, k, {int_value(k)});
    EXPECT_EQ(next_row_key(*ts.store, root).value(), 4);
    ASSERT_TRUE(ts.store->tree(root).remove(3));
    EXPECT_EQ(next_row_key(*ts.store, root).value(), 3);

    // At the largest RowKey, adding one would overflow, so an error is returned instead of a key.
    ts.put(root, std::numeric_limits<RowKey>::max(), {int_value(0)});
    auto full = next_row_key(*ts.store, root);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind(), EngineError::Kind::General);
    EXPECT_EQ(full.error().render(),
              "row key overflow: the table's largest row key is 9223372036854775807, so no new row can "
              "be added");
}

}  // namespace
