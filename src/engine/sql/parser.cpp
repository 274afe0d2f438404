/*
 * Reads a token vector from tokenize() by recursive descent into one Stmt. parse() dispatches on
 * the first word: SELECT, INSERT, UPDATE and DELETE are parsed here into typed statements, while
 * DDL and EXPLAIN texts are joined and handed on whole. Expressions descend OR, then AND, then
 * NOT, then a single comparison, then a primary, with pos_ as the cursor. depth_ and
 * logical_terms_ cap how deep and how long a predicate may grow. Every statement kind must consume
 * the tokens up to Eof, or parse() rejects what is left over.
 */
#include "engine/sql/parser.hpp"

#include <algorithm>
#include <array>

#include "common/invariant.hpp"
#include "engine/types/numeric.hpp"

namespace vuv::engine {

namespace {

// Tokens are joined through token_value with single blanks, so "CREATE  TABLE t(a)" becomes
// "CREATE TABLE t ( a )", a Real is re-spelled, and a named parameter regains its colon.
std::string join_token_texts(const std::vector<Token>& tokens, size_t from) {
    std::string out;
    for (size_t i = from; i < tokens.size() && tokens[i].kind != TokenKind::Eof; ++i) {
        if (!out.empty()) out += ' ';
        out += token_value(tokens[i]);
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::string_view kSubqueryInError =
    "subquery in IN (...) is not supported; use parameterized IN (?, ...) instead";

}  // namespace

// ---- primitives ------------------------------------------------------------------------

const Token& Parser::peek_at(size_t offset) const {
    // Past the end, the last token is returned, which after tokenize() is Eof, so lookahead never
    // runs off the vector.
    size_t i = pos_ + offset;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
}

const Token& Parser::advance() {
    const Token& t = tokens_[pos_];
    // The cursor never moves past the last token, so advancing at Eof keeps returning Eof, and a
    // parse that runs short fails in expect() rather than reading out of range.
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
}

bool Parser::at_keyword(std::initializer_list<std::string_view> words) const {
    if (!current().is_word()) return false;
    std::string upper = ascii_upper(current().text);
    for (auto w : words)
        if (upper == w) return true;
    return false;
}

bool Parser::word_at(size_t index, std::string_view upper) const {
    // Takes an absolute index rather than an offset from the cursor, with the same fallback to the
    // last token.
    const Token& t = index < tokens_.size() ? tokens_[index] : tokens_.back();
    return t.is_word() && ascii_upper(t.text) == upper;
}

bool Parser::matches_call(std::string_view name) const { return at_keyword(name) && peek_at(1).is_punct('('); }

EngineResult<void> Parser::expect(std::string_view word) {
    if (peek_value_upper() == ascii_upper(word)) {
        advance();
        return {};
    }
    return fail(EngineError::general("expected '" + std::string(word) + "', got '" + peek_value() + "' at position " +
                                     std::to_string(pos_)));
}

EngineResult<std::string> Parser::expect_name() {
    // Any word is accepted, keywords included, so a column named "key" or "text" can still be
    // named.
    if (current().is_word()) return advance().text;
    return fail(EngineError::general("expected identifier or name, got " +
                                     std::string(token_type_name(current().kind)) + " ('" + peek_value() + "')"));
}

EngineResult<std::int64_t> Parser::expect_integer() {
    if (current().kind == TokenKind::Integer) return advance().integer;
    return fail(EngineError::general("expected token type INTEGER, got " +
                                     std::string(token_type_name(current().kind)) + " ('" + peek_value() + "')"));
}

// ---- statements ------------------------------------------------------------------------

EngineResult<Stmt> Parser::parse() {
    // A text that holds only white space and comments lexes to just Eof and ends here.
    if (at_eof()) return fail(EngineError::general("empty SQL statement"));
    std::string first = peek_value_upper();
    if (first == "EXPLAIN") return parse_explain();
    if (first == "WITH") {
        return fail(EngineError::general("CTEs (WITH ... AS) are not supported in this SQL subset"));
    }
    // Starts as the failure for an unknown first word, so a word none of the branches below match
    // keeps this message.
    EngineResult<Stmt> stmt = fail(EngineError::general("unsupported statement type: '" + peek_value() + "'"));
    if (first == "SELECT") stmt = parse_select();
    else if (first == "INSERT") stmt = parse_insert();
    else if (first == "UPDATE") stmt = parse_update();
    else if (first == "DELETE") stmt = parse_delete();
    else if (first == "CREATE" || first == "DROP" || first == "ALTER" || first == "PRAGMA") stmt = parse_ddl();
    if (!stmt) return stmt;
    // Checked before the trailing-token test, so "SELECT ... UNION ..." gets a message that names
    // the set operation.
    if (at_keyword({"UNION", "INTERSECT", "EXCEPT"})) {
        return fail(EngineError::general(peek_value_upper() +
                                         " is not supported; set operations are outside the supported grammar"));
    }
    if (!at_eof()) {
        return fail(EngineError::general("unexpected trailing tokens after statement: '" + peek_value() +
                                         "' at position " + std::to_string(pos_)));
    }
    return stmt;
}

Stmt Parser::parse_explain() {
    advance();
    // Both words are optional and are skipped independently, so "EXPLAIN QUERY PLAN x", "EXPLAIN
    // PLAN x" and "EXPLAIN x" all keep only the text after them.
    if (peek_value_upper() == "QUERY") advance();
    if (peek_value_upper() == "PLAN") advance();
    std::string sql = join_token_texts(tokens_, pos_);
    // Jumps to the Eof token, so the text is taken whole and the trailing-token check in parse()
    // passes.
    pos_ = tokens_.size() - 1;
    return DdlStmt{DdlKind::Other, std::move(sql), DdlDecl{}, std::nullopt};
}

Stmt Parser::parse_ddl() {
    std::string sql = join_token_texts(tokens_, pos_);
    // The joined text starts at the statement's first word, so ddl_kind and read_ddl see "CREATE
    // ...", "DROP ..." and so on.
    const DdlKind kind = ddl_kind(peek_value_upper(), sql);
    std::optional<CreateTarget> target;
    // The target is read from the tokens rather than from the joined text; create_target expects
    // tokens[0] to be CREATE, which the subspan starting at pos_ gives.
    if (kind == DdlKind::CreateTable) target = create_target(std::span(tokens_).subspan(pos_));
    pos_ = tokens_.size() - 1;
    // A failed read stays inside the DdlStmt's decl, and parse() still returns success, so the
    // error surfaces only when the statement is applied.
    EngineResult<DdlDecl> decl = read_ddl(kind, sql);
    return DdlStmt{kind, std::move(sql), std::move(decl), std::move(target)};
}

EngineResult<std::optional<std::string>> Parser::parse_alias() {
    if (at_keyword("AS")) {
        advance();
        return std::optional<std::string>(VUV_TRY(expect_name()));
    }
    // A bare word becomes an alias unless it is FROM, so "SELECT a b FROM t" names column a as b,
    // while "SELECT a FROM t" takes no alias.
    if (current().is_word() && !at_keyword("FROM")) return std::optional<std::string>(advance().text);
    return std::optional<std::string>();
}

EngineResult<std::vector<std::string>> Parser::parse_name_list() {
    std::vector<std::string> names;
    names.push_back(VUV_TRY(expect_name()));
    // Each separator must be followed by another name, so a trailing separator, as in "(a, )",
    // fails in expect_name.
    while (at_punct()) {
        advance();
        names.push_back(VUV_TRY(expect_name()));
    }
    return names;
}

EngineResult<std::vector<Expr>> Parser::parse_primary_list() {
    std::vector<Expr> items;
    items.push_back(VUV_TRY(parse_primary()));
    while (at_punct()) {
        advance();
        items.push_back(VUV_TRY(parse_primary()));
    }
    return items;
}

EngineResult<std::vector<std::pair<std::string, Expr>>> Parser::parse_set_list(bool allow_excluded) {
    std::vector<std::pair<std::string, Expr>> sets;
    while (true) {
        std::string name = VUV_TRY(expect_name());
        VUV_CHECK(expect("="));
        // Only the ON CONFLICT DO UPDATE list accepts excluded.col; it becomes an Excluded
        // reference, while anywhere else EXCLUDED fails in parse_primary.
        if (allow_excluded && current().kind == TokenKind::Keyword && at_keyword("EXCLUDED")) {
            advance();
            VUV_CHECK(expect("."));
            std::string column = VUV_TRY(expect_name());
            sets.emplace_back(std::move(name), Expr{expr::Excluded{std::move(column)}});
        } else {
            // The right side of each assignment is a single primary, so "a = b" is accepted but "a
            // = b = c" leaves "= c" for the caller's trailing-token check.
            sets.emplace_back(std::move(name), VUV_TRY(parse_primary()));
        }
        if (!at_punct()) break;
        advance();
    }
    return sets;
}

EngineResult<Stmt> Parser::parse_insert() {
    VUV_CHECK(expect("INSERT"));
    InsertStmt s;
    // "INSERT OR" must be followed by IGNORE or REPLACE. The matched word is consumed by the
    // advance after the branch.
    if (at_keyword("OR")) {
        advance();
        if (at_keyword("IGNORE")) {
            s.or_ignore = true;
        } else if (at_keyword("REPLACE")) {
            s.or_replace = true;
        } else {
            return fail(EngineError::general("expected IGNORE or REPLACE after OR, got '" + peek_value() +
                                             "' at position " + std::to_string(pos_)));
        }
        advance();
    }
    VUV_CHECK(expect("INTO"));
    s.table = VUV_TRY(expect_name());
    VUV_CHECK(expect("("));
    s.columns = VUV_TRY(parse_name_list());
    VUV_CHECK(expect(")"));
    VUV_CHECK(expect("VALUES"));
    VUV_CHECK(expect("("));
    // Only one VALUES row is read; a second parenthesized row is left over and rejected as
    // trailing tokens.
    s.values = VUV_TRY(parse_primary_list());
    VUV_CHECK(expect(")"));
    // With no ON keyword, conflict_action keeps its default and the conflict fields stay empty.
    if (at_keyword("ON")) {
        advance();
        VUV_CHECK(expect("CONFLICT"));
        VUV_CHECK(expect("("));
        s.conflict_columns = VUV_TRY(parse_name_list());
        VUV_CHECK(expect(")"));
        VUV_CHECK(expect("DO"));
        if (at_keyword("NOTHING")) {
            advance();
            s.conflict_action = ConflictAction::Nothing;
        } else if (at_keyword("UPDATE")) {
            advance();
            s.conflict_action = ConflictAction::Update;
            VUV_CHECK(expect("SET"));
            s.conflict_sets = VUV_TRY(parse_set_list(true));
        } else {
            return fail(EngineError::general("expected NOTHING or UPDATE after DO, got '" + peek_value() + "'"));
        }
    }
    return Stmt(std::move(s));
}

EngineResult<Stmt> Parser::parse_update() {
    VUV_CHECK(expect("UPDATE"));
    UpdateStmt s;
    s.table = VUV_TRY(expect_name());
    VUV_CHECK(expect("SET"));
    // UPDATE's SET list does not allow EXCLUDED, which belongs only to an upsert.
    s.assignments = VUV_TRY(parse_set_list(false));
    if (at_keyword("WHERE")) {
        advance();
        s.where_clause = VUV_TRY(parse_expr());
    }
    return Stmt(std::move(s));
}

EngineResult<Stmt> Parser::parse_delete() {
    VUV_CHECK(expect("DELETE"));
    VUV_CHECK(expect("FROM"));
    DeleteStmt s;
    s.table = VUV_TRY(expect_name());
    if (at_keyword("WHERE")) {
        advance();
        s.where_clause = VUV_TRY(parse_expr());
    }
    return Stmt(std::move(s));
}

// ---- expressions -----------------------------------------------------------------------

EngineResult<Expr> Parser::parse_expr() { return parse_logical_chain(BinaryOp::Or, &Parser::parse_and); }

EngineResult<Expr> Parser::parse_and() { return parse_logical_chain(BinaryOp::And, &Parser::parse_not); }

EngineResult<Expr> Parser::parse_logical_chain(BinaryOp op, EngineResult<Expr> (Parser::*operand)()) {
    Expr left = VUV_TRY((this->*operand)());
    // op_text(op) gives the keyword to look for. Each further operator counts toward the
    // statement-wide cap before its right operand is read, and the chain folds to the left, so "a
    // OR b OR c" becomes ((a OR b) OR c).
    while (at_keyword(op_text(op))) {
        VUV_CHECK(count_logical_term());
        advance();
        Expr right = VUV_TRY((this->*operand)());
        left = make_binary(op, std::move(left), std::move(right));
    }
    return left;
}

EngineResult<Expr> Parser::parse_not() {
    // NOT NOT x is the truth of x: a run of NOTs becomes one NOT or two, so a hostile run
    // of thousands costs no depth in the tree.
    size_t nots = 0;
    while (at_keyword("NOT")) {
        advance();
        ++nots;
    }
    Expr operand = VUV_TRY(parse_comparison());
    if (nots == 0) return operand;
    // An odd run of NOTs gives one NOT and an even run gives two, not zero, so "NOT NOT x" stays a
    // truth value rather than x itself. For example, 3 NOTs give NOT x and 4 give NOT NOT x.
    if (nots % 2 == 0) operand = Expr{expr::Unary{UnaryOp::Not, std::move(operand)}};
    return Expr{expr::Unary{UnaryOp::Not, std::move(operand)}};
}

EngineResult<Expr> Parser::parse_comparison() {
    Expr left = VUV_TRY(parse_primary());
    // A primary followed by OVER is a window call, which is refused with its own message.
    if (at_keyword("OVER")) return fail(EngineError::general(std::string(kWindowError)));
    if (at_keyword("IS")) {
        advance();
        bool negated = false;
        if (at_keyword("NOT")) {
            advance();
            negated = true;
        }
        VUV_CHECK(expect("NULL"));
        return Expr{expr::IsNull{std::move(left), negated}};
    }
    if (at_keyword("IN")) {
        advance();
        return parse_in_list(std::move(left));
    }
    // The lookahead sees NOT IN without consuming anything, so a NOT that introduces neither IN
    // nor LIKE is left for the caller.
    if (at_keyword("NOT") && ascii_upper(token_value(peek_at(1))) == "IN") {
        advance();
        advance();
        Expr in = VUV_TRY(parse_in_list(std::move(left)));
        return Expr{expr::Unary{UnaryOp::Not, std::move(in)}};
    }
    if (at_keyword("LIKE")) {
        advance();
        Expr right = VUV_TRY(parse_primary());
        return make_binary(BinaryOp::Like, std::move(left), std::move(right));
    }
    if (at_keyword("NOT") && ascii_upper(token_value(peek_at(1))) == "LIKE") {
        advance();
        advance();
        Expr right = VUV_TRY(parse_primary());
        return make_binary(BinaryOp::NotLike, std::move(left), std::move(right));
    }
    // Only one comparison is read, so "a = b = c" leaves its second operator as trailing tokens.
    // Any Op token has to be a comparison, since the lexer makes no other.
    if (current().kind == TokenKind::Op) {
        const std::optional<BinaryOp> op = comparison_op(advance().text);
        VUV_ASSERT(op.has_value(), "the lexer makes an Op token of a comparison operator only");
        Expr right = VUV_TRY(parse_primary());
        return make_binary(*op, std::move(left), std::move(right));
    }
    return left;
}

EngineResult<Expr> Parser::parse_in_list(Expr operand) {
    VUV_CHECK(expect("("));
    if (at_keyword("SELECT")) return fail(EngineError::general(std::string(kSubqueryInError)));
    std::vector<Expr> items;
    items.push_back(VUV_TRY(parse_primary()));
    while (at_punct()) {
        advance();
        if (at_keyword("SELECT")) return fail(EngineError::general(std::string(kSubqueryInError)));
        // The size is checked before each push, so a list may hold at most kMaxInListItems items,
        // and the item after the limit fails.
        if (items.size() >= kMaxInListItems) {
            return fail(EngineError::general("IN list exceeds maximum allowed size of " +
                                             std::to_string(kMaxInListItems) +
                                             "; reduce the number of items or use a temporary table"));
        }
        items.push_back(VUV_TRY(parse_primary()));
    }
    VUV_CHECK(expect(")"));
    return Expr{expr::In{std::move(items), std::move(operand), nullptr}};
}

EngineResult<void> Parser::enter_nesting() {
    // The depth is raised even when it fails; the failure aborts the parse, so the count is never
    // read again.
    if (++depth_ > kMaxExprDepth) {
        return fail(EngineError::general("expression nesting depth exceeds maximum of " +
                                         std::to_string(kMaxExprDepth) + "; simplify the predicate"));
    }
    return {};
}

EngineResult<void> Parser::count_logical_term() {
    // logical_terms_ is incremented for each AND and each OR the parser meets, across every chain
    // in the statement, and is never reduced.
    if (++logical_terms_ > kMaxLogicalTerms) {
        return fail(EngineError::general("expression has more than " + std::to_string(kMaxLogicalTerms) +
                                         " AND/OR operators; use IN (...) or simplify the predicate"));
    }
    return {};
}

EngineResult<std::vector<Expr>> Parser::parse_call_args() {
    // Nested calls recurse like parentheses, so they share the depth limit.
    VUV_CHECK(enter_nesting());
    // matches_call() has already checked that this word is followed by "(", so the name can be
    // skipped without a check.
    advance();  // the function's name
    VUV_CHECK(expect("("));
    auto args = VUV_TRY(parse_primary_list());
    VUV_CHECK(expect(")"));
    // The depth is restored only on success; on failure the whole parse ends, so the count does
    // not matter.
    --depth_;
    return args;
}

EngineResult<Expr> Parser::parse_primary() {
    const Token& t = current();
    switch (t.kind) {
        case TokenKind::Integer: advance(); return make_literal(int_value(t.integer));
        case TokenKind::Real: advance(); return make_literal(real_value(t.real));
        case TokenKind::String: {
            // The text is copied before advance(); the reference t stays valid because the token
            // vector is never changed, but the copy is what becomes the literal.
            std::string text = t.text;
            advance();
            // Only the outer quotes are removed; backslash escapes stay exactly as the lexer kept
            // them.
            if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
                text = text.substr(1, text.size() - 2);
            }
            return make_literal(text_value(std::move(text)));
        }
        case TokenKind::Blob: {
            // X'....': the digits lie between the quotes; the lexer let only hex through.
            std::string_view digits = t.text;
            // "X'" and the closing quote are cut, so X'0a1B' gives digits "0a1B" and the bytes
            // 0x0A and 0x1B.
            digits = digits.substr(2, digits.size() - 3);
            // An odd count of digits fails and reports that count as the position; X'abc' reports
            // position 3.
            if (digits.size() % 2 != 0) {
                return fail(EngineError::general("non-hexadecimal number found in fromhex() arg at position " +
                                                 std::to_string(digits.size())));
            }
            Bytes bytes;
            bytes.reserve(digits.size() / 2);
            for (size_t i = 0; i < digits.size(); i += 2) {
                bytes.push_back(static_cast<std::uint8_t>(hex_digit(digits[i]) * 16 + hex_digit(digits[i + 1])));
            }
            advance();
            return make_literal(blob_value(std::move(bytes)));
        }
        case TokenKind::Placeholder: advance(); return Expr{expr::Placeholder{}};
        case TokenKind::NamedParam: {
            std::string name = t.text;
            advance();
            return Expr{expr::NamedParam{std::move(name)}};
        }
        default: break;
    }
    if (t.kind == TokenKind::Keyword) {
        std::string upper = ascii_upper(t.text);
        if (upper == "NULL") {
            advance();
            return make_literal(null_value());
        }
        if (upper == "TRUE" || upper == "FALSE") {
            advance();
            // TRUE and FALSE become the integers 1 and 0; there is no separate boolean value.
            return make_literal(int_value(upper == "TRUE" ? 1 : 0));
        }
    }
    if (t.is_punct('(')) {
        VUV_CHECK(enter_nesting());
        advance();
        // "(SELECT" is refused here, and IN lists check for it separately, so a subquery cannot
        // enter by either path.
        if (at_keyword("SELECT")) {
            return fail(EngineError::general("subquery is not supported in this SQL subset"));
        }
        Expr inner = VUV_TRY(parse_expr());
        VUV_CHECK(expect(")"));
        --depth_;
        return inner;
    }
    // COALESCE and DATETIME are not in the keyword table, so they arrive as Ident tokens;
    // matches_call compares words of either kind and needs a "(" after the name.
    if (matches_call("COALESCE")) {
        auto args = VUV_TRY(parse_call_args());
        if (args.size() != 2) {
            return fail(
                EngineError::general("COALESCE expects exactly 2 arguments, got " + std::to_string(args.size())));
        }
        return Expr{expr::Coalesce{std::move(args)}};
    }
    if (matches_call("DATETIME")) {
        auto args = VUV_TRY(parse_call_args());
        return Expr{expr::Func{ScalarFn::Datetime, std::move(args)}};
    }
    if (t.kind == TokenKind::Keyword && ascii_upper(t.text) == "EXCLUDED") {
        return fail(EngineError::general("unexpected keyword EXCLUDED in expression context"));
    }
    if (t.is_word()) {
        std::string name = advance().text;
        // One qualifier is allowed: "t.col" becomes the column name "t.col", while a second dot is
        // left over.
        if (at_punct_char('.')) {
            advance();
            name += "." + VUV_TRY(expect_name());
        }
        if (at_keyword("OVER")) return fail(EngineError::general(std::string(kWindowError)));
        return make_column(std::move(name));
    }
    return fail(EngineError::general("unexpected token '" + peek_value() + "' in expression"));
}

EngineResult<Stmt> parse(std::string_view text) {
    // A lexing failure is returned as it is, and the Parser never sees a token vector without its
    // final Eof.
    auto tokens = VUV_TRY(tokenize(text));
    return Parser(std::move(tokens)).parse();
}

}  // namespace vuv::engine
