// Aggregates, GROUP BY and expression projections, against a real store.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/exec/aggregate.hpp"
#include "tests/cpp/engine/exec/select_fixture.hpp"

using namespace vuv::engine;
using namespace vuv::engine::testing_select;

namespace {

// A fresh table (x, y) holding the given values in order, queried as t.
std::string over(SelectDb& db, const std::vector<Value>& xs, std::string sql) {
    // The counter gives each call its own table, t1, t2 and so on, so cases sharing one SelectDb
    // never see each other's rows.
    static int tables = 0;
    const std::string name = "t" + std::to_string(++tables);
    db.ddl("CREATE TABLE " + name + " (x, y)");
    // Every row gets y = 1; only x varies.
    for (const auto& x : xs) db.insert(name, {x, I(1)});
    // Replaces the six characters of "FROM t" with the fresh name; every query passed in must
    // contain that text, or find returns npos and replace throws.
    sql.replace(sql.find("FROM t"), 6, "FROM " + name);
    return db.query(sql);
}

TEST(Aggregates, SumMinMaxCount) {
    // big is the largest int64, so adding 1 to it cannot stay an integer.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::vector<Value> xs;
        const char* sql;
        const char* expected;
    };
    // SUM reads text that parses as a number, so "3" adds 3 and "1e3" turns the sum real, while
    // "abc", a blob and " 2" with its leading space add nothing; all-NULL or empty input gives
    // NULL.
    const std::vector<Case> cases = {
        {{I(1), I(2), T("3")}, "SELECT SUM(x) FROM t", "SUM(x) | 6"},
        {{I(1), I(2), T("3"), R(0.5)}, "SELECT SUM(x) FROM t", "SUM(x) | real:6.5"},
        {{I(1), I(2), T("3"), T("abc")}, "SELECT SUM(x) FROM t", "SUM(x) | 6"},
        {{I(1), T("1e3")}, "SELECT SUM(x) FROM t", "SUM(x) | real:1001.0"},
        {{I(1), blob_value({9}), T(" 2")}, "SELECT SUM(x) FROM t", "SUM(x) | 1"},
        {{N(), N()}, "SELECT SUM(x) FROM t", "SUM(x) | NULL"},
        {{}, "SELECT SUM(x) FROM t", "SUM(x) | NULL"},
        {{R(0.1), R(0.2), R(0.3)}, "SELECT SUM(x) FROM t", "SUM(x) | real:0.6"},
        {{R(1e100), R(1.0), R(-1e100)}, "SELECT SUM(x) FROM t", "SUM(x) | real:1.0"},
        // Integers add exactly, and an integer sum leaving the 64-bit range goes on in floats
        // instead of wrapping round to a negative number.
        {{I(9007199254740993), I(0)}, "SELECT SUM(x) FROM t", "SUM(x) | 9007199254740993"},
        {{I(big), T("-1")}, "SELECT SUM(x) FROM t", "SUM(x) | 9223372036854775806"},
        {{I(big), I(1)}, "SELECT SUM(x) FROM t", "SUM(x) | real:9223372036854775808.0"},
        {{I(big), I(1), I(-1)}, "SELECT SUM(x) FROM t", "SUM(x) | real:9223372036854775808.0"},
        {{I(3), T("a"), blob_value({0})}, "SELECT MIN(x) FROM t", "MIN(x) | 3"},
        {{I(3), T("a"), blob_value({0})}, "SELECT MAX(x) FROM t", "MAX(x) | X'00'"},
        {{I(2), R(2.0)}, "SELECT MIN(x) FROM t", "MIN(x) | 2"},
        {{R(2.0), I(2)}, "SELECT MIN(x) FROM t", "MIN(x) | real:2.0"},
        {{R(2.0), I(2)}, "SELECT MAX(x) FROM t", "MAX(x) | real:2.0"},
        {{N(), I(-4), N()}, "SELECT MIN(x) FROM t", "MIN(x) | -4"},
        {{}, "SELECT MIN(x) FROM t", "MIN(x) | NULL"},
        {{}, "SELECT COUNT(*) FROM t", "COUNT(*) | 0"},
        {{N(), N(), I(1)}, "SELECT COUNT(*) AS n FROM t", "n | 3"},
        {{N(), I(2), I(1)}, "SELECT COUNT(*) FROM t WHERE x > 1", "COUNT(*) | 1"},
        {{I(1), I(2)}, "SELECT COUNT(*) AS n FROM t LIMIT 0", "n | 2"},
        {{I(1), I(2)}, "SELECT COUNT(*) FROM t ORDER BY x LIMIT 0", "COUNT(*)"},
        {{I(1), I(2)}, "SELECT COUNT(*) FROM t ORDER BY x", "COUNT(*) | 2"},
        {{I(1), I(2)}, "SELECT SUM(x) FROM t LIMIT 0", "SUM(x)"},
        {{I(1), I(2)}, "SELECT MAX(x) FROM t WHERE x < 5 LIMIT 5 OFFSET 3", "MAX(x) | 2"},
        {{I(1), I(2)}, "SELECT SUM(nosuch) FROM t", "SUM(nosuch) | NULL"},
    };
    // Plain left-to-right double addition of 1e100, 1 and -1e100 gives 0, so the expected 1.0
    // needs a sum that keeps the low-order part lost at each step. 2^53 + 1 cannot be held in a
    // double, so integer sums stay integers until they leave the 64-bit range, and stay real after
    // that even when a later term brings them back.
    SelectDb db;
    // Across types the integer 3 is the minimum and the blob the maximum; between equal 2 and 2.0
    // the value seen first is kept. COUNT(*) counts rows, NULLs included, and an unknown column
    // inside SUM gives NULL.
    for (const auto& c : cases) EXPECT_EQ(over(db, c.xs, c.sql), c.expected) << c.sql;
}

TEST(Aggregates, CountingCountsCellsOnlyWithWhere) {
    SelectDb db;
    db.ddl("CREATE TABLE t (a, b)");
    for (int i = 0; i < 30; ++i) db.insert("t", {I(i), T("x")});
    // Both counters are zeroed so the checks below see only these two queries.
    db.store->reset_cells_visited_count();
    db.store->reset_full_scan_count();
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM t"), "COUNT(*) | 30");
    // A bare COUNT(*) is answered without visiting any cell.
    EXPECT_EQ(db.store->cells_visited_count(), 0u);
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM t WHERE a >= 10"), "COUNT(*) | 20");
    // With WHERE each of the 30 rows is read once, yet no full scan is counted.
    EXPECT_EQ(db.store->cells_visited_count(), 30u);
    EXPECT_EQ(db.store->full_scan_count(), 0u);
}

class Grouping : public ::testing::Test {
protected:
    void SetUp() override {
        db.ddl("CREATE TABLE g (c, v)");
        // v runs 1 to 9 in insert order, so the groups of c are NULL (v 2, 5), 1 (v 6), 1.0 (v 7),
        // 'a' (v 3, 8) and 'b' (v 1, 4, 9); the integer 1 and the real 1.0 stay separate groups.
        const std::vector<Value> cs = {T("b"), N(), T("a"), T("b"), N(), I(1), R(1.0), T("a"), T("b")};
        for (size_t i = 0; i < cs.size(); ++i) db.insert("g", {cs[i], I(static_cast<std::int64_t>(i + 1))});
    }
    SelectDb db;
};

TEST_F(Grouping, GroupsHavingOrderAndLimits) {
    // Groups come out NULL first, then numbers, then text, and ties under ORDER BY keep that
    // order. A bare column such as v takes its value from the first row of its group, so 'b' shows
    // 1. SUM(v) per group is 2+5 = 7, 6, 7, 3+8 = 11 and 1+4+9 = 14. GROUP BY an unknown column
    // puts all nine rows in one group.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"SELECT c, COUNT(*) FROM g GROUP BY c", "c,COUNT(*) | NULL,2; 1,1; real:1.0,1; 'a',2; 'b',3"},
        {"SELECT c, COUNT(*) FROM g GROUP BY c HAVING COUNT(*) > 1 ORDER BY c DESC",
         "c,COUNT(*) | 'b',3; 'a',2; NULL,2"},
        {"SELECT c AS k, COUNT(*) AS n FROM g GROUP BY c ORDER BY n DESC",
         "k,n | 'b',3; NULL,2; 'a',2; 1,1; real:1.0,1"},
        {"SELECT c AS k, COUNT(*) AS n FROM g GROUP BY c ORDER BY c DESC",
         "k,n | NULL,2; 1,1; real:1.0,1; 'a',2; 'b',3"},
        {"SELECT COUNT(*), c FROM g GROUP BY c HAVING COUNT(*) <> 2", "COUNT(*),c | 1,1; 1,real:1.0; 3,'b'"},
        {"SELECT COUNT(*), c FROM g WHERE v > 3 GROUP BY c LIMIT 2 OFFSET 1", "COUNT(*),c | 1,1; 1,real:1.0"},
        {"SELECT c FROM g GROUP BY c LIMIT 0", "c"},
        {"SELECT c, v FROM g GROUP BY c", "c,v | NULL,2; 1,6; real:1.0,7; 'a',3; 'b',1"},
        {"SELECT nosuch, COUNT(*) FROM g GROUP BY c HAVING COUNT(*) = 3", "nosuch,COUNT(*) | NULL,3"},
        {"SELECT COUNT(*) FROM g GROUP BY nosuch", "COUNT(*) | 9"},
        // A lone aggregate with GROUP BY gives that aggregate per group.
        {"SELECT COUNT(*) AS n FROM g GROUP BY c", "n | 2; 1; 1; 2; 3"},
        {"SELECT SUM(v) FROM g GROUP BY c", "SUM(v) | 7; 6; 7; 11; 14"},
        {"SELECT MAX(v) FROM g WHERE v < 9 GROUP BY c LIMIT 2", "MAX(v) | 5; 6"},
        {"SELECT c, COUNT(*) FROM g WHERE v > ? GROUP BY c ORDER BY c LIMIT ?", "c,COUNT(*) | 'a',1"},
    };
    for (const auto& [sql, expected] : cases) {
        std::vector<Value> params;
        // Only the last case has placeholders: v > 7 keeps rows 8 ('a') and 9 ('b'), and LIMIT 1
        // after ORDER BY c leaves 'a' with one row.
        if (std::string(sql).find('?') != std::string::npos) params = {I(7), I(1)};
        EXPECT_EQ(db.query(sql, params), expected) << sql;
    }
}

TEST_F(Grouping, ZeroSignsAndNaNs) {
    // These rows get v from 10 to 13, so WHERE v >= 10 picks only them from the fixture.
    db.insert("g", {R(0.0), I(10)});
    db.insert("g", {R(-0.0), I(11)});
    db.insert("g", {R(std::nan("")), I(12)});
    db.insert("g", {R(-std::nan("")), I(13)});
    // 0.0 and -0.0 are equal, so one group; a NaN equals nothing, so each is a group of its
    // own, and NaN sorts below every number.
    EXPECT_EQ(db.query("SELECT COUNT(*), v FROM g WHERE v >= 10 GROUP BY c"), "COUNT(*),v | 1,12; 1,13; 2,10");
}

TEST(Expressions, ProjectionOrderLimitAndRowid) {
    SelectDb db;
    // In the results rowid equals vec_label: rowid 10 is the fourth row, whose a is 9.
    db.ddl("CREATE TABLE t (vec_label INTEGER, a, b, d TEXT)");
    db.insert("t", {I(40), N(), I(1), T("2024-01-02T03:04:05Z")});
    db.insert("t", {I(30), I(5), I(1), T("bad")});
    db.insert("t", {I(20), I(3), I(2), N()});
    db.insert("t", {I(10), I(9), I(1), T("2024-01-01")});
    // Without ORDER BY rows come in insert order: the b = 1 rows give COALESCE values 0, 5 and 9,
    // and OFFSET 1 LIMIT 2 leaves 5 and 9. Ordering by DATETIME(d) DESC puts the two parseable
    // values first, then the unparseable text, then the NULL. Literal columns are named after
    // their text, and an unknown column in WHERE matches no row.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"SELECT COALESCE(a, 0) AS v FROM t WHERE b = 1 LIMIT 2 OFFSET 1", "v | 5; 9"},
        {"SELECT COALESCE(a, 0) AS v FROM t WHERE b = 1 ORDER BY a DESC LIMIT 2", "v | 9; 5"},
        {"SELECT a, 'lit', 7, 2.5, NULL FROM t LIMIT 1", "a,lit,7,2.5,NULL | NULL,'lit',7,real:2.5,NULL"},
        {"SELECT rowid AS r, a AS x FROM t ORDER BY rowid LIMIT 2", "r,x | 10,9; 20,3"},
        {"SELECT vec_label AS l FROM t ORDER BY DATETIME(d) DESC", "l | 40; 10; 30; 20"},
        {"SELECT a AS v FROM t LIMIT 0", "v"},
        {"SELECT a AS v FROM t WHERE nosuch = 1", "v"},
        {"SELECT a AS v FROM t LIMIT 10 OFFSET 3", "v | 9"},
    };
    for (const auto& [sql, expected] : cases) EXPECT_EQ(db.query(sql), expected) << sql;
}

TEST(Expressions, WithoutOrderTheScanStopsEarly) {
    SelectDb db;
    db.ddl("CREATE TABLE t (a, b)");
    for (int i = 0; i < 40; ++i) db.insert("t", {I(i), I(i % 2)});
    db.store->reset_cells_visited_count();
    // b = 1 holds at a = 1, 3, 5; OFFSET 1 plus LIMIT 2 needs three matches, the third being the
    // sixth row, so the scan stops after six cells.
    EXPECT_EQ(db.query("SELECT a AS v FROM t WHERE b = 1 LIMIT 2 OFFSET 1"), "v | 3; 5");
    EXPECT_EQ(db.store->cells_visited_count(), 6u);
    db.store->reset_cells_visited_count();
    // ORDER BY must see every row before it can pick the largest, so all 40 are visited.
    EXPECT_EQ(db.query("SELECT a AS v FROM t WHERE b = 1 ORDER BY a DESC LIMIT 1"), "v | 39");
    EXPECT_EQ(db.store->cells_visited_count(), 40u);
}

TEST(Aggregates, CompareIntAndOutGet) {
    // comparison_op accepts both spellings of equality and of inequality, and returns an empty
    // result for an unknown operator.
    EXPECT_TRUE(compare_int(*comparison_op("="), 2, 2));
    EXPECT_TRUE(compare_int(*comparison_op("=="), 2, 2));
    EXPECT_TRUE(compare_int(*comparison_op("!="), 1, 2));
    EXPECT_TRUE(compare_int(*comparison_op("<>"), 1, 2));
    EXPECT_TRUE(compare_int(*comparison_op("<"), 1, 2));
    EXPECT_TRUE(compare_int(*comparison_op("<="), 2, 2));
    EXPECT_TRUE(compare_int(*comparison_op(">"), 3, 2));
    EXPECT_TRUE(compare_int(*comparison_op(">="), 2, 2));
    EXPECT_FALSE(comparison_op("~"));
    // out_get matches names case-sensitively and returns the first entry with that name, or NULL
    // when none matches.
    std::vector<std::pair<std::string, Value>> row = {{"a", I(1)}, {"a", I(2)}};
    EXPECT_EQ(debug_string(out_get(row, "a")), "1");
    EXPECT_EQ(debug_string(out_get(row, "A")), "NULL");
}

}  // namespace
