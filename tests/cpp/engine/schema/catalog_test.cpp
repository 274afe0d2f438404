// Catalog: DDL sequences to columns, sqlite_master rows and table_info rows, the affinity
// rules, defaults and every DDL error.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/types/affinity.hpp"
#include "engine/schema/catalog.hpp"
#include "engine/sql/parser.hpp"

using namespace vuv::engine;

namespace {

// Applies each statement through the parser, as the connection does; returns the first
// error text or "".
std::string apply_all(Catalog& cat, const std::vector<std::string>& statements) {
    // Statements run in order and the loop stops at the first failure, so later statements in the
    // list are never applied. A parse error is returned before the catalog sees the statement.
    for (const auto& sql : statements) {
        auto stmt = parse(sql);
        if (!stmt) return stmt.error().render();
        auto r = cat.apply_ddl(*stmt);
        if (!r) {
            // Every catalog refusal is expected to be of the General kind. Any other kind fails
            // the test, but its text is still returned so the caller's comparison also reports it.
            EXPECT_EQ(r.error().kind(), EngineError::Kind::General);
            return r.error().render();
        }
    }
    // An empty string means every statement parsed and was applied.
    return "";
}

// Renders each table_info row as its values in debug form, e.g. "(0,'a','TEXT',1,NULL,1)", with
// rows separated by single spaces. A failed lookup returns the error text instead, so tests can
// compare messages and listings the same way.
std::string info(const Catalog& cat, const std::string& table) {
    auto rows = cat.table_info(table);
    if (!rows) return rows.error().render();
    std::string out;
    for (const auto& row : *rows) {
        // Only the first row has no leading space.
        out += out.empty() ? "(" : " (";
        for (size_t i = 0; i < row.size(); ++i) {
            if (i) out.push_back(',');
            out += debug_string(row[i]);
        }
        out += ")";
    }
    return out;
}

// Flattens each sqlite_master row to type,name,tbl_name,rootpage,sql and joins the rows with " |
// ", keeping the order the catalog returns.
std::string master(const Catalog& cat) {
    std::string out;
    for (const auto& r : cat.sqlite_master_rows()) {
        out += (out.empty() ? "" : " | ") + r.type + "," + r.name + "," + r.tbl_name + "," +
               std::to_string(r.rootpage) + "," + debug_string(r.sql);
    }
    return out;
}

// A table-level PRIMARY KEY (A) matches column a regardless of case and sets both its NOT NULL and
// key flags. A column with no declared type is listed as TEXT. Defaults are coerced to the
// column's affinity: '7' in an INTEGER column becomes 7, and 1.5 in a TEXT column becomes '1.5'.
TEST(Catalog, CreateTableColumnsAffinitiesDefaultsAndKeys) {
    Catalog cat;
    ASSERT_EQ(apply_all(cat, {"CREATE TABLE t (a, b INTEGER NOT NULL DEFAULT '7', c TEXT DEFAULT 1.5, "
                              "PRIMARY KEY (A))"}),
              "");
    EXPECT_EQ(info(cat, "t"), "(0,'a','TEXT',1,NULL,1) (1,'b','INTEGER',1,7,0) (2,'c','TEXT',0,'1.5',0)");
    ASSERT_EQ(apply_all(cat, {"CREATE TABLE p (id TEXT PRIMARY KEY, n INTEGER NOT NULL DEFAULT 5, x)"}), "");
    // A column-level PRIMARY KEY does not make the column NOT NULL; a table-level one does.
    EXPECT_EQ(info(cat, "p"), "(0,'id','TEXT',0,NULL,1) (1,'n','INTEGER',1,5,0) (2,'x','TEXT',0,NULL,0)");
    // Table lookup here is case-sensitive: "p" exists, but "P" is unknown.
    EXPECT_EQ(info(cat, "P"), "catalog: unknown table \"P\"");
    // Column names come back in declaration order.
    EXPECT_EQ(*cat.column_names("p"), (std::vector<std::string>{"id", "n", "x"}));
}

// Holds one column definition and the expected rendering of its stored default.
struct DefaultCase {
    std::string column_def;
    std::string expected;  // debug form of the default, or "none"
};

class Defaults : public ::testing::TestWithParam<DefaultCase> {};

// Only the first column of t is checked, so each case declares a single column.
TEST_P(Defaults, ParsedAndCoerced) {
    Catalog cat;
    ASSERT_EQ(apply_all(cat, {"CREATE TABLE t (" + GetParam().column_def + ")"}), "");
    const auto& col = (**cat.get("t"))[0];
    EXPECT_EQ(col.default_value ? debug_string(*col.default_value) : "none", GetParam().expected);
}

// The NULL keyword is matched in any case, but a quoted 'null' stays text. Odd-length or non-hex
// blob literals become an empty blob rather than an error. The same '4.0' becomes real 4.0 under
// NUMERIC but integer 4 under INT. CURRENT_TIMESTAMP is kept as text, not evaluated. A trailing
// zero is lost when 1.50 goes to text.
INSTANTIATE_TEST_SUITE_P(
    Cases, Defaults,
    ::testing::Values(DefaultCase{"a DEFAULT NULL", "NULL"}, DefaultCase{"a DEFAULT nUlL", "NULL"},
                      DefaultCase{"a DEFAULT 'null'", "'null'"}, DefaultCase{"a TEXT DEFAULT 12", "'12'"},
                      DefaultCase{"a INTEGER DEFAULT '12'", "12"}, DefaultCase{"a BLOB DEFAULT x'0aFF'", "X'0AFF'"},
                      DefaultCase{"a DEFAULT x'0'", "X''"}, DefaultCase{"a DEFAULT X'0g'", "X''"},
                      DefaultCase{"a REAL DEFAULT 3", "real:3.0"}, DefaultCase{"a NUMERIC DEFAULT '4.0'", "real:4.0"},
                      DefaultCase{"a INT DEFAULT '4.0'", "4"}, DefaultCase{"a DEFAULT 'it\\'s'", "'it\\'s'"},
                      DefaultCase{"a INTEGER DEFAULT CURRENT_TIMESTAMP", "'CURRENT_TIMESTAMP'"},
                      DefaultCase{"a INTEGER", "none"}, DefaultCase{"a TEXT DEFAULT 1.50", "'1.5'"}));

// All cases share one catalog that holds t(a INTEGER). The final listing proves that no refused
// statement altered t. Several cases succeed silently: an index on a missing table, DROP IF
// EXISTS, and DROP COLUMN of an unknown column or table. Keywords in the messages appear
// upper-cased.
TEST(Catalog, DdlErrorsLeaveTheCatalogUnchanged) {
    Catalog cat;
    ASSERT_EQ(apply_all(cat, {"CREATE TABLE t (a INTEGER)"}), "");
    struct Case {
        std::string sql;
        std::string error;
    };
    std::vector<Case> cases = {
        {"CREATE TABLE t (x, y, X)", "duplicate column name: X"},
        {"CREATE INDEX i ON u (a)", ""},  // indexes may name tables that do not exist
        {"ALTER TABLE t ADD COLUMN A TEXT", "duplicate column name: A"},
        {"ALTER TABLE u ADD COLUMN b", "catalog: unknown table \"u\" in ALTER TABLE"},
        {"ALTER TABLE u RENAME TO v", "catalog: unknown table \"u\" in ALTER TABLE RENAME"},
        {"DROP TABLE u", "catalog: unknown table \"u\" in DROP TABLE"},
        {"DROP TABLE IF EXISTS u", ""},
        {"DROP INDEX i", "DDL: expected \"TABLE\", got \"INDEX\""},
        {"DROP TABLE IF t", "DDL: expected \"EXISTS\", got \"T\""},
        {"CREATE TABLE IF EXISTS z (a)", "DDL: expected \"NOT\", got \"EXISTS\""},
        {"CREATE TABLE z", "DDL: expected \"(\", got \"\""},
        {"ALTER TABLE t ADDX b", "DDL: expected \"ADD\", got \"ADDX\""},
        {"ALTER TABLE t RENAME u", "DDL: expected \"TO\", got \"U\""},
        {"ALTER TABLE t DROP COLUMN zz", ""},
        {"ALTER TABLE zz DROP COLUMN a", ""},
    };
    // Streaming the SQL names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(apply_all(cat, {c.sql}), c.error) << c.sql;
    // t still has only column a, so the refused ADD COLUMN A left no trace.
    EXPECT_EQ(info(cat, "t"), "(0,'a','INTEGER',0,NULL,0)");
    // Tokenizer errors pass through unchanged.
    EXPECT_EQ(apply_all(cat, {"CREATE TABLE q (a DEFAULT -1)"}), "unexpected token near: \"-1)\"");
    // The tokenizer error stops the statement at parse time, so no table q is created.
    EXPECT_FALSE(cat.has_table("q"));
}

// Re-creating t replaces its definition while keeping its position ahead of u. The table
// sqlite_stat gets no table row, though its index s1 does. Stored CREATE TABLE text is re-rendered
// from tokens with spaces, while the partial index ia loses its WHERE clause. Every root page is 0
// until set_rootpage assigns one.
TEST(Catalog, RecreateReplacesInPlaceAndMasterRowsFollowOrder) {
    Catalog cat;
    ASSERT_EQ(apply_all(cat, {"create table t(a integer)", "CREATE TABLE sqlite_stat (x)", "CREATE TABLE u (b)",
                              "CREATE INDEX ib ON u (b)", "CREATE UNIQUE INDEX ia ON t (a) WHERE a > 0",
                              "CREATE INDEX s1 ON sqlite_stat (x)", "CREATE TABLE t (z REAL)"}),
              "");
    cat.set_rootpage("t", 4);
    EXPECT_EQ(master(cat),
              "table,t,t,4,'CREATE TABLE t ( z REAL )' | table,u,u,0,'CREATE TABLE u ( b )' | "
              "index,s1,sqlite_stat,0,'CREATE INDEX s1 ON sqlite_stat (x)' | "
              "index,ia,t,0,'CREATE UNIQUE INDEX ia ON t (a)' | index,ib,u,0,'CREATE INDEX ib ON u (b)'");
    EXPECT_EQ(info(cat, "t"), "(0,'z','REAL',0,NULL,0)");
}

// A repeated index name is ignored whatever its case, so the first definition, on column a,
// survives. has_index matches index names regardless of case but table names only by exact case.
TEST(Catalog, CreateIndexIsIdempotentByCaseInsensitiveName) {
    Catalog cat;
    ASSERT_EQ(apply_all(cat, {"CREATE TABLE t (a, b)", "CREATE INDEX i ON t (a)", "CREATE INDEX i ON t (a)",
                              "CREATE INDEX I ON t (b)", "CREATE INDEX IF NOT EXISTS i ON t (b)"}),
              "");
    ASSERT_EQ(cat.index_list("t").size(), 1u);
    EXPECT_EQ(cat.index_list("t")[0].column, "a");
    EXPECT_TRUE(cat.has_index("t", "I"));
    EXPECT_FALSE(cat.has_index("T", "i"));
}

// Indexes are accepted on a table that was never created. Each column appears once, ordered a, b,
// c. Its flag is true only if every index on it is partial: b has only p1 and p3, while a and c
// each have one full index.
TEST(Catalog, IndexedColumnsFlagIsTrueOnlyWhenAllIndexesArePartial) {
    Catalog cat;
    ASSERT_EQ(apply_all(cat, {"CREATE INDEX p1 ON t (b) WHERE b > 0", "CREATE INDEX f1 ON t (a)",
                              "CREATE INDEX p2 ON t (a) WHERE a > 1", "CREATE INDEX p3 ON t (b) WHERE b < 9",
                              "CREATE INDEX p4 ON t (c) WHERE c < 9", "CREATE INDEX f2 ON t (c)"}),
              "");
    auto cols = cat.indexed_columns("t");
    EXPECT_EQ(cols, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", true}, {"c", false}}));
    EXPECT_TRUE(cat.indexed_columns("none").empty());
}

// Parts are taken by position: the name, the table after ON, the column inside the parentheses,
// and WHERE, which marks the index partial. Text that ends early gives empty fields, not an error.
// A failure comes only from the tokenizer, as with "-1" here.
TEST(Catalog, ParseCreateIndexByPosition) {
    auto d = *parse_create_index("CREATE UNIQUE INDEX IF NOT EXISTS ix ON items ( label ) WHERE x");
    EXPECT_EQ(d.name, "ix");
    EXPECT_EQ(d.table, "items");
    EXPECT_EQ(d.column, "label");
    EXPECT_TRUE(d.unique && d.if_not_exists && d.partial);
    auto short_text = *parse_create_index("CREATE INDEX ix");
    EXPECT_EQ(short_text.table, "");
    EXPECT_EQ(short_text.column, "");
    EXPECT_FALSE(parse_create_index("CREATE INDEX ix ON t (a) WHERE a = -1"));
}

// DROP COLUMN B removes b regardless of case, and the second drop of b is a silent no-op. The root
// page set afterwards is later carried by the rename.
TEST(Catalog, AlterAddDropRenameAndDrop) {
    Catalog cat;
    ASSERT_EQ(apply_all(cat, {"CREATE TABLE IF NOT EXISTS t (a INTEGER NOT NULL DEFAULT 1, b)",
                              "ALTER TABLE t ADD COLUMN c BIGINT NOT NULL DEFAULT 5", "ALTER TABLE t ADD d",
                              "ALTER TABLE t DROP COLUMN B", "ALTER TABLE t DROP b", "CREATE INDEX ia ON t (a)"}),
              "");
    cat.set_rootpage("t", 7);
    EXPECT_EQ(info(cat, "t"), "(0,'a','INTEGER',1,1,0) (1,'c','INTEGER',0,NULL,0) (2,'d','TEXT',0,NULL,0)");
    // After the rename, the stored text is the original CREATE text, dropped b included, with only
    // the table name replaced. The index text is rewritten too, and root page 7 moves to u.
    ASSERT_EQ(apply_all(cat, {"ALTER TABLE t RENAME TO u"}), "");
    EXPECT_FALSE(cat.has_table("t"));
    EXPECT_EQ(master(cat),
              "table,u,u,7,'CREATE TABLE IF NOT EXISTS u ( a INTEGER NOT NULL DEFAULT 1 , b )' | "
              "index,ia,u,0,'CREATE INDEX ia ON u (a)'");
    // Dropping the table also removes its index row and its root page.
    ASSERT_EQ(apply_all(cat, {"DROP TABLE u"}), "");
    EXPECT_EQ(master(cat), "");
    EXPECT_FALSE(cat.rootpage("u"));
}

// The refusal leaves b's root page 4 and its index untouched, and both tables remain, listed in
// creation order.
TEST(Catalog, RenameOntoAnExistingTableIsRefused) {
    // Two tables under one name would let the moved root page and index list overwrite the
    // other table's, orphaning its rows.
    Catalog cat;
    ASSERT_EQ(apply_all(cat, {"CREATE TABLE a (x)", "CREATE TABLE b (y)", "CREATE INDEX ib ON b (y)"}), "");
    cat.set_rootpage("a", 3);
    cat.set_rootpage("b", 4);
    EXPECT_EQ(apply_all(cat, {"ALTER TABLE a RENAME TO b"}),
              "catalog: table \"b\" already exists in ALTER TABLE RENAME");
    EXPECT_EQ(cat.rootpage("b"), 4u);
    EXPECT_EQ(cat.index_list("b").size(), 1u);
    EXPECT_EQ(cat.table_names(), (std::vector<std::string>{"a", "b"}));
}

// Only a bare or bracketed name after CREATE TABLE [IF NOT EXISTS] is replaced, matched regardless
// of case. Surrounding spacing, including non-ASCII space characters, is kept. The text is
// returned unchanged for a lone non-ASCII byte, a double-quoted name, a longer name, index
// statements, an unclosed bracket, or a missing name.
TEST(Catalog, RewriteDdlTableName) {
    struct Case {
        std::string sql, old_name, new_name, expected;
    };
    std::vector<Case> cases = {
        {"CREATE TABLE IF NOT EXISTS [t](x)", "t", "u", "CREATE TABLE IF NOT EXISTS u(x)"},
        {"create table  T (x)", "t", "u", "create table  u (x)"},
        {"CREATE TABLE\u00a0\u3000t(x)", "t", "u", "CREATE TABLE\u00a0\u3000u(x)"},
        {"CREATE TABLE \xc2t(x)", "t", "u", "CREATE TABLE \xc2t(x)"},
        {"CREATE TABLE \"t\" (x)", "t", "u", "CREATE TABLE \"t\" (x)"},
        {"CREATE TABLE tt (x)", "t", "u", "CREATE TABLE tt (x)"},
        {"CREATE INDEX i ON t (x)", "t", "u", "CREATE INDEX i ON t (x)"},
        {"CREATE TABLE [t (x)", "t", "u", "CREATE TABLE [t (x)"},
        {"CREATE TABLE", "t", "u", "CREATE TABLE"},
        {"CREATE TABLE IF NOT EXISTS", "t", "u", "CREATE TABLE IF NOT EXISTS"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_ddl_table_name(c.sql, c.old_name, c.new_name), c.expected) << c.sql;
}

// The pairs pin matching on parts of the type name, so POINT maps to INTEGER. Empty, TIMESTAMP and
// JSON map to TEXT, while DATETIME2, boolean and DECIMAL map to NUMERIC, and NONE maps to BLOB.
TEST(Affinity, DeclaredTypes) {
    std::vector<std::pair<std::string, std::string>> cases = {{"INTEGER", "INTEGER"}, {"bigint", "INTEGER"},
                                                              {"POINT", "INTEGER"},   {"DOUBLE PRECISION", "REAL"},
                                                              {"float", "REAL"},      {"NONE", "BLOB"},
                                                              {"blob", "BLOB"},       {"NVARCHAR", "TEXT"},
                                                              {"varchar", "TEXT"},    {"DATETIME2", "NUMERIC"},
                                                              {"boolean", "NUMERIC"}, {"TIMESTAMP", "TEXT"},
                                                              {"JSON", "TEXT"},       {"", "TEXT"},
                                                              {"CLOB", "TEXT"},       {"DECIMAL", "NUMERIC"}};
    for (const auto& [type, affinity] : cases) EXPECT_EQ(affinity_name(affinity_for(type)), affinity) << type;
}

// Text converts only when all of it is a number, so "42abc" and " 1" stay text. An integral value
// becomes an integer under INTEGER only if it fits in 64 bits: -2^63 fits, while 2^63 stays real.
// "nan" text stays text, but "inf" becomes a real. A NaN real becomes '0.0' as text and 0.0 under
// INTEGER. Blobs, NULL and BLOB affinity leave values unchanged.
TEST(Affinity, Coercion) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Value in;
        std::string affinity;
        std::string expected;
    };
    std::vector<Case> cases = {{text_value("42abc"), "INTEGER", "'42abc'"},
                               {text_value("4.0"), "INTEGER", "4"},
                               {text_value("4.0"), "NUMERIC", "real:4.0"},
                               {text_value("4.5"), "INTEGER", "real:4.5"},
                               // Integral but beyond 64 bits: kept as the real, never saturated.
                               {text_value("1e300"), "INTEGER", "real:" + render_float_text(1e300)},
                               {real_value(1e300), "INTEGER", "real:" + render_float_text(1e300)},
                               {real_value(-1e300), "NUMERIC", "real:" + render_float_text(-1e300)},
                               {real_value(9223372036854775808.0), "INTEGER", "real:9223372036854775808.0"},
                               {real_value(-9223372036854775808.0), "INTEGER", "-9223372036854775808"},
                               {text_value("9223372036854775808"), "NUMERIC", "real:9223372036854775808.0"},
                               {text_value("nan"), "REAL", "'nan'"},
                               {text_value("NaN"), "NUMERIC", "'NaN'"},
                               {real_value(2.5), "INTEGER", "real:2.5"},
                               {real_value(nan), "TEXT", "'0.0'"},
                               {real_value(1e20), "TEXT", "'100000000000000000000.0'"},
                               {int_value(12), "TEXT", "'12'"},
                               {int_value(3), "REAL", "real:3.0"},
                               {text_value("inf"), "REAL", "real:Inf"},
                               {text_value(" 1"), "REAL", "' 1'"},
                               {text_value("-7"), "INTEGER", "-7"},
                               {blob_value({1}), "INTEGER", "X'01'"},
                               {text_value("5"), "BLOB", "'5'"},
                               {null_value(), "INTEGER", "NULL"},
                               {real_value(nan), "INTEGER", "real:0.0"}};
    for (const auto& c : cases) {
        EXPECT_EQ(debug_string(coerce_affinity(c.in, affinity_for(c.affinity))), c.expected)
            << debug_string(c.in) << " as " << c.affinity;
    }
}

TEST(Affinity, DecodeHex) {
    // Empty input decodes to an empty byte string. An odd length or a non-hex digit fails, and
    // mixed-case digits are accepted.
    EXPECT_EQ(decode_hex(""), Bytes{});
    EXPECT_EQ(decode_hex("0aFF"), (Bytes{0x0a, 0xff}));
    EXPECT_FALSE(decode_hex("0"));
    EXPECT_FALSE(decode_hex("0g"));
}

}  // namespace
