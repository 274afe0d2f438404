// A fixed-budget fuzz of the front end: random token soups and random bytes through the
// lexer, parser, catalog walker, binder and evaluator. Nothing may crash or hang, and
// every failure must be an engine error of the kind its stage produces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>

#include "engine/sql/binder.hpp"
#include "engine/schema/catalog.hpp"
#include "engine/exec/eval.hpp"
#include "engine/sql/parser.hpp"

using namespace vuv::engine;

namespace {

// Tokens drawn at random to build statements. Keywords cover every statement kind the front end
// takes; the names t, a, b and c match the table the DDL path creates and the columns of the fuzz
// row; ? and :p/:q meet the binder's positional and named parameters. Parentheses and commas
// appear twice, so they are drawn twice as often. Some entries sit at edges: the largest 64-bit
// integer, a hex blob with an odd digit count, a bracketed keyword, a two-word entry and a line
// comment that ends its own line.
const std::vector<std::string> kVocabulary = {"SELECT",
                                              "INSERT",
                                              "UPDATE",
                                              "DELETE",
                                              "FROM",
                                              "WHERE",
                                              "AND",
                                              "OR",
                                              "NOT",
                                              "IS",
                                              "NULL",
                                              "IN",
                                              "LIKE",
                                              "LIMIT",
                                              "OFFSET",
                                              "INTO",
                                              "VALUES",
                                              "SET",
                                              "ON",
                                              "CONFLICT",
                                              "DO",
                                              "NOTHING",
                                              "EXCLUDED",
                                              "CREATE",
                                              "TABLE",
                                              "INDEX",
                                              "UNIQUE",
                                              "IF",
                                              "EXISTS",
                                              "DROP",
                                              "ALTER",
                                              "ADD",
                                              "RENAME",
                                              "TO",
                                              "COLUMN",
                                              "PRAGMA",
                                              "EXPLAIN",
                                              "ORDER",
                                              "BY",
                                              "GROUP",
                                              "HAVING",
                                              "ASC",
                                              "DESC",
                                              "COUNT",
                                              "SUM",
                                              "MIN",
                                              "MAX",
                                              "COALESCE",
                                              "DATETIME",
                                              "AS",
                                              "PRIMARY",
                                              "KEY",
                                              "DEFAULT",
                                              "INTEGER",
                                              "TEXT",
                                              "REAL",
                                              "BLOB",
                                              "OR IGNORE",
                                              "TRUE",
                                              "FALSE",
                                              "OVER",
                                              "JOIN",
                                              "UNION",
                                              "t",
                                              "a",
                                              "b",
                                              "c",
                                              "x",
                                              "(",
                                              ")",
                                              "(",
                                              ")",
                                              ",",
                                              ",",
                                              "*",
                                              ".",
                                              ";",
                                              "=",
                                              "<>",
                                              "!=",
                                              "<",
                                              ">=",
                                              "?",
                                              ":p",
                                              ":q",
                                              "1",
                                              "0",
                                              "9223372036854775807",
                                              "2.5",
                                              "'s'",
                                              "'2024-01-01 10:00+01:00'",
                                              "X'0a'",
                                              "x'abc'",
                                              "'%a_'",
                                              "[FROM]",
                                              "-- c\n",
                                              "'unixepoch'",
                                              "'now'",
                                              "'localtime'"};

// Joins 0 to 30 uniformly drawn vocabulary entries. A zero length gives the empty string, which
// the empty prefix turns into an empty statement.
std::string soup(std::mt19937_64& rng) {
    std::uniform_int_distribution<size_t> len(0, 30), pick(0, kVocabulary.size() - 1);
    std::string out;
    size_t n = len(rng);
    for (size_t i = 0; i < n; ++i) {
        // Each entry is followed by a space, so adjacent entries are not glued into one word.
        out += kVocabulary[pick(rng)];
        out += ' ';
    }
    return out;
}

// Up to 40 bytes of any value, NUL included, so the lexer sees text that need not be SQL or even
// printable.
std::string bytes(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> len(0, 40), byte(0, 255);
    std::string out;
    int n = len(rng);
    // The int in 0..255 is narrowed to char; where char is signed, the upper half becomes
    // negative, which the lexer must also take.
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(byte(rng)));
    return out;
}

// Feeds one input through each stage its statement kind reaches and checks that every failure has
// the kind its stage reports: General for lexing, parsing and catalog changes, Binding for
// binding. Successful results are discarded; there only returning without a crash is tested.
void exercise(const std::string& sql, const Row& row) {
    auto toks = tokenize(sql);
    // A lexing failure is checked but not returned on: parse is still run on the same text, so its
    // own error path runs too.
    if (!toks) {
        EXPECT_EQ(toks.error().kind(), EngineError::Kind::General);
    }
    auto stmt = parse(sql);
    if (!stmt) {
        EXPECT_EQ(stmt.error().kind(), EngineError::Kind::General);
        // Nothing after parsing can run without a statement.
        return;
    }
    // DDL goes to a fresh catalog that already holds t, so CREATE, ALTER and DROP of t meet an
    // existing table instead of always failing on a missing one.
    if (auto* ddl = std::get_if<DdlStmt>(&*stmt)) {
        Catalog cat;
        (void)cat.apply_ddl(*parse("CREATE TABLE t (a, b INTEGER)"));
        auto r = cat.apply_ddl(*stmt);
        if (!r) {
            EXPECT_EQ(r.error().kind(), EngineError::Kind::General);
        }
        (void)parse_create_index(ddl->sql);
        (void)cat.sqlite_master_rows();
        return;
    }
    // Only SELECTs with a WHERE clause go further; other statements and SELECTs without WHERE end
    // after parsing.
    if (auto* sel = std::get_if<SelectStmt>(&*stmt); sel && sel->where_clause) {
        // Three positional values (Integer, Text, Null) and two named ones (Real, Blob), so a
        // bound predicate can carry every value kind.
        Binder b({int_value(1), text_value("a"), null_value()},
                 Binder::NamedMap{{"p", real_value(1.5)}, {"q", blob_value({1})}});
        auto bound = b.bind(*sel->where_clause);
        if (!bound) {
            EXPECT_EQ(bound.error().kind(), EngineError::Kind::Binding);
            return;
        }
        (void)eval_predicate(*bound, row);
    }
}

// 20,000 rounds of two inputs each: a token soup behind one of four prefixes and a raw byte
// string.
TEST(FrontEndFuzz, TokenSoupsAndRandomBytes) {
    // A fixed seed makes each run draw the same inputs, so a failure reproduces.
    std::mt19937_64 rng(20261212);
    // The row predicates read: an Integer a, a Text b holding the same digit and a Null c, so
    // comparisons across kinds and with Null all occur.
    Row row = Row::from_pairs({{"a", int_value(3)}, {"b", text_value("3")}, {"c", null_value()}});
    for (int i = 0; i < 20000; ++i) {
        // Initialized once, not per round. The prefixes cycle with i, so each leads a quarter of
        // the soups; the first puts the soup in a WHERE clause so the binder and evaluator run,
        // and the empty one leaves the soup bare.
        static const char* kPrefixes[] = {"SELECT a FROM t WHERE ", "CREATE TABLE t (", "ALTER TABLE t ", ""};
        std::string prefix = kPrefixes[i % 4];
        exercise(prefix + soup(rng), row);
        exercise(bytes(rng), row);
    }
}

}  // namespace
