// Parser: statement shapes, expression precedence, limits and every error message.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/sql/parser.hpp"

using namespace vuv::engine;

namespace {

// Joins names with commas and no separator before the first, matching the cols= and conflict=
// fields of the expected strings.
std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

// Renders an ORDER BY key: ORDER BY a DESC, DATETIME(b) gives "a desc" for the first key and
// "dt(b)" for the second.
std::string order(const OrderKey& k) {
    std::string out = k.as_datetime ? "dt(" + k.key_column + ")" : k.key_column;
    return out + (k.descending ? " desc" : "");
}

// Renders assignments as name=expression pairs for UPDATE SET and ON CONFLICT DO UPDATE SET, such
// as "b=excluded.b,c=5".
std::string sets(const std::vector<std::pair<std::string, Expr>>& s) {
    std::string out;
    for (const auto& [name, e] : s) out += (out.empty() ? "" : ",") + name + "=" + describe(e);
    return out;
}

// A compact, field-by-field rendering of a statement; empty fields are left out.
std::string kind_name(DdlKind kind) {
    switch (kind) {
        case DdlKind::CreateTable: return "create_table";
        case DdlKind::CreateIndex: return "create_index";
        case DdlKind::DropTable: return "drop_table";
        case DdlKind::AlterAddColumn: return "alter_add_column";
        case DdlKind::AlterDropColumn: return "alter_drop_column";
        case DdlKind::AlterRenameTable: return "alter_rename_table";
        case DdlKind::Other: return "pragma";
    }
    return "?";
}

// Names match the lower-case agg= values in the expected strings, such as "agg=max".
std::string aggregate_name(AggregateFn fn) {
    switch (fn) {
        case AggregateFn::Count: return "count";
        case AggregateFn::Sum: return "sum";
        case AggregateFn::Min: return "min";
        case AggregateFn::Max: return "max";
    }
    return "?";
}

// Each variant prints its fields in a fixed order and skips unset ones, so every expected string
// in the tables depends on this order; adding or moving a field here changes them all.
std::string shape(const Stmt& stmt) {
    std::string out;
    // Appends with a single space between fields and none before the first.
    auto add = [&](const std::string& s) { out += (out.empty() ? "" : " ") + s; };
    if (auto* s = std::get_if<SelectStmt>(&stmt)) {
        add("select " + s->table);
        if (!s->columns.empty()) add("cols=" + join(s->columns));
        if (!s->exprs.empty()) {
            std::string e;
            // Each projection renders as output name, colon, expression: "SELECT a AS b" gives
            // "b:a" and an unaliased column gives "a:a".
            for (const auto& x : s->exprs) e += (e.empty() ? "" : ",") + x.name + ":" + describe(x.expr);
            add("exprs=" + e);
        }
        if (!s->group_items.empty()) {
            std::string g;
            // Group items print as kind:name:column, and a COUNT(*) item has an empty column, so
            // "SELECT COUNT(*), a ... GROUP BY a" gives "count:COUNT(*):,col:a:a".
            for (const auto& x : s->group_items)
                g += (g.empty() ? "" : ",") + std::string(kind_text(x.kind)) + ":" + x.name + ":" + x.column;
            add("items=" + g);
        }
        if (s->aggregate) add("agg=" + aggregate_name(*s->aggregate));
        if (s->aggregate_column) add("aggcol=" + *s->aggregate_column);
        if (s->aggregate_alias) add("alias=" + *s->aggregate_alias);
        if (s->where_clause) add("where=" + describe(*s->where_clause));
        if (s->group_by) add("group=" + *s->group_by);
        // Operator and count are joined with no space; HAVING COUNT(*) <> 2 renders as "!=2", so
        // op_text prints this operator as "!=".
        if (s->having_op) add("having=" + std::string(op_text(*s->having_op)) + std::to_string(*s->having_count));
        if (s->order_first) add("order=" + order(*s->order_first));
        if (s->order_second) add("then=" + order(*s->order_second));
        // A literal LIMIT prints its number while a parameter prints "?"; OFFSET follows the same
        // pattern.
        if (s->limit) add("limit=" + std::to_string(*s->limit));
        if (s->limit_param) add("limit=?");
        if (s->offset) add("offset=" + std::to_string(*s->offset));
        if (s->offset_param) add("offset=?");
    } else if (auto* s = std::get_if<InsertStmt>(&stmt)) {
        // Columns and values are printed even when empty, so every INSERT line has both parts.
        add("insert " + s->table + " (" + join(s->columns) + ")");
        std::string v;
        for (const auto& e : s->values) v += (v.empty() ? "" : ",") + describe(e);
        add("values=" + v);
        if (s->or_ignore) add("or_ignore");
        if (s->or_replace) add("or_replace");
        if (!s->conflict_columns.empty()) add("conflict=" + join(s->conflict_columns));
        // Only Update is told apart; any other action prints as do=nothing.
        if (s->conflict_action) add(*s->conflict_action == ConflictAction::Update ? "do=update" : "do=nothing");
        if (!s->conflict_sets.empty()) add("sets=" + sets(s->conflict_sets));
    } else if (auto* s = std::get_if<UpdateStmt>(&stmt)) {
        add("update " + s->table + " set=" + sets(s->assignments));
        if (s->where_clause) add("where=" + describe(*s->where_clause));
    } else if (auto* s = std::get_if<DeleteStmt>(&stmt)) {
        add("delete " + s->table);
        if (s->where_clause) add("where=" + describe(*s->where_clause));
    } else if (auto* s = std::get_if<DdlStmt>(&stmt)) {
        // The stored SQL is the statement rebuilt from its tokens: "t(a integer, b real default
        // 1.50)" comes back as "t ( a integer , b real default 1.5 )", so spacing and real
        // literals are normalised.
        add("ddl " + kind_name(s->kind) + " [" + s->sql + "]");
    }
    return out;
}

// Returns either the shape or "error: " plus the rendered error. A failing kind check is recorded,
// but the string is still returned, so the row also reports its text.
std::string outcome(const std::string& sql) {
    auto r = parse(sql);
    if (!r) {
        EXPECT_EQ(r.error().kind(), EngineError::Kind::General);
        return "error: " + r.error().render();
    }
    return shape(*r);
}

struct ParseCase {
    std::string sql;
    std::string expected;
};

// gtest uses this overload to print a row in failure messages, showing just the SQL instead of the
// raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.sql; }

class ParserTable : public ::testing::TestWithParam<ParseCase> {};

// One parameterised test serves every table below, and each row compares the full outcome string.
TEST_P(ParserTable, ShapeOrError) { EXPECT_EQ(outcome(GetParam().sql), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Dispatch, ParserTable,
    ::testing::Values(
        ParseCase{"", "error: empty SQL statement"}, ParseCase{"  -- nothing", "error: empty SQL statement"},
        ParseCase{"SELECT * FROM t;", "error: unexpected trailing tokens after statement: ';' at position 4"},
        ParseCase{"WITH x AS (SELECT 1) SELECT * FROM x",
                  "error: CTEs (WITH ... AS) are not supported in this SQL subset"},
        ParseCase{"BEGIN", "error: unsupported statement type: 'BEGIN'"},
        ParseCase{"replace into t (a) values (1)", "error: unsupported statement type: 'replace'"},
        ParseCase{"SELECT a FROM t union SELECT a FROM u",
                  "error: UNION is not supported; set operations are outside the supported grammar"},
        ParseCase{"SELECT a FROM t EXCEPT SELECT a FROM u",
                  "error: EXCEPT is not supported; set operations are outside the supported grammar"},
        ParseCase{"EXPLAIN QUERY PLAN SELECT 1", "ddl pragma [SELECT 1]"},
        ParseCase{"explain select * from t where a = 'x'", "ddl pragma [select * from t where a = 'x']"},
        ParseCase{"DROP INDEX i", "ddl drop_table [DROP INDEX i]"},
        ParseCase{"drop table if exists t", "ddl drop_table [drop table if exists t]"},
        ParseCase{"create table t(a integer, b real default 1.50)",
                  "ddl create_table [create table t ( a integer , b real default 1.5 )]"},
        ParseCase{"CREATE INDEX i ON t(a)", "ddl create_index [CREATE INDEX i ON t ( a )]"},
        ParseCase{"create unique index i on t(a) where a > 0",
                  "ddl create_index [create unique index i on t ( a ) where a > 0]"},
        ParseCase{"create unique table x(a)", "ddl create_table [create unique table x ( a )]"},
        ParseCase{"ALTER TABLE t RENAME TO u", "ddl alter_rename_table [ALTER TABLE t RENAME TO u]"},
        ParseCase{"alter table t drop column c", "ddl alter_drop_column [alter table t drop column c]"},
        ParseCase{"ALTER TABLE t ADD COLUMN c INTEGER", "ddl alter_add_column [ALTER TABLE t ADD COLUMN c INTEGER]"},
        ParseCase{"PRAGMA table_info(t)", "ddl pragma [PRAGMA table_info ( t )]"},
        ParseCase{"PRAGMA a; garbage", "ddl pragma [PRAGMA a ; garbage]"},
        ParseCase{"SELECT a FROM t -- c\n", "select t cols=a"},
        ParseCase{"SELECT a FROM t WHERE b = -1", "error: unexpected token near: \"-1\""}));

// Plain columns go to cols=, any other expression to exprs=, and COUNT(*) beside columns becomes
// group items. COUNT takes only "*", and COUNT(*) accepts an alias where SUM(x) AS s fails at AS,
// token 5. TRUE prints as the integer 1. A bracketed [FROM] can name both a table and a column.
INSTANTIATE_TEST_SUITE_P(
    SelectList, ParserTable,
    ::testing::Values(
        ParseCase{"SELECT * FROM t", "select t cols=*"},
        ParseCase{"SELECT *, a FROM t", "error: expected 'FROM', got ',' at position 2"},
        ParseCase{"SELECT DISTINCT a FROM t", "error: DISTINCT is not supported in this SQL subset"},
        ParseCase{"SELECT a, b FROM t", "select t cols=a,b"}, ParseCase{"SELECT COUNT(*) FROM t", "select t agg=count"},
        ParseCase{"SELECT COUNT(*) AS n FROM t", "select t agg=count alias=n"},
        ParseCase{"SELECT count(*) n FROM t", "select t agg=count alias=n"},
        ParseCase{"SELECT COUNT(*), a FROM t GROUP BY a", "select t items=count:COUNT(*):,col:a:a group=a"},
        ParseCase{"SELECT a, COUNT(*) AS c FROM t GROUP BY a HAVING COUNT(*) <> 2",
                  "select t items=col:a:a,count:c: group=a having=!=2"},
        ParseCase{"SELECT COUNT(*) n, a x FROM t", "select t items=count:n:,col:x:a"},
        ParseCase{"SELECT COUNT(*), COALESCE(a, 1) AS c FROM t",
                  "error: a grouped COUNT(*) select list supports only plain columns beside the aggregate"},
        ParseCase{"SELECT COUNT(x) FROM t", "error: expected '*', got 'x' at position 3"},
        ParseCase{"SELECT SUM(x) FROM t", "select t agg=sum aggcol=x"},
        ParseCase{"SELECT max(x) FROM t WHERE y > 1", "select t agg=max aggcol=x where=(> y 1)"},
        ParseCase{"SELECT MIN(x) FROM t", "select t agg=min aggcol=x"},
        ParseCase{"SELECT SUM(x) AS s FROM t", "error: expected 'FROM', got 'AS' at position 5"},
        ParseCase{"SELECT a, 1, 'x', NULL, 2.50, X'00', TRUE FROM t",
                  "select t exprs=a:a,1:1,x:'x',NULL:NULL,2.5:real:2.5,NULL:X'00',1:1"},
        ParseCase{"SELECT a AS b FROM t", "select t exprs=b:a"},
        ParseCase{"SELECT COALESCE(a, 'none') AS v, b FROM t", "select t exprs=v:(COALESCE a 'none'),b:b"},
        ParseCase{"SELECT COALESCE(a, 'none') FROM t",
                  "error: a COALESCE projection requires an output name (use AS <name>)"},
        ParseCase{"SELECT ? FROM t", "error: a COALESCE projection requires an output name (use AS <name>)"},
        ParseCase{"SELECT :p AS p FROM t", "select t exprs=p::p"},
        ParseCase{"SELECT COALESCE(a) AS v FROM t", "error: COALESCE expects exactly 2 arguments, got 1"},
        ParseCase{"SELECT COALESCE(a, b, c) AS v FROM t", "error: COALESCE expects exactly 2 arguments, got 3"},
        ParseCase{"SELECT lower(a) FROM t",
                  "error: function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) "
                  "for aggregates, or COALESCE(col, lit)"},
        ParseCase{"SELECT row_number() OVER (ORDER BY a) FROM t",
                  "error: window functions (OVER) are not supported in this SQL subset"},
        ParseCase{"SELECT f((a), b FROM t",
                  "error: function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) "
                  "for aggregates, or COALESCE(col, lit)"},
        ParseCase{"SELECT t.a FROM t", "error: expected 'FROM', got '.' at position 2"},
        ParseCase{"SELECT 'a' = 1 FROM t", "error: expected 'FROM', got '=' at position 2"},
        ParseCase{"SELECT a FROM 'x'", "error: expected table name, got ''x''"},
        ParseCase{"SELECT a FROM", "error: expected table name, got ''"},
        ParseCase{"SELECT 1", "error: expected 'FROM', got '' at position 2"},
        ParseCase{"SELECT a FROM t LEFT JOIN u ON a = b",
                  "error: JOIN (LEFT) is not supported; only single-table queries are allowed"},
        ParseCase{"SELECT a FROM [FROM] where [from] = 1", "select FROM cols=a where=(= from 1)"},
        ParseCase{"SELECT a [FROM] t", "select t cols=a"},
        ParseCase{"SELECT , FROM t", "error: expected identifier or name, got PUNCT (',')"}));

// ORDER BY takes at most two keys: the third key's "," is token 10 and is left over. LIMIT accepts
// an integer or "?" but not a named parameter or a real, and OFFSET is read only after LIMIT.
// HAVING needs GROUP BY and compares COUNT(*) with an integer literal.
INSTANTIATE_TEST_SUITE_P(
    Clauses, ParserTable,
    ::testing::Values(
        ParseCase{"SELECT a FROM t ORDER BY a DESC, DATETIME(b) LIMIT 5 OFFSET 2",
                  "select t cols=a order=a desc then=dt(b) limit=5 offset=2"},
        ParseCase{"SELECT a FROM t ORDER BY a ASC, b, c",
                  "error: unexpected trailing tokens after statement: ',' at position 10"},
        ParseCase{"SELECT a FROM t LIMIT ? OFFSET ?", "select t cols=a limit=? offset=?"},
        ParseCase{"SELECT a FROM t LIMIT :n", "error: expected token type INTEGER, got NAMED_PARAM (':n')"},
        ParseCase{"SELECT a FROM t LIMIT 1.5", "error: expected token type INTEGER, got REAL ('1.5')"},
        ParseCase{"SELECT a FROM t OFFSET 3",
                  "error: unexpected trailing tokens after statement: 'OFFSET' at position 4"},
        ParseCase{"SELECT a FROM t HAVING COUNT(*) > 1", "error: HAVING without GROUP BY is not supported"},
        ParseCase{"SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) LIKE 1",
                  "error: HAVING COUNT(*) expects a comparison operator, got 'LIKE'"},
        ParseCase{"SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) >= 'x'",
                  "error: expected token type INTEGER, got STRING (''x'')"},
        ParseCase{"SELECT a FROM t WHERE a IN (SELECT b FROM u)",
                  "error: subquery in IN (...) is not supported; use parameterized IN (?, ...) instead"},
        ParseCase{"SELECT a FROM t WHERE a IN (1, SELECT)",
                  "error: subquery in IN (...) is not supported; use parameterized IN (?, ...) instead"},
        ParseCase{"SELECT a FROM t WHERE (SELECT 1)", "error: subquery is not supported in this SQL subset"},
        ParseCase{"SELECT a FROM t WHERE x IN ()", "error: unexpected token ')' in expression"},
        ParseCase{"SELECT a FROM t WHERE a = excluded.b", "error: unexpected keyword EXCLUDED in expression context"},
        ParseCase{"SELECT a FROM t WHERE a OVER",
                  "error: window functions (OVER) are not supported in this SQL subset"},
        ParseCase{"SELECT a FROM t WHERE", "error: unexpected token '' in expression"}));

// AND binds tighter than OR, NOT applies to the comparison after it, and repeated OR groups to the
// left. A comparison takes no second operator: in "a = 1 = 2" the second "=" is token 8 and is
// left over. Hex blob digits print in upper case, and names such as text and count work as
// columns.
INSTANTIATE_TEST_SUITE_P(
    Expressions, ParserTable,
    ::testing::Values(
        ParseCase{"SELECT a FROM t WHERE a = 1 AND b = 2 OR c = 3",
                  "select t cols=a where=(OR (AND (= a 1) (= b 2)) (= c 3))"},
        ParseCase{"SELECT a FROM t WHERE a = 1 OR b = 2 AND c = 3",
                  "select t cols=a where=(OR (= a 1) (AND (= b 2) (= c 3)))"},
        ParseCase{"SELECT a FROM t WHERE NOT a = 1 AND b", "select t cols=a where=(AND (NOT (= a 1)) b)"},
        ParseCase{"SELECT a FROM t WHERE (a = 1 OR b = 2) AND c <> 3",
                  "select t cols=a where=(AND (OR (= a 1) (= b 2)) (<> c 3))"},
        ParseCase{"SELECT a FROM t WHERE a IS NULL AND b IS NOT NULL",
                  "select t cols=a where=(AND (ISNULL a) (NOTNULL b))"},
        ParseCase{"SELECT a FROM t WHERE a NOT IN (1, 'x', ?) OR b IN (:p)",
                  "select t cols=a where=(OR (NOT (IN a [ 1 'x' ? ])) (IN b [ :p ]))"},
        ParseCase{"SELECT a FROM t WHERE a LIKE 'x%' AND b NOT LIKE '_'",
                  "select t cols=a where=(AND (LIKE a 'x%') (NOT LIKE b '_'))"},
        ParseCase{"SELECT a FROM t WHERE t.a == 'it\\'s'", "select t cols=a where=(= t.a 'it\\'s')"},
        ParseCase{"SELECT a FROM t WHERE a = ''", "select t cols=a where=(= a '')"},
        ParseCase{"SELECT a FROM t WHERE DATETIME(a, 'unixepoch') >= DATETIME('now')",
                  "select t cols=a where=(>= (datetime a 'unixepoch') (datetime 'now'))"},
        ParseCase{"SELECT a FROM t WHERE COALESCE(a, 0) = X'0aFF'", "select t cols=a where=(= (COALESCE a 0) X'0AFF')"},
        ParseCase{"SELECT a FROM t WHERE a = X'abc'",
                  "error: non-hexadecimal number found in fromhex() arg at position 3"},
        ParseCase{"SELECT a FROM t WHERE a = 1 = 2",
                  "error: unexpected trailing tokens after statement: '=' at position 8"},
        ParseCase{"SELECT a FROM t WHERE key = text AND count = 1",
                  "select t cols=a where=(AND (= key text) (= count 1))"},
        ParseCase{"SELECT a FROM t WHERE a = TRUE OR b = FALSE OR c = NULL",
                  "select t cols=a where=(OR (OR (= a 1) (= b 0)) (= c NULL))"},
        ParseCase{"SELECT a FROM t WHERE COALESCE(a) = 1", "error: COALESCE expects exactly 2 arguments, got 1"}));

// Only one VALUES tuple is read, so "(1), (2)" leaves the "," at token 10. The column list is
// required, values may be fewer than columns at parse time, and ON CONFLICT needs a column list.
// excluded.b is accepted in DO UPDATE SET but rejected in a plain UPDATE SET and in WHERE.
INSTANTIATE_TEST_SUITE_P(
    DataChanges, ParserTable,
    ::testing::Values(
        ParseCase{"INSERT INTO t (a, b) VALUES (1, ?)", "insert t (a,b) values=1,?"},
        ParseCase{"INSERT OR IGNORE INTO t (a) VALUES (:x)", "insert t (a) values=:x or_ignore"},
        ParseCase{"insert or replace into t (a) values ('v')", "insert t (a) values='v' or_replace"},
        ParseCase{"INSERT OR ABORT INTO t (a) VALUES (1)",
                  "error: expected IGNORE or REPLACE after OR, got 'ABORT' at position 2"},
        ParseCase{"INSERT INTO t (a) VALUES (1), (2)",
                  "error: unexpected trailing tokens after statement: ',' at position 10"},
        ParseCase{"INSERT INTO t VALUES (1)", "error: expected '(', got 'VALUES' at position 3"},
        ParseCase{"INSERT INTO t (a) VALUES (1 = 1)", "error: expected ')', got '=' at position 9"},
        ParseCase{"INSERT INTO t (a, b) VALUES (1)", "insert t (a,b) values=1"},
        ParseCase{"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO NOTHING",
                  "insert t (a) values=1 conflict=a do=nothing"},
        ParseCase{"INSERT INTO t (a, b) VALUES (1, 2) ON CONFLICT (a, b) DO UPDATE SET b = excluded.b, c = 5",
                  "insert t (a,b) values=1,2 conflict=a,b do=update sets=b=excluded.b,c=5"},
        ParseCase{"INSERT INTO t (a) VALUES (1) ON CONFLICT DO NOTHING",
                  "error: expected '(', got 'DO' at position 12"},
        ParseCase{"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO ABORT",
                  "error: expected NOTHING or UPDATE after DO, got 'ABORT'"},
        ParseCase{"UPDATE t SET a = 1, b = ? WHERE c IS NULL", "update t set=a=1,b=? where=(ISNULL c)"},
        ParseCase{"UPDATE t SET a = excluded.a", "error: unexpected keyword EXCLUDED in expression context"},
        ParseCase{"UPDATE t SET a = b = c", "error: unexpected trailing tokens after statement: '=' at position 6"},
        ParseCase{"DELETE FROM t", "delete t"},
        ParseCase{"DELETE FROM t WHERE a IN (1, 2)", "delete t where=(IN a [ 1 2 ])"},
        ParseCase{"DELETE t WHERE a = 1", "error: expected 'FROM', got 't' at position 1"}));

// Builds an IN list of the integers 0 to n-1; in_list(3) ends with "IN (0, 1, 2)".
std::string in_list(int n) {
    std::string sql = "SELECT a FROM t WHERE a IN (";
    for (int i = 0; i < n; ++i) sql += (i ? ", " : "") + std::to_string(i);
    return sql + ")";
}

// 1000 items is the largest list accepted; one more gives the size error.
TEST(Parser, InListOf1000ParsesAnd1001Fails) {
    auto ok = parse(in_list(1000));
    ASSERT_TRUE(ok) << ok.error().render();
    const auto& where = *std::get<SelectStmt>(*ok).where_clause;
    // The WHERE clause is the IN node itself, holding every item.
    EXPECT_EQ(where.as<expr::In>()->items.size(), 1000u);
    EXPECT_EQ(outcome(in_list(1001)),
              "error: IN list exceeds maximum allowed size of 1000; reduce the number of items or use "
              "a temporary table");
}

// Wraps "a = 1" in depth copies of open and close; nested(2, "(", ")") gives "((a = 1))".
std::string nested(int depth, const std::string& open, const std::string& close) {
    std::string sql = "SELECT a FROM t WHERE ";
    for (int i = 0; i < depth; ++i) sql += open;
    sql += "a = 1";
    for (int i = 0; i < depth; ++i) sql += close;
    return sql;
}

// Fifty parentheses around the comparison parse and fifty-one fail, so each parenthesis counts as
// one level.
TEST(Parser, NestingDepthIsCappedAt50) {
    const std::string msg = "error: expression nesting depth exceeds maximum of 50; simplify the predicate";
    EXPECT_TRUE(parse(nested(50, "(", ")")));
    EXPECT_EQ(outcome(nested(51, "(", ")")), msg);
    // Siblings do not add up: depth is the nesting, not the count.
    std::string wide = "SELECT a FROM t WHERE ";
    // Sixty ANDed terms, each two parentheses deep, still parse.
    for (int i = 0; i < 60; ++i) wide += (i ? " AND " : "") + std::string("((a = 1))");
    EXPECT_TRUE(parse(wide));
    // DATETIME calls count towards the same limit.
    std::string dt = "SELECT a FROM t WHERE ";
    // Forty-nine parentheses plus the DATETIME call reach 50 and parse. One more parenthesis
    // around the comparison makes 51 and fails, so the call counts as one level.
    for (int i = 0; i < 49; ++i) dt += "(";
    EXPECT_TRUE(parse(dt + "DATETIME(a) = 1" + std::string(49, ')')));
    EXPECT_EQ(outcome(dt + "(DATETIME(a) = 1)" + std::string(49, ')')), msg);
    // A very deep text fails cleanly instead of exhausting the stack; nested COALESCE
    // calls recurse the same way and share the limit.
    EXPECT_EQ(outcome(nested(100000, "(", ")")), msg);
    // Builds depth nested COALESCE(..., 1) calls around a; coalesce(2) gives "x =
    // COALESCE(COALESCE(a, 1), 1)".
    auto coalesce = [](int depth) {
        std::string sql = "SELECT a FROM t WHERE x = ";
        for (int i = 0; i < depth; ++i) sql += "COALESCE(";
        sql += "a";
        for (int i = 0; i < depth; ++i) sql += ", 1)";
        return sql;
    };
    // COALESCE nesting has the same limit of 50, with 51 and 100000 both rejected.
    EXPECT_TRUE(parse(coalesce(50)));
    EXPECT_EQ(outcome(coalesce(51)), msg);
    EXPECT_EQ(outcome(coalesce(100000)), msg);
}

// Appends n operators, alternating OR for odd i and AND for even i; chain(2) is "a = 0 OR a = 1
// AND b = 2".
std::string chain(int operators) {
    std::string sql = "SELECT a FROM t WHERE a = 0";
    for (int i = 1; i <= operators; ++i) sql += (i % 2 ? " OR a = " : " AND b = ") + std::to_string(i);
    return sql;
}

// A chain of 1000 AND/OR operators parses, and 1001 and 200000 both give the count message, so
// this limit is on operators, not on nesting.
TEST(Parser, LogicalChainsAreCappedBeforeTheyCanExhaustTheStack) {
    EXPECT_TRUE(parse(chain(1000)));
    const std::string msg =
        "error: expression has more than 1000 AND/OR operators; use IN (...) or simplify the predicate";
    EXPECT_EQ(outcome(chain(1001)), msg);
    EXPECT_EQ(outcome(chain(200000)), msg);
}

// What a DDL statement says, as the parser read it: the target a CREATE TABLE is filed
// under (read from the text as written), and the declaration or the reason it could not be
// read, which the catalog reports when the statement is applied.
std::string ddl_reading(const std::string& sql) {
    // Parse failures and non-DDL statements come back as text rather than failing here, so the
    // case table can expect them.
    auto stmt = parse(sql);
    if (!stmt) return "parse error: " + stmt.error().message();
    const auto* ddl = std::get_if<DdlStmt>(&*stmt);
    if (!ddl) return "not ddl";
    std::string out = kind_name(ddl->kind);
    // The target is printed, with "?" for IF NOT EXISTS, whenever the parser filed one. It can be
    // present while the declaration failed, as with CREATE TEMP TABLE.
    if (ddl->target) out += " target=" + ddl->target->name + (ddl->target->if_not_exists ? "?" : "");
    // A declaration that could not be read ends the line with its error message, and nothing after
    // it is printed.
    if (!ddl->decl) return out + " error=" + ddl->decl.error().message();
    std::visit(
        [&](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, CreateTableDecl>) {
                out += " table=" + d.table;
                for (const auto& c : d.columns) {
                    // Flags are added only when set: ":pk", ":notnull" when the column is not
                    // nullable, and the default in debug_string form.
                    out += " " + c.name + ":" + std::string(affinity_name(c.affinity)) + (c.pk ? ":pk" : "") +
                           (c.nullable ? "" : ":notnull") +
                           (c.default_value ? ":default=" + debug_string(*c.default_value) : "");
                }
            } else if constexpr (std::is_same_v<D, CreateIndexDecl>) {
                out += " " + d.name + " on " + d.table + "(" + d.column + ")" + (d.unique ? " unique" : "") +
                       (d.partial ? " partial" : "");
            } else if constexpr (std::is_same_v<D, DropTableDecl>) {
                out += " " + d.table + (d.if_exists ? "?" : "");
            } else if constexpr (std::is_same_v<D, AddColumnDecl>) {
                out += " " + d.table + " + " + d.column.name + ":" + std::string(affinity_name(d.column.affinity));
            } else if constexpr (std::is_same_v<D, DropColumnDecl>) {
                out += " " + d.table + " - " + d.column;
            } else if constexpr (std::is_same_v<D, RenameTableDecl>) {
                out += " " + d.old_name + " -> " + d.new_name;
            }
        },
        *ddl->decl);
    return out;
}

TEST(Parser, DdlIsReadOnceIntoItsDeclaration) {
    struct Case {
        std::string sql;
        std::string expected;
    };
    // In the first case, "n int NOT NULL DEFAULT '7', PRIMARY KEY (n)" gives
    // n:INTEGER:pk:notnull:default=7: int maps to INTEGER and the table-level key marks n, while
    // id TEXT PRIMARY KEY is also pk. A quoted table name keeps its quotes and files no target,
    // and an untyped column reads as TEXT. DROP INDEX and ALTER ... RENAME COLUMN parse, but their
    // declarations fail.
    const std::vector<Case> cases = {
        {"CREATE TABLE IF NOT EXISTS t (id TEXT PRIMARY KEY, n int NOT NULL DEFAULT '7', PRIMARY KEY (n))",
         "create_table target=t? table=t id:TEXT:pk n:INTEGER:pk:notnull:default=7"},
        // TEMP names a target but is no table the catalog reads.
        {"CREATE TEMP TABLE t (a)", "create_table target=t error=DDL: expected \"TABLE\", got \"TEMP\""},
        {"CREATE TABLE 'x' (a)", "create_table table='x' a:TEXT"},
        {"CREATE UNIQUE INDEX ix ON t (a) WHERE a > 1", "create_index ix on t(a) unique partial"},
        {"DROP TABLE IF EXISTS t;", "drop_table t?"},
        {"DROP INDEX i", "drop_table error=DDL: expected \"TABLE\", got \"INDEX\""},
        {"ALTER TABLE t ADD COLUMN c REAL", "alter_add_column t + c:REAL"},
        {"ALTER TABLE t DROP c", "alter_drop_column t - c"},
        {"ALTER TABLE [t] RENAME TO u;", "alter_rename_table t -> u"},
        {"ALTER TABLE t RENAME COLUMN a TO b", "alter_rename_table error=DDL: expected \"TO\", got \"COLUMN\""},
        {"PRAGMA x", "pragma"},
    };
    // The SQL is streamed on failure so the failing case is named.
    for (const auto& c : cases) EXPECT_EQ(ddl_reading(c.sql), c.expected) << c.sql;
}

}  // namespace
