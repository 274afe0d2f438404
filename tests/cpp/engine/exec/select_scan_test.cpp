// The filtered scan reads a row's WHERE columns first and its other columns only when the
// row passes: rows, order and errors must be those of a scan that decodes every column it
// reads before testing. Damaged records raise at the same row with the same error, whether
// the damage sits in a column WHERE reads, in one only the output reads, or in the header.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/exec/recognise.hpp"
#include "engine/exec/select_internal.hpp"
#include "engine/schema/record_cells.hpp"
#include "tests/cpp/engine/exec/select_fixture.hpp"

using namespace vuv::engine;
using namespace vuv::engine::testing_select;

namespace {

using Bytes8 = std::vector<std::uint8_t>;

// A record by hand: serial types, then the bodies back to back.
Bytes8 record(const std::vector<std::uint8_t>& types, const Bytes8& bodies) {
    Bytes8 out = types;
    out.insert(out.begin(), static_cast<std::uint8_t>(types.size() + 1));
    out.insert(out.end(), bodies.begin(), bodies.end());
    return out;
}
Bytes8 text(std::string_view s) { return Bytes8(s.begin(), s.end()); }
Bytes8 cat(std::initializer_list<Bytes8> parts) {
    Bytes8 out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
std::uint8_t text_type(size_t n) { return static_cast<std::uint8_t>(12 + 2 * n); }

// t(id, name, score, ts): three sound rows, at keys 1, 3 and 5, two of them matching
// ts >= '2024-06'; damaged records go between them.
void fill(SelectDb& db) {
    db.ddl("CREATE TABLE t (id TEXT, name TEXT, score INTEGER, ts TEXT)");
    db.put("t", 1, {T("a"), T("ann"), I(1), T("2024-07-01")});
    db.put("t", 3, {T("b"), T("bob"), I(2), T("2024-01-01")});
    db.put("t", 5, {T("c"), T("cy"), I(3), T("2024-09-09")});
}

void put_raw(SelectDb& db, RowKey key, const Bytes8& bytes) {
    if (!db.store->in_transaction()) {
        ASSERT_TRUE(db.store->begin_write());
    }
    ASSERT_TRUE(db.store->tree(db.roots["t"]).insert(key, bytes));
}

// The error a decode of every column the statement reads gives for that record.
std::string full_decode_error(const Bytes8& bytes, const std::vector<bool>& mask) {
    std::vector<Value> values;
    auto r = decode_row_columns_into(bytes, mask, values);
    return r ? std::string("(decodes)") : r.error().render();
}

TEST(FilteredScan, DamagedRecordsRaiseAsAFullDecodeDoes) {
    const Bytes8 bad_utf8 = {0xff, 0xfe};
    struct Damage {
        const char* what;
        std::vector<std::pair<RowKey, Bytes8>> records;
        RowKey first_bad;  // the record whose error is expected; 0 for none
    };
    const Bytes8 good_ts = text("2024-08-08");
    const Bytes8 old_ts = text("2023-01-01");
    const std::vector<Damage> cases = {
        {"header length past the record", {{2, {0x09, 0x13, 0x01}}}, 2},
        {"a text body past the record", {{2, record({text_type(1), text_type(40)}, text("x"))}}, 2},
        {"an unused serial type", {{2, record({text_type(1), 10, 1, text_type(10)}, cat({text("x"), good_ts}))}}, 2},
        {"bad text in an output column of a row that fails WHERE",
         {{2, record({text_type(1), text_type(2), 1, text_type(10)}, cat({text("x"), bad_utf8, {7}, old_ts}))}},
         2},
        {"bad text in an output column of a row that passes WHERE",
         {{2, record({text_type(1), text_type(2), 1, text_type(10)}, cat({text("x"), bad_utf8, {7}, good_ts}))}},
         2},
        {"bad text in the WHERE column",
         {{2, record({text_type(1), text_type(1), 1, text_type(2)}, cat({text("x"), text("n"), {7}, bad_utf8}))}},
         2},
        {"the first of two damaged rows in key order",
         {{2, record({text_type(1), text_type(2), 1, text_type(10)}, cat({text("x"), bad_utf8, {7}, old_ts}))},
          {4, {0x09, 0x13, 0x01}}},
         2},
        {"the second row's damage when the first is sound",
         {{2, record({text_type(1), text_type(1), 1, text_type(10)}, cat({text("x"), text("n"), {7}, old_ts}))},
          {4, record({text_type(1), text_type(2), 1, text_type(10)}, cat({text("y"), bad_utf8, {7}, old_ts}))}},
         4},
        {"bad text in a column the statement never reads",
         {{2, record({text_type(2), text_type(1), 1, text_type(10)}, cat({bad_utf8, text("n"), {7}, good_ts}))}},
         0},
    };
    // name and ts: what SELECT name ... WHERE ts ... reads.
    const std::vector<bool> mask = {false, true, false, true};
    struct Query {
        const char* sql;
        std::vector<Value> params;
        const char* undamaged;  // the rows when the last case's extra record decodes: 'n' passes
    };
    const std::vector<Query> queries = {
        {"SELECT name FROM t WHERE ts >= ?", {T("2024-06")}, "name | 'ann'; 'n'; 'cy'"},
        {"SELECT name FROM t WHERE ? <= ts", {T("2024-06")}, "name | 'ann'; 'n'; 'cy'"},
        {"SELECT name FROM t WHERE ts >= ? AND ts <> ?", {T("2024-06"), T("z")}, "name | 'ann'; 'n'; 'cy'"},
        {"SELECT name FROM t WHERE ts >= ? ORDER BY name DESC", {T("2024-06")}, "name | 'n'; 'cy'; 'ann'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SelectDb db;
        fill(db);
        std::string error;
        for (const auto& [key, bytes] : c.records) {
            put_raw(db, key, bytes);
            if (key == c.first_bad) error = full_decode_error(bytes, mask);
        }
        ASSERT_NE(error, "(decodes)");
        for (const auto& q : queries) {
            EXPECT_EQ(db.query(q.sql, q.params, Indexes::None), c.first_bad ? error : q.undamaged) << q.sql;
        }
    }
}

// The rows the two-step read gives are those of the full read of every row (SELECT *),
// for NULLs, numbers, blobs and short records whose missing columns read as Null.
TEST(FilteredScan, RowsMatchAFullDecode) {
    SelectDb db;
    fill(db);
    db.put("t", 2, {T("d"), N(), I(4), T("2024-12-31")});
    db.put("t", 4, {T("e"), T("eve"), I(5), N()});
    db.put("t", 6, {T("f"), T("fay"), I(6), I(2025)});
    db.put("t", 7, {T("g"), T("gus"), I(7), R(2024.5)});
    db.put("t", 8, {T("h"), I(42), I(8), Value::blob(Bytes{'2', '0', '2', '5'})});
    db.put("t", 9, {T("i"), T("ida")});  // short: score and ts read as Null
    db.put("t", 10, {T("j"), T("jo"), I(9), T("2024-06")});
    db.put("t", 11, {T("k"), T("kim"), I(10), T("2024-06-01"), T("surplus")});
    const std::vector<std::pair<std::string, std::vector<Value>>> filters = {
        {"ts >= ?", {T("2024-06")}},
        {"? <= ts", {T("2024-06")}},
        {"ts = ?", {T("2024-06")}},
        {"ts != ?", {T("2024-06")}},
        {"ts < ?", {T("2024-06")}},
        {"? > ts", {T("2024-06")}},
        {"ts >= ?", {I(2000)}},
        {"ts >= 2024", {}},
        {"ts IS NULL", {}},
        {"ts LIKE ?", {T("2024%")}},
        {"name = ?", {T("eve")}},
        {"name >= ?", {T("c")}},
        {"ts >= ? AND score > ?", {T("2024-06"), I(3)}},
        {"nope >= ?", {T("a")}},
        {"ts >= ? OR name IS NULL", {T("2025")}},
    };
    for (const auto& [filter, params] : filters) {
        SCOPED_TRACE(filter);
        auto all = db.run("SELECT * FROM t WHERE " + filter, params, Indexes::None);
        ASSERT_TRUE(all) << all.error().render();
        std::string want = "name,score |";
        for (size_t r = 0; r < all->rows.size(); ++r) {
            want += r ? "; " : " ";
            want += debug_string(all->rows[r][1]) + "," + debug_string(all->rows[r][2]);
        }
        if (all->rows.empty()) want = "name,score";
        EXPECT_EQ(db.query("SELECT name, score FROM t WHERE " + filter, params, Indexes::None), want);
        // Through the ordered pipeline (every row gathered, then sorted) as well.
        auto sorted = db.run("SELECT name, score FROM t WHERE " + filter + " ORDER BY rowid", params, Indexes::None);
        ASSERT_TRUE(sorted);
        EXPECT_EQ(render(*sorted), want);
    }
}

// Random tables, some records damaged, against a model of the scan that decodes every
// column the statement reads and then tests WHERE: the first failing row's error, or the
// rows it keeps.
TEST(FilteredScan, RandomFiltersAgreeWithAFullDecodeOfEveryRow) {
    std::mt19937_64 rng(20241214);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::vector<Value> pool = {
        N(),       I(0),   I(7),     R(2024.5), T(""),      T("2024-01"), T("2024-06-30"),       T("2024-12"),
        T("2025"), T("é"), T("bob"), T("zz"),   I(-300000), R(-0.0),      blob_value({'2', '0'})};
    const Bytes8 bad_utf8 = {0xc3, 0x28};
    const std::vector<std::string> columns = {"id", "name", "score", "ts"};
    const std::vector<std::string> ops = {"=", "!=", "<", "<=", ">", ">="};
    const std::vector<std::string> literals = {"'2024-06'", "'bob'", "''", "'é'", "7", "2024.5", "'7'"};
    const std::vector<std::string> projections = {"name", "name, score", "id, ts", "ts"};
    for (int table = 0; table < 12; ++table) {
        SelectDb db;
        db.ddl("CREATE TABLE t (id TEXT, name TEXT, score INTEGER, ts TEXT)");
        std::vector<std::pair<RowKey, Bytes8>> records;
        for (RowKey key = 1; key <= 30; ++key) {
            std::vector<Value> values;
            const size_t width = 1 + pick(5);  // short records, and one with a surplus value
            for (size_t c = 0; c < width; ++c) values.push_back(pool[pick(pool.size())]);
            Bytes8 bytes = vuv::store::encode_record(values);
            if (pick(40) == 0) {
                // A text that is not UTF-8 in one column, or a header cut short.
                if (pick(2) == 0) {
                    const size_t c = pick(4);
                    std::vector<std::uint8_t> types;
                    Bytes8 bodies;
                    for (size_t i = 0; i < 4; ++i) {
                        types.push_back(text_type(2));
                        const Bytes8 body = i == c ? bad_utf8 : text("ok");
                        bodies.insert(bodies.end(), body.begin(), body.end());
                    }
                    bytes = record(types, bodies);
                } else {
                    bytes.resize(bytes.size() > 2 ? 2 : bytes.size());
                    bytes[0] = 0x30;
                }
            }
            records.emplace_back(key, bytes);
            put_raw(db, key, bytes);
        }
        const auto layout = table_row_layout(columns);
        for (int q = 0; q < 40; ++q) {
            const std::string projection = projections[pick(projections.size())];
            const std::string& c = columns[pick(columns.size())];
            const std::string& op = ops[pick(ops.size())];
            const std::string& lit = literals[pick(literals.size())];
            std::string where;
            switch (pick(4)) {
                case 0: where = c + " " + op + " " + lit; break;
                case 1: where = lit + " " + op + " " + c; break;
                case 2: where = c + " " + op + " " + lit + " AND score IS NOT NULL"; break;
                default: where = c + " LIKE '2024%'"; break;
            }
            const std::string sql = "SELECT " + projection + " FROM t WHERE " + where;
            SCOPED_TRACE(sql);
            auto stmt = parse(sql);
            ASSERT_TRUE(stmt);
            const auto& select = std::get<SelectStmt>(*stmt);
            std::vector<std::string> read = select.columns;
            referenced_columns(*select.where_clause, read);
            const std::vector<bool> mask = column_mask(columns, read);
            // The model: every read column of every row decoded, then the test.
            std::string expected;
            std::vector<std::vector<Value>> kept;
            for (const auto& [key, bytes] : records) {
                std::vector<Value> values;
                auto decoded = decode_row_columns_into(bytes, mask, values);
                if (!decoded) {
                    expected = decoded.error().render();
                    break;
                }
                Row row = make_row(std::move(values), layout, key);
                if (!where_holds(&*select.where_clause, row)) continue;
                std::vector<Value> out;
                for (const auto& name : select.columns) out.push_back(row.get_or_null(name));
                kept.push_back(std::move(out));
            }
            if (expected.empty()) {
                QueryResult model;
                model.columns = select.columns;
                model.rows = std::move(kept);
                expected = render(model);
            }
            EXPECT_EQ(db.query(sql, {}, Indexes::None), expected);
            EXPECT_EQ(db.query(sql + " ORDER BY rowid", {}, Indexes::None), expected);
        }
    }
}

TEST(RecordCells, ReadsAHeaderAndValuesOnDemand) {
    const Bytes8 rec = record({text_type(2), 1, 0, text_type(2)}, cat({text("hi"), {0xfe}, {0xc3, 0x28}}));
    RecordCells cells;
    ASSERT_TRUE(cells.read(rec));
    EXPECT_EQ(cells.size(), 4u);
    Value v = T("old buffer");
    ASSERT_TRUE(cells.decode_into(0, v));
    EXPECT_EQ(debug_string(v), "'hi'");
    ASSERT_TRUE(cells.decode_into(1, v));
    EXPECT_EQ(debug_string(v), "-2");
    EXPECT_EQ(cells.text(1), std::nullopt);
    EXPECT_EQ(cells.text(0), std::optional<std::string_view>("hi"));
    EXPECT_FALSE(cells.sound(3));  // an invalid two-byte sequence
    EXPECT_FALSE(cells.decode_into(3, v));
    ASSERT_TRUE(cells.decode_into(9, v));  // past the record's end
    EXPECT_EQ(debug_string(v), "NULL");
    EXPECT_TRUE(cells.sound(9));
    for (const Bytes8& bad : {Bytes8{}, Bytes8{0x05, 0x01}, record({3}, {}), record({text_type(4)}, text("abc"))}) {
        EXPECT_FALSE(cells.read(bad));
    }
}

}  // namespace
