// The parser: one SQL statement to a Stmt. Accepts a narrow, fixed subset (single-table
// SELECT, single-row INSERT with conflict clauses, UPDATE, DELETE) and rejects the rest
// with a message naming the unsupported feature. DDL, PRAGMA and EXPLAIN are only
// classified; their text goes on to the catalog and the connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/ast.hpp"
#include "engine/types/error.hpp"
#include "engine/sql/lexer.hpp"

namespace vuv::engine {

inline constexpr size_t kMaxInListItems = 1000;
inline constexpr std::string_view kWindowError = "window functions (OVER) are not supported in this SQL subset";
inline constexpr int kMaxExprDepth = 50;
// AND/OR chains build left-deep trees, and every later walk (binding, evaluation, copying,
// destruction, planning) recurses along them; an unbounded chain would overflow the
// stack of the calling thread (a crash of the host process) long before it got slow.
inline constexpr size_t kMaxLogicalTerms = 1000;

class Parser {
public:
    // The list normally comes from tokenize and ends with Eof; one is added if missing so
    // that the current token always exists.
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
        if (tokens_.empty() || tokens_.back().kind != TokenKind::Eof) tokens_.push_back(Token{});
    }

    EngineResult<Stmt> parse();

private:
    // Primitives.
    const Token& current() const { return tokens_[pos_]; }
    const Token& peek_at(size_t offset) const;
    const Token& advance();
    std::string peek_value() const { return token_value(current()); }
    std::string peek_value_upper() const { return ascii_upper(token_value(current())); }
    bool at_keyword(std::initializer_list<std::string_view> words) const;
    bool at_keyword(std::string_view word) const { return at_keyword({word}); }
    bool at_punct() const { return current().is_punct(','); }
    bool at_eof() const { return current().kind == TokenKind::Eof; }
    bool at_punct_char(char c) const { return current().is_punct(c); }
    EngineResult<void> expect(std::string_view word);
    EngineResult<std::string> expect_name();
    EngineResult<std::int64_t> expect_integer();
    bool matches_call(std::string_view name) const;
    bool word_at(size_t index, std::string_view upper) const;

    // Statements.
    EngineResult<Stmt> parse_select();
    EngineResult<Stmt> parse_insert();
    EngineResult<Stmt> parse_update();
    EngineResult<Stmt> parse_delete();
    Stmt parse_ddl();
    Stmt parse_explain();
    EngineResult<void> parse_select_list(SelectStmt& s);
    EngineResult<void> parse_order_by(SelectStmt& s);
    // LIMIT's or OFFSET's count: an integer literal, or a ? whose value is bound later.
    EngineResult<void> parse_count(std::optional<std::int64_t>& value, bool& is_param);
    EngineResult<std::optional<std::string>> parse_alias();
    EngineResult<std::vector<std::pair<std::string, Expr>>> parse_set_list(bool allow_excluded);
    EngineResult<std::vector<std::string>> parse_name_list();
    EngineResult<std::vector<Expr>> parse_primary_list();
    // At a call NAME(...): its arguments, each a primary.
    EngineResult<std::vector<Expr>> parse_call_args();

    // Expressions.
    EngineResult<Expr> parse_expr();
    EngineResult<Expr> parse_and();
    // `operand (op operand)*` as a left-deep tree: the shape of both OR and AND.
    EngineResult<Expr> parse_logical_chain(BinaryOp op, EngineResult<Expr> (Parser::*operand)());
    EngineResult<Expr> parse_not();
    EngineResult<Expr> parse_comparison();
    EngineResult<Expr> parse_primary();
    EngineResult<Expr> parse_in_list(Expr operand);
    EngineResult<void> enter_nesting();
    EngineResult<void> count_logical_term();

    std::vector<Token> tokens_;
    size_t pos_ = 0;
    int depth_ = 0;
    size_t logical_terms_ = 0;
};

// Tokenizes and parses; lexer errors pass through unchanged.
EngineResult<Stmt> parse(std::string_view text);

}  // namespace vuv::engine
