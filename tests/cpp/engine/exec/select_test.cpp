// SELECT: planning, the access paths, the row pipeline, the schema and dbstat sources and
// the WHERE recognisers, against a real store. The central property: every access path
// returns what the plain scan returns, rows and order alike.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/types/affinity.hpp"
#include "engine/exec/recognise.hpp"
#include "tests/cpp/engine/exec/select_fixture.hpp"

using namespace vuv::engine;
using namespace vuv::engine::testing_select;

namespace {

// One table-driven query check: the SQL, the values bound to its placeholders, and the expected
// rendering. A result renders as "columns | row; row", with values joined by commas. When no rows
// come back, only the column header appears. When the query fails, the error text stands in place
// of the result.
struct Case {
    const char* sql;
    std::vector<Value> params;
    const char* expected;
};

// Table t has four rows with a NULL in a (row y) and in b (row z), so ordering and IS NOT NULL
// cases meet NULLs. Table v is inserted with keys 42 then 7. The expectations show that its rowid
// is the vec_label value, that a plain scan keeps insertion order, and that ORDER BY rowid gives 7
// before 42.
class SelectBasics : public ::testing::Test {
protected:
    void SetUp() override {
        db.ddl("CREATE TABLE t (id TEXT, a INTEGER, b TEXT)");
        db.insert("t", {T("x"), I(3), T("p")});
        db.insert("t", {T("y"), N(), T("q")});
        db.insert("t", {T("z"), I(1), N()});
        db.insert("t", {T("w"), I(2), T("p")});
        db.ddl("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, n TEXT)");
        db.insert("v", {I(42), T("a")});
        db.insert("v", {I(7), T("b")});
    }
    SelectDb db;
};

// Worked order: ORDER BY b, a DESC puts NULL b first (z), then the 'p' group by a descending (x at
// 3, w at 2), then 'q' (y). The LIMIT and OFFSET cases show how bound values are taken: -1 means
// no limit, OFFSET -3 acts as zero, the text '1' counts as 1, and the text 'many' leaves the limit
// off.
TEST_F(SelectBasics, PipelineAndErrors) {
    const std::vector<Case> cases = {
        {"SELECT * FROM t", {}, "id,a,b | 'x',3,'p'; 'y',NULL,'q'; 'z',1,NULL; 'w',2,'p'"},
        {"SELECT a FROM t ORDER BY a", {}, "a | NULL; 1; 2; 3"},
        {"SELECT a FROM t ORDER BY a DESC", {}, "a | 3; 2; 1; NULL"},
        {"SELECT id FROM t ORDER BY b, a DESC", {}, "id | 'z'; 'x'; 'w'; 'y'"},
        {"SELECT id, a FROM t LIMIT 0", {}, "id,a"},
        {"SELECT * FROM t LIMIT 0", {}, "id,a,b"},
        {"SELECT id FROM t LIMIT ?", {I(-1)}, "id | 'x'; 'y'; 'z'; 'w'"},
        {"SELECT id FROM t LIMIT 2 OFFSET ?", {I(-3)}, "id | 'x'; 'y'"},
        {"SELECT id FROM t LIMIT 2 OFFSET 1", {}, "id | 'y'; 'z'"},
        {"SELECT id FROM t LIMIT 2 OFFSET 10", {}, "id"},
        {"SELECT id FROM t LIMIT ? OFFSET ?", {I(2), T("1")}, "id | 'y'; 'z'"},
        {"SELECT id FROM t LIMIT ?", {T("many")}, "id | 'x'; 'y'; 'z'; 'w'"},
        {"SELECT id FROM t ORDER BY nosuch", {}, "id | 'x'; 'y'; 'z'; 'w'"},
        {"SELECT nosuch, id FROM t LIMIT 1", {}, "nosuch,id | NULL,'x'"},
        {"SELECT rowid, id FROM t LIMIT 2", {}, "rowid,id | 1,'x'; 2,'y'"},
        {"SELECT id FROM t WHERE rowid = 3", {}, "id"},
        {"SELECT id FROM t ORDER BY rowid DESC LIMIT 2", {}, "id | 'w'; 'z'"},
        {"SELECT rowid, n FROM v", {}, "rowid,n | 42,'a'; 7,'b'"},
        {"SELECT n FROM v ORDER BY rowid", {}, "n | 'b'; 'a'"},
        {"SELECT * FROM v", {}, "vec_label,n | 42,'a'; 7,'b'"},
        {"SELECT id FROM t WHERE b = 'p' ORDER BY a", {}, "id | 'w'; 'x'"},
        {"SELECT id FROM t WHERE a > ? AND b IS NOT NULL", {I(1)}, "id | 'x'; 'w'"},
        {"SELECT * FROM t WHERE a = ?", {I(1), I(2)}, "Incorrect number of bindings supplied: 1 surplus parameter(s)"},
        {"SELECT * FROM t WHERE a = ? AND b = ?",
         {I(1)},
         "Incorrect number of bindings supplied: too few parameters for '?' placeholders"},
        {"SELECT * FROM nosuch", {}, "catalog: unknown table \"nosuch\""},
    };
    // Every case must render identically with the connection's indexes and with none. That way the
    // pipeline and the error messages are checked on both planning routes.
    for (const auto& c : cases) {
        EXPECT_EQ(db.query(c.sql, c.params), c.expected) << c.sql;
        EXPECT_EQ(db.query(c.sql, c.params, Indexes::None), c.expected) << c.sql << " (no indexes)";
    }
}

// Beyond the message text, a surplus parameter must surface as an error of kind Binding. Callers
// can branch on that kind.
TEST_F(SelectBasics, SurplusIsABindingError) {
    auto r = db.run("SELECT * FROM t WHERE a = ?", {I(1), I(2)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Binding);
}

// Both named values come from the map, not the positional list. Rows come back in table order (x
// with a=3 before z with a=1), not in the order the names appear.
TEST_F(SelectBasics, NamedParameters) {
    auto r = db.run("SELECT a FROM t WHERE id = :v OR id = :v2", {}, Indexes::Connection,
                    Binder::NamedMap{{"v", T("z")}, {"v2", T("x")}});
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(render(*r), "a | 3; 1");
}

// apply_ddl alone records the table in the catalog but gives it no root page. Planning therefore
// finds the table, and the failure is reported by execution with the "execute:" prefix rather than
// "catalog:".
TEST_F(SelectBasics, TableWithoutRootPage) {
    auto stmt = parse("CREATE TABLE ghost (a)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(db.catalog.apply_ddl(*stmt));
    EXPECT_EQ(db.query("SELECT * FROM ghost"), "execute: unknown table \"ghost\"");
}

// The schema source answers to Sqlite_Master, sqlite_master and sqlite_schema alike. It lists two
// tables plus index ia, hence COUNT(*) of 3, and the index row shows rootpage 0. The index keeps
// its sql as written, while the table's sql comes back token-spaced.
TEST_F(SelectBasics, SchemaAndDbstatSources) {
    db.ddl("CREATE INDEX ia ON t (a)");
    EXPECT_EQ(db.query("SELECT name, type, rootpage FROM Sqlite_Master WHERE tbl_name = 't'"),
              "name,type,rootpage | 't','table'," + std::to_string(db.roots["t"]) + "; 'ia','index',0");
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM sqlite_schema"), "COUNT(*) | 3");
    EXPECT_EQ(db.query("SELECT sql FROM sqlite_master WHERE name = 'ia'"), "sql | 'CREATE INDEX ia ON t (a)'");
    EXPECT_EQ(db.query("SELECT name FROM sqlite_master ORDER BY name DESC LIMIT 1 OFFSET 1"), "name | 't'");
    EXPECT_EQ(db.query("SELECT * FROM sqlite_master WHERE name = ?", {T("v")}),
              "type,name,tbl_name,rootpage,sql | 'table','v','v'," + std::to_string(db.roots["v"]) +
                  ",'CREATE TABLE v ( vec_label INTEGER PRIMARY KEY , n TEXT )'");
    EXPECT_EQ(db.query("SELECT * FROM sqlite_master WHERE name = ?", {T("v"), T("w")}),
              "Incorrect number of bindings supplied: 1 surplus parameter(s)");
    // Expression lists and GROUP BY run over the schema rows instead of being ignored.
    EXPECT_EQ(db.query("SELECT name AS n, 1 FROM sqlite_master WHERE type = 'table'"), "n,1 | 't',1; 'v',1");
    EXPECT_EQ(db.query("SELECT type, COUNT(*) FROM sqlite_master GROUP BY type"),
              "type,COUNT(*) | 'index',1; 'table',2");

    // dbstat is expected to report the store's page count times 4096. The product is formed in
    // int64 before being turned into the expected text.
    auto pages = db.store->db_size();
    ASSERT_TRUE(pages);
    const std::string size = std::to_string(static_cast<std::int64_t>(*pages) * 4096);
    // The dbstat result keeps the header pgsize even under SUM. A WHERE on an unknown column does
    // not change the answer.
    EXPECT_EQ(db.query("SELECT SUM(pgsize) FROM dbstat"), "pgsize | " + size);
    EXPECT_EQ(db.query("SELECT * FROM DBSTAT WHERE nonsense = 1"), "pgsize | " + size);
}

// ---- the one-id and id-list paths ----

TEST(SelectIdPaths, OneIdIgnoresOffsetAndListKeepsListOrder) {
    // Six rows with ids 'a' to 'f', n from 0 to 5 and row keys 1 to 6, so id 'b' has rowid 2.
    SelectDb db;
    db.ddl("CREATE TABLE t (id TEXT, n INTEGER)");
    for (int i = 0; i < 6; ++i) db.insert("t", {T(std::string(1, char('a' + i)).c_str()), I(i)});
    for (auto use : {Indexes::Connection, Indexes::None}) {
        // With a LIMIT, the single-id path returns the first match and disregards OFFSET 5. It
        // gives n 2 on both routes, where a plain offset would have skipped the only row.
        EXPECT_EQ(db.query("SELECT n FROM t WHERE id = 'c' LIMIT 1 OFFSET 5", {}, use), "n | 2");
        // The reversed '==' form is recognised too, and ORDER BY with LIMIT 3 still yields just
        // the one matching row.
        EXPECT_EQ(db.query("SELECT n FROM t WHERE 'c' == id ORDER BY n DESC LIMIT 3", {}, use), "n | 2");
        EXPECT_EQ(db.query("SELECT n FROM t WHERE id = 'nope' LIMIT 1", {}, use), "n");
        EXPECT_EQ(db.query("SELECT rowid FROM t WHERE id = 'b' LIMIT 1", {}, use), "rowid | 2");
    }
    // With indexes, an id list answers in list order: 'e' (4) before 'a' (0). The repeated 'e'
    // comes back once, and the absent 'zz' adds nothing.
    EXPECT_EQ(db.query("SELECT n FROM t WHERE id IN ('e', 'a', 'e', 'zz')"), "n | 4; 0");
    EXPECT_EQ(db.query("SELECT n FROM t WHERE id IN ('e', 'a') ORDER BY n LIMIT 1"), "n | 0");
    // Without indexes the scan returns the same rows in table order, 0 then 4.
    EXPECT_EQ(db.query("SELECT n FROM t WHERE id IN ('e', 'a')", {}, Indexes::None), "n | 0; 4");
}

// Id 'a' occurs twice, with n 1 and 3. Without LIMIT both come back, but any LIMIT, here 5, makes
// the single-id path stop at the first match.
TEST(SelectIdPaths, WithoutLimitEveryMatchingRowIsScanned) {
    SelectDb db;
    db.ddl("CREATE TABLE t (id TEXT, n INTEGER)");
    db.insert("t", {T("a"), I(1)});
    db.insert("t", {T("b"), I(2)});
    db.insert("t", {T("a"), I(3)});
    EXPECT_EQ(db.query("SELECT n FROM t WHERE id = 'a'"), "n | 1; 3");
    EXPECT_EQ(db.query("SELECT n FROM t WHERE id = 'a' LIMIT 5", {}, Indexes::None), "n | 1");
}

// The id index holds texts only, but '5' also equals a stored Integer 5.
TEST(SelectIdPaths, NumericTextIdsFindStoredNumbers) {
    // Column id has no declared type, so it stores integer 5, text '5' and real 7.0 unchanged.
    // Each must still be found through a text id.
    SelectDb db;
    db.ddl("CREATE TABLE t (id, n INTEGER)");
    db.insert("t", {I(5), I(1)});
    db.insert("t", {T("5"), I(2)});
    db.insert("t", {R(7.0), I(3)});
    for (auto use : {Indexes::Connection, Indexes::None}) {
        // Text '5' matches both the integer 5 (n 1) and the text '5' (n 2). LIMIT 1 keeps the
        // earlier row in table order.
        EXPECT_EQ(db.query("SELECT n FROM t WHERE id = '5' LIMIT 1", {}, use), "n | 1");
        EXPECT_EQ(db.query("SELECT n FROM t WHERE id = '7' LIMIT 2", {}, use), "n | 3");
        EXPECT_EQ(db.query("SELECT n FROM t WHERE id IN ('7', '5')", {}, use), "n | 1; 2; 3");
    }
}

// ---- recognisers ----

Expr where_of(const std::string& sql) {
    // Wraps the fragment in a SELECT on t and returns a copy of its WHERE expression. A parse
    // failure is recorded against the fragment.
    auto stmt = parse("SELECT * FROM t WHERE " + sql);
    EXPECT_TRUE(stmt) << sql;
    return *std::get<SelectStmt>(*stmt).where_clause;
}

// Treats k, m, n and _rowkey as indexed columns, with optional column metadata supplying
// affinities. It renders each probe as column=value, in the order indexed_in_columns returns them,
// and renders a refusal as "not coverable".
std::string probes_of(const std::string& where, const std::vector<ColumnMeta>* metas = nullptr) {
    auto probes = indexed_in_columns(where_of(where), {"k", "m", "n", "_rowkey"}, metas);
    if (!probes) return "not coverable";
    std::string out;
    for (const auto& [c, v] : *probes) {
        if (!out.empty()) out += " ";
        out += c + "=" + debug_string(v);
    }
    return out;
}

// A clause is coverable when every OR branch is an equality or IN list with literal values on an
// indexed column. An AND contributes its indexed equality and ignores the rest. Column names match
// case-sensitively, so K is refused.
TEST(Recognisers, ColumnIndexProbes) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"k IN ('x', 'y') OR k = 'z'", "k='x' k='y' k='z'"},
        {"k = 'x' AND v > 3", "k='x'"},
        {"v > 3 AND k = 'x'", "k='x'"},
        {"v > 3 AND w = 1 AND k == 'x'", "k='x'"},
        {"'x' = k", "k='x'"},
        {"k = 'x' OR v = 1", "not coverable"},
        {"v = 'x'", "not coverable"},
        {"k > 'x'", "not coverable"},
        {"k IN ('x', v)", "not coverable"},
        {"NOT k = 'x'", "not coverable"},
        {"K = 'x'", "not coverable"},
        {"k = NULL", "not coverable"},  // coverable but names no value: nothing to probe
        {"k = X'00ff'", "k=X'00FF'"},
        // One written value probes every stored value the comparison finds equal.
        {"k = 5", "k=5 k=real:5.0 k='5'"},
        {"k = 0", "k=0 k=real:0.0 k=real:-0.0 k='0'"},
        {"k = 2.5", "k=real:2.5 k='2.5'"},
        {"k = 3.0", "k=real:3.0 k=3 k='3.0'"},
        {"k = '5'", "k='5' k=5 k=real:5.0"},
        {"k = '5.0'", "k='5.0' k=real:5.0"},
        {"k = '1e3'", "k='1e3' k=real:1000.0"},
        {"k = 'nan'", "not coverable"},  // NaN equals every number
        {"k IN ('a', '5')", "k='a' k='5' k=5 k=real:5.0"},
        // In an IN list a stored '05' equals 5, so numbers cover only numeric columns.
        {"k IN (5)", "not coverable"},
        {"m = 1 OR k IN (5)", "not coverable"},
        {"_rowkey = 1", "not coverable"},
    };
    for (const auto& [where, expected] : cases) EXPECT_EQ(probes_of(where), expected) << where;

    // Once metadata declares k with Integer affinity, a numeric IN item on k is expanded to
    // integer, real and text forms. For m, declared Text, the same list stays refused.
    std::vector<ColumnMeta> metas(2);
    metas[0].name = "k";
    metas[0].affinity = Affinity::Integer;
    metas[1].name = "m";
    metas[1].affinity = Affinity::Text;
    EXPECT_EQ(probes_of("k IN (5)", &metas), "k=5 k=real:5.0 k='5'");
    EXPECT_EQ(probes_of("m IN (5)", &metas), "not coverable");
}

TEST(Recognisers, IdShapesAndOrderedBounds) {
    // extract_id_eq takes a text literal compared with lowercase id on either side. A number, an
    // upper-case ID or any extra AND term makes it return nullopt.
    EXPECT_EQ(extract_id_eq(where_of("id = 'a'")), "a");
    EXPECT_EQ(extract_id_eq(where_of("'a' == id")), "a");
    EXPECT_EQ(extract_id_eq(where_of("id = 5")), std::nullopt);
    EXPECT_EQ(extract_id_eq(where_of("ID = 'a'")), std::nullopt);
    EXPECT_EQ(extract_id_eq(where_of("id = 'a' AND 1")), std::nullopt);
    // extract_id_in yields the list in written order only when every item is a text literal.
    EXPECT_EQ(extract_id_in(where_of("id IN ('a', 'b')")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(extract_id_in(where_of("id IN ('a', 1)")), std::nullopt);

    using Bound = std::optional<std::optional<std::string>>;
    // The outer optional says whether the clause was recognised. Among several lower bounds on c
    // the largest wins: 'q' over 'm', whichever comes first. A conjunct on another column, an
    // upper bound, the reversed 'm' < c form, a numeric bound or a numeric-looking text bound all
    // give nullopt.
    EXPECT_EQ(strict_ordered_lower_bound(where_of("c > 'm'"), "c"), Bound(std::string("m")));
    EXPECT_EQ(strict_ordered_lower_bound(where_of("c > 'm' AND c >= 'q'"), "c"), Bound(std::string("q")));
    EXPECT_EQ(strict_ordered_lower_bound(where_of("c >= 'q' AND c > 'm'"), "c"), Bound(std::string("q")));
    EXPECT_EQ(strict_ordered_lower_bound(where_of("c > 'm' AND d > 'q'"), "c"), std::nullopt);
    EXPECT_EQ(strict_ordered_lower_bound(where_of("c < 'm'"), "c"), std::nullopt);
    EXPECT_EQ(strict_ordered_lower_bound(where_of("'m' < c"), "c"), std::nullopt);
    EXPECT_EQ(strict_ordered_lower_bound(where_of("c > 5"), "c"), std::nullopt);
    EXPECT_EQ(strict_ordered_lower_bound(where_of("c > '5'"), "c"), std::nullopt);

    std::vector<std::string> names;
    // Names are collected in first-seen order, each once. The expected order shows an IN list's
    // items (c) visited before its left operand (b), and function arguments (d, e, f) included.
    referenced_columns(where_of("a = 1 AND (b IN (c, 2) OR COALESCE(d, e) IS NULL) AND DATETIME(f) > 'x'"), names);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "b", "d", "e", "f"}));
}

TEST(Recognisers, LongChainsCostNoStack) {
    // Builds a 1000-branch OR chain. The probes must come back complete and in chain order, ending
    // at 'v999'.
    std::string where = "k = 'v0'";
    for (int i = 1; i < 1000; ++i) where += " OR k = 'v" + std::to_string(i) + "'";
    auto probes = indexed_in_columns(where_of(where), {"k"});
    ASSERT_TRUE(probes);
    EXPECT_EQ(probes->size(), 1000u);
    EXPECT_EQ(debug_string(probes->back().second), "'v999'");
}

// ---- index paths against the scan ----

class SelectIndexed : public ::testing::Test {
protected:
    // t has an untyped x and single-column indexes on k (INTEGER), s (TEXT) and r (REAL). Queries
    // can therefore probe or order through an index on each affinity.
    void SetUp() override {
        db.ddl("CREATE TABLE t (id TEXT, k INTEGER, s TEXT, r REAL, x)");
        db.ddl("CREATE INDEX ik ON t (k)");
        db.ddl("CREATE INDEX is_ ON t (s)");
        db.ddl("CREATE INDEX ir ON t (r)");
    }
    // The same query with the connection's indexes and with none must agree exactly.
    void expect_same(const std::string& sql, const std::vector<Value>& params = {}) {
        // Runs the query three times: with indexes, where the first use may build them; without;
        // and with indexes again once built. The scan's text is the reference for both indexed
        // runs.
        std::string with = db.query(sql, params);
        std::string without = db.query(sql, params, Indexes::None);
        EXPECT_EQ(with, without) << sql;
        // A second run answers from the built indexes.
        EXPECT_EQ(db.query(sql, params), without) << sql << " (indexes built)";
    }
    SelectDb db;
};

TEST_F(SelectIndexed, ProbesFindWhatTheScanFinds) {
    // Stored values of every type, including numeric texts in numeric columns (as an
    // uncoerced write, ON CONFLICT DO UPDATE, can leave them). Equality finds them through
    // the index; numeric IN items are probed on numeric columns only on the understanding
    // that such texts are not there (the random test below keeps to that).
    db.insert("t", {T("a"), I(5), T("5"), R(5.0), I(1)});
    db.insert("t", {T("b"), T("5"), T("x"), I(5), I(2)});
    db.insert("t", {T("c"), R(5.0), I(5), T("5.0"), I(3)});
    db.insert("t", {T("d"), T("05"), R(-0.0), R(0.0), I(4)});
    db.insert("t", {T("e"), I(0), T("0"), I(0), N()});
    db.insert("t", {T("f"), N(), N(), N(), blob_value({0, 1})});
    const std::vector<std::pair<std::string, std::vector<Value>>> queries = {
        {"SELECT id FROM t WHERE k = '5'", {}},
        {"SELECT id FROM t WHERE k = 5", {}},
        {"SELECT id FROM t WHERE k = ?", {R(5.0)}},
        {"SELECT id FROM t WHERE k = ?", {T("05")}},
        {"SELECT id FROM t WHERE r = ?", {I(5)}},
        {"SELECT id FROM t WHERE r = '5'", {}},
        {"SELECT id FROM t WHERE r = ?", {I(0)}},
        {"SELECT id FROM t WHERE s = ?", {R(-0.0)}},
        {"SELECT id FROM t WHERE s = 5", {}},
        {"SELECT id FROM t WHERE s = '5'", {}},
        {"SELECT id FROM t WHERE k IN ('5', '0')", {}},
        {"SELECT id FROM t WHERE k IN (?, ?)", {T("0.0"), T("5.0")}},
        {"SELECT id FROM t WHERE s IN (5, 0)", {}},
        {"SELECT id FROM t WHERE s = 'x' OR k = 0", {}},
        {"SELECT id FROM t WHERE k = ? OR r = ?", {R(std::nan("")), I(5)}},
        {"SELECT id FROM t WHERE k = 5 AND x > 1", {}},
        {"SELECT id, k AS kk FROM t WHERE k = '5' ORDER BY x DESC", {}},
        {"SELECT COALESCE(s, 'none') AS v FROM t WHERE r IN (0, 5) LIMIT 2 OFFSET 1", {}},
    };
    for (const auto& [sql, params] : queries) expect_same(sql, params);
    // Spot checks that the agreement is on the right answer.
    EXPECT_EQ(db.query("SELECT id FROM t WHERE k = '5'"), "id | 'a'; 'b'; 'c'");
    // r = 5 finds a (real 5.0) and b (integer 5), but not c, whose r is the text '5.0'.
    EXPECT_EQ(db.query("SELECT id FROM t WHERE r = ?", {I(5)}), "id | 'a'; 'b'");
}

TEST_F(SelectIndexed, OrderedPathsAgreeWithTheScan) {
    // Integer 2 and Real 2.0 sit in two buckets but sort as one key: ties follow row keys.
    const std::vector<std::vector<Value>> rows = {
        {T("a"), I(2), T("m"), R(2.0), I(1)},      {T("b"), R(2.0), T("z"), I(2), I(2)},
        {T("c"), I(9), T("a"), R(1.5), I(3)},      {T("d"), N(), T("q"), N(), I(4)},
        {T("e"), T("10"), N(), R(2.0), I(5)},      {T("f"), I(2), T("zz"), I(9), I(6)},
        {T("g"), T("abc"), T("n"), R(-1.0), I(7)}, {T("h"), I(7), T("m"), I(2), I(8)},
    };
    // The eight rows mix integers, reals, numeric and plain texts and NULLs in k and r. This makes
    // the index order face cross-type ties.
    for (const auto& row : rows) db.insert("t", row);
    const std::vector<std::pair<std::string, std::vector<Value>>> queries = {
        {"SELECT id FROM t ORDER BY k DESC LIMIT 3", {}},
        {"SELECT id FROM t ORDER BY k LIMIT 2", {}},
        {"SELECT id FROM t ORDER BY k LIMIT 4 OFFSET 2", {}},
        {"SELECT id FROM t ORDER BY r DESC LIMIT 1", {}},
        {"SELECT id FROM t ORDER BY r LIMIT 2", {}},
        {"SELECT id, s FROM t WHERE s > 'm' ORDER BY s DESC LIMIT 2", {}},
        {"SELECT id FROM t WHERE s >= 'm' AND s > 'n' ORDER BY s DESC LIMIT 5", {}},
        {"SELECT id FROM t WHERE k > '5' ORDER BY k DESC LIMIT 3", {}},
        {"SELECT id FROM t WHERE k > 5 ORDER BY k DESC LIMIT 3", {}},
        {"SELECT id FROM t WHERE k >= ? ORDER BY k LIMIT 3", {R(2.0)}},
        {"SELECT id FROM t WHERE k > 1 AND x < 7 ORDER BY k DESC LIMIT 2", {}},
        {"SELECT id FROM t ORDER BY DATETIME(s) DESC LIMIT 2", {}},
        {"SELECT MIN(k) FROM t", {}},
        {"SELECT MAX(k) FROM t", {}},
        {"SELECT MIN(r) FROM t WHERE x > 1", {}},
        {"SELECT MAX(r) FROM t WHERE r < 9", {}},
        {"SELECT MAX(s) FROM t WHERE s > 'b'", {}},
        {"SELECT MIN(k) FROM t WHERE k > 'abc'", {}},
    };
    for (const auto& [sql, params] : queries) expect_same(sql, params);
    // The text bound '5' compares numerically with stored numbers: 9 and 7 qualify.
    EXPECT_EQ(db.query("SELECT k FROM t WHERE k > '5' ORDER BY k DESC LIMIT 3"), "k | 'abc'; 9; 7");
    // NULL sorts first (d). Then a (integer 2) and b (real 2.0) tie on value and follow row-key
    // order, ahead of f's later integer 2.
    EXPECT_EQ(db.query("SELECT id FROM t ORDER BY k LIMIT 3"), "id | 'd'; 'a'; 'b'");
    // The rows with x > 1 hold r values 2, 1.5, NULL, 2.0, 9, -1.0 and 2. The NULL is skipped and
    // the minimum is -1.0.
    EXPECT_EQ(db.query("SELECT MIN(r) FROM t WHERE x > 1"), "MIN(r) | real:-1.0");
}

TEST_F(SelectIndexed, AnIndexOnAMissingColumnIsNotUsed) {
    // The index names a column the table lacks. Ordering by it keeps table order (a, b), and MAX
    // over it is NULL.
    db.ddl("CREATE INDEX ghost ON t (nosuch)");
    db.insert("t", {T("a"), I(1), T("p"), R(1.0), I(1)});
    db.insert("t", {T("b"), I(2), T("q"), R(2.0), I(2)});
    EXPECT_EQ(db.query("SELECT id FROM t ORDER BY nosuch DESC LIMIT 5"), "id | 'a'; 'b'");
    EXPECT_EQ(db.query("SELECT MAX(nosuch) FROM t"), "MAX(nosuch) | NULL");
}

TEST_F(SelectIndexed, RandomQueriesAgreeWithTheScan) {
    // The fixed seed makes each run draw the same rows, shapes and parameters, so a disagreement
    // can be replayed.
    std::mt19937_64 rng(20240611);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::vector<Value> pool = {I(0),   I(1),   I(2),   I(5),    R(0.0), R(-0.0),         R(1.0),
                                     R(2.5), R(5.0), T("0"), T("1"),  T("5"), T("05"),         T("5.0"),
                                     T("a"), T("b"), T("m"), T("zz"), N(),    blob_value({1}), blob_value({})};
    // Rows as INSERT stores them: values coerced to the column affinities.
    auto random_row = [&](std::string id) {
        // id is text and x takes the pool value as is. k, s and r pass through coerce_affinity, so
        // numeric texts only reach numeric columns as INSERT would leave them, which is the
        // condition the numeric IN probes rely on.
        return std::vector<Value>{text_value(std::move(id)),
                                  coerce_affinity(pool[pick(pool.size())], Affinity::Integer),
                                  coerce_affinity(pool[pick(pool.size())], Affinity::Text),
                                  coerce_affinity(pool[pick(pool.size())], Affinity::Real), pool[pick(pool.size())]};
    };
    // Ids are drawn from 40 names over 120 rows, so the single-id and id-list paths meet repeated
    // ids.
    for (int i = 0; i < 120; ++i) db.insert("t", random_row("id" + std::to_string(pick(40))));
    const std::vector<std::string> columns = {"k", "s", "r"};
    const std::vector<std::string> shapes = {
        "SELECT id, {c} FROM t WHERE {c} = ?",
        "SELECT * FROM t WHERE {c} IN (?, ?, ?)",
        "SELECT id FROM t WHERE {c} = ? OR {d} = ?",
        "SELECT id, x FROM t WHERE {c} = ? AND x > ?",
        "SELECT id, {c} FROM t ORDER BY {c} DESC LIMIT ?",
        "SELECT id, {c} FROM t ORDER BY {c} LIMIT ? OFFSET ?",
        "SELECT id FROM t WHERE {c} > ? ORDER BY {c} DESC LIMIT ?",
        "SELECT id FROM t WHERE {c} >= ? AND x IS NOT NULL ORDER BY {c} LIMIT ?",
        "SELECT {c} AS v, x FROM t WHERE {c} IN (?, ?) ORDER BY x LIMIT ?",
        "SELECT MIN({c}) FROM t WHERE {c} > ?",
        "SELECT MAX({c}) FROM t WHERE x = ?",
        "SELECT COUNT(*) FROM t WHERE {c} = ?",
        "SELECT {c}, COUNT(*) FROM t WHERE {d} IN (?, ?) GROUP BY {c}",
        "SELECT x FROM t WHERE id = ? LIMIT ?",
    };
    for (int i = 0; i < 600; ++i) {
        std::string sql = shapes[pick(shapes.size())];
        const std::string& c = columns[pick(columns.size())];
        const std::string& d = columns[pick(columns.size())];
        // Both loops replace every occurrence, so a shape using {c} twice names the same column in
        // both places.
        for (size_t at; (at = sql.find("{c}")) != std::string::npos;) sql.replace(at, 3, c);
        for (size_t at; (at = sql.find("{d}")) != std::string::npos;) sql.replace(at, 3, d);
        std::vector<Value> params;
        // One pooled value is drawn per '?', so every shape is bound exactly.
        for (char ch : sql) {
            if (ch == '?') params.push_back(pool[pick(pool.size())]);
        }
        // In every shape LIMIT ? and OFFSET ? are the last placeholders. Overwriting the final one
        // or two parameters therefore gives them integers from 0 to 5.
        if (sql.find("LIMIT ?") != std::string::npos) {
            // LIMIT and OFFSET take small integers.
            size_t n = sql.find("OFFSET ?") != std::string::npos ? 2 : 1;
            for (size_t j = params.size() - n; j < params.size(); ++j)
                params[j] = I(static_cast<std::int64_t>(pick(6)));
        }
        std::string with = db.query(sql, params);
        std::string without = db.query(sql, params, Indexes::None);
        // The first disagreement stops the test. The lambda is invoked on the spot so the message
        // lists every bound value.
        ASSERT_EQ(with, without) << sql << " params:" << [&] {
            std::string s;
            for (const auto& p : params) s += " " + debug_string(p);
            return s;
        }();
        // About one iteration in ten adds a row, so later queries run against a changed table.
        if (pick(10) == 0) {
            // Now and then the table changes and every index is rebuilt.
            db.insert("t", random_row("late"));
        }
    }
}

// ---- counters ----

TEST_F(SelectIndexed, LookupsVisitOnlyTheRowsTheyName) {
    // Fifty rows with k = i % 5, r and x equal to i, and ids id0 to id49.
    for (int i = 0; i < 50; ++i) {
        db.insert("t", {T(("id" + std::to_string(i)).c_str()), I(i % 5), T("s"), R(i), I(i)});
    }
    auto& store = *db.store;
    auto counters = [&] { return std::pair{store.full_scan_count(), store.cells_visited_count()}; };
    auto reset = [&] {
        store.reset_full_scan_count();
        store.reset_cells_visited_count();
    };
    using C = std::pair<std::uint64_t, std::uint64_t>;

    reset();
    // Two full-table reads give a full-scan count of 2, and this path adds no visited cells.
    EXPECT_EQ(db.query("SELECT * FROM t"), db.query("SELECT * FROM t"));
    EXPECT_EQ(counters(), (C{2, 0})) << "SELECT * reads through the full scan";
    reset();
    (void)db.query("SELECT id, k FROM t WHERE x > 3");
    EXPECT_EQ(counters(), (C{0, 50})) << "the column-subset scan counts cells";

    // The first use builds the index with one counted pass; later lookups count nothing.
    reset();
    // Only the full-scan count is checked here, because building the id index passes over the
    // cells once.
    EXPECT_EQ(db.query("SELECT x FROM t WHERE id = 'id7' LIMIT 1"), "x | 7");
    EXPECT_EQ(counters().first, 0u);
    reset();
    EXPECT_EQ(db.query("SELECT x FROM t WHERE id = 'id9' LIMIT 1"), "x | 9");
    EXPECT_EQ(counters(), (C{0, 0}));
    EXPECT_EQ(db.query("SELECT x FROM t WHERE id IN ('id3', 'id4')"), "x | 3; 4");
    EXPECT_EQ(counters(), (C{0, 0}));

    // The first k query builds index ik, so its cell visits are not checked.
    reset();
    (void)db.query("SELECT x FROM t WHERE k = 3");
    EXPECT_EQ(counters().first, 0u);
    reset();
    // Rows with k = 3 are i = 3, 8, 13 and so on up to 48. The filter x < 20 keeps 3, 8, 13 and 18
    // without visiting further cells.
    EXPECT_EQ(db.query("SELECT x FROM t WHERE k = 3 AND x < 20"), "x | 3; 8; 13; 18");
    EXPECT_EQ(counters(), (C{0, 0}));

    // This first run builds the r index. Its counts are discarded before the zero-cost checks.
    reset();
    (void)db.query("SELECT x FROM t ORDER BY r DESC LIMIT 2");
    reset();
    EXPECT_EQ(db.query("SELECT x FROM t ORDER BY r DESC LIMIT 2"), "x | 49; 48");
    EXPECT_EQ(db.query("SELECT MIN(r) FROM t"), "MIN(r) | real:0.0");
    EXPECT_EQ(counters(), (C{0, 0}));
}

TEST(SelectDamage, ADamagedRecordIsARowDecodeError) {
    SelectDb db;
    db.ddl("CREATE TABLE t (a, b)");
    db.insert("t", {I(1), I(2)});
    const std::vector<std::uint8_t> junk = {0x05, 0x0a, 0x01};  // header runs past the record
    // The bytes go into the table's tree directly at row key 2, bypassing insert encoding, so the
    // table holds one valid record and one damaged one.
    ASSERT_TRUE(db.store->tree(db.roots["t"]).insert(2, junk));
    for (const char* sql : {"SELECT * FROM t", "SELECT a FROM t", "SELECT COUNT(*) FROM t WHERE a = 1",
                            "SELECT a AS v FROM t", "SELECT a, COUNT(*) FROM t GROUP BY a", "SELECT SUM(a) FROM t"}) {
        std::string r = db.query(sql);
        // rfind from position 0 is a prefix test. Each query shape, whether plain, filtered,
        // aliased, grouped or aggregated, must fail with a row decode error.
        EXPECT_EQ(r.rfind("row decode: ", 0), 0u) << sql << " gave " << r;
    }
}

}  // namespace
