// Lexer: token kinds and texts, and the error snippets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/lexer.hpp"

using namespace vuv::engine;

namespace {

// "KIND:value" for each token except the final EOF.
std::string render(const std::vector<Token>& tokens) {
    // Builds the space-separated "KIND:value" string that the table rows compare against, using
    // the same token_type_name and token_value the lexer exposes.
    std::string out;
    for (const auto& t : tokens) {
        // Stopping at the first Eof keeps the terminator out of the text, so inputs that yield
        // only Eof, such as the empty and comment-only rows, render as the empty string.
        if (t.kind == TokenKind::Eof) break;
        if (!out.empty()) out += " ";
        out += std::string(token_type_name(t.kind)) + ":" + token_value(t);
    }
    return out;
}

// One table row: the input, and either its rendered tokens or, when tokenize fails, the rendered
// error text. The test picks which by the result, not by the row.
struct LexCase {
    std::string sql;
    std::string tokens;  // rendered tokens, or the error text
};

class LexerTable : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexerTable, TokensOrError) {
    const auto& c = GetParam();
    auto r = tokenize(c.sql);
    // A row that expects an error but gets tokens still fails, on the string comparison below.
    if (r) {
        EXPECT_EQ(render(*r), c.tokens) << c.sql;
        // Checked before back(), which would be undefined on an empty vector; every successful
        // result must end in Eof.
        ASSERT_FALSE(r->empty());
        EXPECT_EQ(r->back().kind, TokenKind::Eof);
    } else {
        // Lexing errors must be of the General kind, and the snippet starts at the offending
        // character: "a=!b" fails at "!b".
        EXPECT_EQ(r.error().kind(), EngineError::Kind::General);
        EXPECT_EQ(r.error().render(), c.tokens) << c.sql;
    }
}

// The rows pin down edge cases. "==" renders as "=". 9223372036854775807 is accepted and one more
// fails. "1." and ".5" are not reals, and "1e5" splits into INTEGER:1 and IDENT:e5. "'a''b'" gives
// two strings, not an escaped quote. A bad blob such as X'0g' falls back to IDENT plus STRING.
// Ideographic and no-break spaces separate identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, LexerTable,
    ::testing::Values(LexCase{"", ""}, LexCase{"  \t\n -- only a comment\n  -- and another", ""},
                      LexCase{"SELECT a -- trailing comment", "KEYWORD:SELECT IDENT:a"},
                      LexCase{"a<>b a!=b a==b a<=b a>=b a<b a>b a=b",
                              "IDENT:a OP:<> IDENT:b IDENT:a OP:!= IDENT:b IDENT:a OP:= IDENT:b IDENT:a OP:<= "
                              "IDENT:b IDENT:a OP:>= IDENT:b IDENT:a OP:< IDENT:b IDENT:a OP:> IDENT:b IDENT:a "
                              "OP:= IDENT:b"},
                      LexCase{"a=!b", "unexpected token near: \"!b\""},
                      LexCase{"SeLeCt [select] _x1 offset", "KEYWORD:SeLeCt IDENT:select IDENT:_x1 IDENT:offset"},
                      LexCase{"'it\\'s'", "STRING:'it\\'s'"}, LexCase{"'a''b'", "STRING:'a' STRING:'b'"},
                      LexCase{"X'0a' x'' X'0g'", "BLOB:X'0a' BLOB:x'' IDENT:X STRING:'0g'"},
                      LexCase{"9223372036854775807", "INTEGER:9223372036854775807"},
                      LexCase{"9223372036854775808", "invalid integer literal: \"9223372036854775808\""},
                      LexCase{"1.5 2.0 0.1 1. .5 1e5",
                              "REAL:1.5 REAL:2 REAL:0.1 INTEGER:1 PUNCT:. PUNCT:. INTEGER:5 INTEGER:1 IDENT:e5"},
                      LexCase{"100000000000000000000.0", "REAL:100000000000000000000"},
                      LexCase{"?1 :name_2 ?", "PLACEHOLDER:? INTEGER:1 NAMED_PARAM::name_2 PLACEHOLDER:?"},
                      LexCase{"( ) * , . ;", "PUNCT:( PUNCT:) PUNCT:* PUNCT:, PUNCT:. PUNCT:;"},
                      LexCase{"SELECT a FROM t WHERE b = -1", "unexpected token near: \"-1\""},
                      LexCase{"a : b", "unexpected token near: \": b\""},
                      LexCase{"a :", "unexpected token near: \":\""},
                      LexCase{"'unterminated", "unexpected token near: \"'unterminated\""},
                      LexCase{"'ends in backslash\\'", "unexpected token near: \"'ends in backslash\\\\'\""},
                      LexCase{"[]", "unexpected token near: \"[]\""},
                      LexCase{"[abc", "unexpected token near: \"[abc\""},
                      LexCase{"a + b", "unexpected token near: \"+ b\""},
                      LexCase{"\"quoted\"", "unexpected token near: \"\\\"quoted\\\"\""},
                      // The snippet is 20 code points, not bytes, and shows control characters escaped.
                      LexCase{"é\tabcdefghijklmnopqrstuvwxyz", "unexpected token near: \"é\\tabcdefghijklmnopqr\""},
                      LexCase{"x\u3000y\u00a0z", "IDENT:x IDENT:y IDENT:z"},
                      LexCase{"SELECT * FROM t;", "KEYWORD:SELECT PUNCT:* KEYWORD:FROM IDENT:t PUNCT:;"}));

// Each listed word must be a keyword in upper and lower case, and each near-miss must not. SELECTX
// guards against prefix matches, and OFFSET lexes as IDENT, as the table rows show.
TEST(Lexer, KeywordTableIsExactly55Words) {
    const char* words[] = {
        "SELECT",        "INSERT",   "UPDATE",  "DELETE",   "FROM",    "WHERE",  "AND",   "OR",    "NOT",      "IS",
        "NULL",          "IN",       "LIKE",    "LIMIT",    "INTO",    "VALUES", "SET",   "ON",    "CONFLICT", "DO",
        "NOTHING",       "EXCLUDED", "CREATE",  "TABLE",    "IF",      "EXISTS", "INDEX", "ALTER", "ADD",      "COLUMN",
        "PRAGMA",        "BEGIN",    "COMMIT",  "ROLLBACK", "INTEGER", "TEXT",   "REAL",  "BLOB",  "PRIMARY",  "KEY",
        "AUTOINCREMENT", "UNIQUE",   "DEFAULT", "ORDER",    "BY",      "ASC",    "DESC",  "COUNT", "SUM",      "MIN",
        "MAX",           "IGNORE",   "REPLACE", "TRUE",     "FALSE"};
    for (const char* w : words) {
        EXPECT_TRUE(is_keyword(w)) << w;
        EXPECT_TRUE(is_keyword(vuv::ascii_lower(w))) << w;
    }
    for (const char* w : {"OFFSET", "GROUP", "HAVING", "AS", "JOIN", "DISTINCT", "WITH", "OVER", "COALESCE", "DATETIME",
                          "DROP", "RENAME", "EXPLAIN", "SELECTX"}) {
        EXPECT_FALSE(is_keyword(w)) << w;
    }
}

// Reals render by their shortest text, so inputs already in that form must come back unchanged,
// while "2.0" in the table renders as "2".
TEST(Lexer, RealTokensRoundTripThroughShortestText) {
    for (const char* text : {"0.1", "3.14159", "123456789.125", "0.000001", "2.5"}) {
        auto r = tokenize(text);
        ASSERT_TRUE(r);
        // Index 0 is the real token; the Eof after it is not checked here.
        EXPECT_EQ(token_value((*r)[0]), text);
    }
}

}  // namespace
