#include "engine/parser.hpp"

#include <algorithm>
#include <array>

#include "engine/numeric.hpp"

namespace vuv::engine {

namespace {

// Joins token values from index from up to the first Eof token, one blank between them. For
// example the tokens CREATE, TABLE, t give "CREATE TABLE t". parse_ddl relies on these single
// blanks when it splits the text into words.
std::string join_token_texts(const std::vector<Token>& tokens, size_t from) {
    std::string out;
    for (size_t i = from; i < tokens.size() && tokens[i].kind != TokenKind::Eof; ++i) {
        if (!out.empty()) out += ' ';
        out += token_value(tokens[i]);
    }
    return out;
}

// One select-list entry before the list is classified.
struct SelectItem {
    // Only the field that matches kind is filled: column for Column, expr for Expression, and
    // neither for CountStar. alias is set by parse_alias for every kind.
    enum class Kind { Column, CountStar, Expression } kind;
    std::string column;
    std::optional<Expr> expr;
    std::optional<std::string> alias;
};

// Gives an output name to an unaliased literal projection: Integer 42 gives "42", a Real goes
// through shortest_plain_decimal, Text gives its contents, and Null and Blob both give "NULL".
// Anything else, such as COALESCE or a placeholder, gets nullopt, and parse_select_list then asks
// for AS.
std::optional<std::string> literal_output_name(const Expr& e) {
    const auto* lit = e.as<expr::Literal>();
    if (!lit) return std::nullopt;
    switch (kind_of(lit->value)) {
        case ValueKind::Integer: return std::to_string(int_of(lit->value));
        case ValueKind::Real: return shortest_plain_decimal(real_of(lit->value));
        case ValueKind::Text: return std::string(text_of(lit->value));
        case ValueKind::Null:
        case ValueKind::Blob: return std::string("NULL");
    }
    // Reached only when kind_of returns a value outside the five cases above.
    return std::nullopt;
}

// Returns -1 for any character that is not a hexadecimal digit.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shared by the three places that can meet OVER: after a skipped select-list call, after a
// comparison operand, and after a column name.
constexpr std::string_view kWindowError =
    "window functions (OVER) are not supported in this SQL subset";
constexpr std::string_view kSubqueryInError =
    "subquery in IN (...) is not supported; use parameterized IN (?, ...) instead";

}  // namespace

// ---- primitives ------------------------------------------------------------------------

const Token& Parser::peek_at(size_t offset) const {
    // An offset past the end returns the last token. Lookahead near the end keeps reading that
    // token instead of going out of range.
    size_t i = pos_ + offset;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
}

// Returns the current token and moves on, but never past the last token. Calling it again at the
// end keeps returning that token, so loops that stop at at_eof end.
const Token& Parser::advance() {
    const Token& t = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
}

// Compares the uppercased text of the current word token with each listed word. The listed words
// must be written in upper case to match.
bool Parser::at_keyword(std::initializer_list<std::string_view> words) const {
    if (!current().is_word()) return false;
    std::string upper = ascii_upper(current().text);
    for (auto w : words)
        if (upper == w) return true;
    return false;
}

// index is an absolute position in tokens_, not an offset from pos_. Past the end it reads the
// last token, as peek_at does.
bool Parser::word_at(size_t index, std::string_view upper) const {
    const Token& t = index < tokens_.size() ? tokens_[index] : tokens_.back();
    return t.is_word() && ascii_upper(t.text) == upper;
}

// A name counts as a call only when '(' follows it, so a column called COUNT or COALESCE with no
// parenthesis is still parsed as a column.
bool Parser::matches_call(std::string_view name) const {
    return at_keyword(name) && peek_at(1).is_punct('(');
}

// Compares uppercased token values, so one call matches a keyword in any case and also punctuation
// such as "(". The position in the error is a token index, not a character offset.
EngineResult<void> Parser::expect(std::string_view word) {
    if (peek_value_upper() == ascii_upper(word)) {
        advance();
        return {};
    }
    return fail(EngineError::general("expected '" + std::string(word) + "', got '" + peek_value() +
                                     "' at position " + std::to_string(pos_)));
}

// Any word token is taken as a name and its text is returned unchanged.
EngineResult<std::string> Parser::expect_name() {
    if (current().is_word()) return advance().text;
    return fail(EngineError::general("expected identifier or name, got " +
                                     std::string(token_type_name(current().kind)) + " ('" +
                                     peek_value() + "')"));
}

EngineResult<std::int64_t> Parser::expect_integer() {
    if (current().kind == TokenKind::Integer) return advance().integer;
    return fail(EngineError::general("expected token type INTEGER, got " +
                                     std::string(token_type_name(current().kind)) + " ('" +
                                     peek_value() + "')"));
}

// ---- statements ------------------------------------------------------------------------

EngineResult<Stmt> Parser::parse() {
    // A token list holding nothing but the end is rejected before any dispatch.
    if (at_eof()) return fail(EngineError::general("empty SQL statement"));
    std::string first = peek_value_upper();
    Stmt stmt;
    if (first == "EXPLAIN") {
        // Returns at once: parse_explain has taken every token, so the set-operation and
        // trailing-token checks below have nothing to inspect.
        return parse_explain();
    } else if (first == "WITH") {
        return fail(EngineError::general("CTEs (WITH ... AS) are not supported in this SQL subset"));
    } else if (first == "SELECT") {
        stmt = VUV_TRY(parse_select());
    } else if (first == "INSERT") {
        stmt = VUV_TRY(parse_insert());
    } else if (first == "UPDATE") {
        stmt = VUV_TRY(parse_update());
    } else if (first == "DELETE") {
        stmt = VUV_TRY(parse_delete());
    } else if (first == "CREATE" || first == "DROP" || first == "ALTER" || first == "PRAGMA") {
        // parse_ddl cannot fail; it takes the rest of the input as text.
        stmt = parse_ddl();
    } else {
        return fail(EngineError::general("unsupported statement type: '" + peek_value() + "'"));
    }
    // Checked before the general trailing-token test so that "SELECT a FROM t UNION ..." gets a
    // specific message when it stops at UNION.
    if (at_keyword({"UNION", "INTERSECT", "EXCEPT"})) {
        return fail(EngineError::general(
            peek_value_upper() + " is not supported; set operations are outside the supported grammar"));
    }
    // Whatever a statement parser did not consume fails here. This is how clauses in an unexpected
    // order, or extra operands, are rejected.
    if (!at_eof()) {
        return fail(EngineError::general("unexpected trailing tokens after statement: '" +
                                         peek_value() + "' at position " + std::to_string(pos_)));
    }
    return stmt;
}

Stmt Parser::parse_explain() {
    advance();
    if (peek_value_upper() == "QUERY") advance();
    if (peek_value_upper() == "PLAN") advance();
    std::string sql = join_token_texts(tokens_, pos_);
    // Moves pos_ to the last token, so every remaining token counts as consumed.
    pos_ = tokens_.size() - 1;
    return DdlStmt{"pragma", std::move(sql)};
}

// Sorts the joined, uppercased text by its first word and by blank-delimited substrings. Every
// DROP becomes drop_table whatever follows it.
Stmt Parser::parse_ddl() {
    std::string sql = join_token_texts(tokens_, pos_);
    std::string first = peek_value_upper();
    pos_ = tokens_.size() - 1;
    std::string upper = ascii_upper(sql);
    std::string kind;
    if (first == "DROP") {
        kind = "drop_table";
    } else if (first == "ALTER") {
        // " RENAME " anywhere in the text wins over " DROP "; otherwise " DROP " gives a column
        // drop. Any other ALTER is taken as adding a column. For example "ALTER TABLE t DROP
        // COLUMN c" gives alter_drop_column.
        if (upper.find(" RENAME ") != std::string::npos) kind = "alter_rename_table";
        else if (upper.find(" DROP ") != std::string::npos) kind = "alter_drop_column";
        else kind = "alter_add_column";
    } else if (first == "CREATE") {
        // Tokens are joined by single blanks, so words are the blank-separated pieces.
        std::vector<std::string_view> words;
        std::string_view rest = upper;
        // Takes at most the first three words, which are enough to tell CREATE INDEX and CREATE
        // UNIQUE INDEX apart from the rest.
        while (words.size() < 3 && !rest.empty()) {
            size_t sp = rest.find(' ');
            words.push_back(rest.substr(0, sp));
            rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        }
        bool index = (words.size() > 1 && words[1] == "INDEX") ||
                     (words.size() > 2 && words[1] == "UNIQUE" && words[2] == "INDEX");
        // Any CREATE that is not an index, whatever its second word, is filed as create_table.
        kind = index ? "create_index" : "create_table";
    } else {
        kind = "pragma";
    }
    return DdlStmt{std::move(kind), std::move(sql)};
}

// Reads AS followed by a name, or else a bare word that is not FROM. For "a b FROM t" the alias is
// b. Returns an empty optional when neither is present.
EngineResult<std::optional<std::string>> Parser::parse_alias() {
    if (at_keyword("AS")) {
        advance();
        return std::optional<std::string>(VUV_TRY(expect_name()));
    }
    if (current().is_word() && !at_keyword("FROM")) return std::optional<std::string>(advance().text);
    return std::optional<std::string>();
}

// Needs at least one name, then takes one more name after each separator that at_punct() accepts.
EngineResult<std::vector<std::string>> Parser::parse_name_list() {
    std::vector<std::string> names;
    names.push_back(VUV_TRY(expect_name()));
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

// Tries its forms in order: '*'; a lone COUNT(*); a SUM, MIN or MAX call as the first item; then
// the general item list. The first three return without reading any further items.
EngineResult<void> Parser::parse_select_list(SelectStmt& s) {
    if (at_punct_char('*')) {
        advance();
        s.columns = {"*"};
        return {};
    }
    // A lone COUNT(*) with an optional alias and no comma after it.
    if (word_at(pos_, "COUNT") && peek_at(1).is_punct('(') && peek_at(2).is_punct('*') &&
        peek_at(3).is_punct(')')) {
        size_t after = pos_ + 4;
        if (word_at(after, "AS")) {
            after += 2;
        } else if (peek_at(4).is_word() && !word_at(after, "FROM")) {
            after += 1;
        }
        const Token& t = after < tokens_.size() ? tokens_[after] : tokens_.back();
        if (!t.is_punct(',')) {
            // Consumes the four tokens COUNT ( * ), and parse_alias then reads the alias for real.
            for (int k = 0; k < 4; ++k) advance();
            s.aggregate = "count";
            s.aggregate_alias = VUV_TRY(parse_alias());
            return {};
        }
    }
    // Takes exactly one column name and reads no alias or further items. So "SUM(x), y" or "SUM(x)
    // AS s" leaves tokens that parse_select's expect("FROM") rejects.
    for (std::string_view fn : {"SUM", "MIN", "MAX"}) {
        if (matches_call(fn)) {
            advance();
            VUV_CHECK(expect("("));
            s.aggregate_column = VUV_TRY(expect_name());
            VUV_CHECK(expect(")"));
            s.aggregate = ascii_lower(fn);
            return {};
        }
    }

    std::vector<SelectItem> items;
    while (true) {
        SelectItem item;
        // Inside a list COUNT must be followed by (*); any other argument fails at expect("*").
        if (matches_call("COUNT")) {
            advance();
            VUV_CHECK(expect("("));
            VUV_CHECK(expect("*"));
            VUV_CHECK(expect(")"));
            item.kind = SelectItem::Kind::CountStar;
        } else if (matches_call("COALESCE")) {
            advance();
            VUV_CHECK(expect("("));
            auto args = VUV_TRY(parse_primary_list());
            VUV_CHECK(expect(")"));
            if (args.size() != 2) {
                return fail(EngineError::general("COALESCE expects exactly 2 arguments, got " +
                                                 std::to_string(args.size())));
            }
            item.kind = SelectItem::Kind::Expression;
            item.expr = Expr{expr::Coalesce{std::move(args)}};
        } else if (auto k = current().kind;
                   k == TokenKind::Integer || k == TokenKind::Real || k == TokenKind::String ||
                   k == TokenKind::Blob || k == TokenKind::Placeholder ||
                   k == TokenKind::NamedParam ||
                   (k == TokenKind::Keyword && at_keyword({"NULL", "TRUE", "FALSE"}))) {
            // Literals, parameters and NULL/TRUE/FALSE go through parse_primary as single-primary
            // expressions.
            item.kind = SelectItem::Kind::Expression;
            item.expr = VUV_TRY(parse_primary());
        } else {
            std::string name = VUV_TRY(expect_name());
            // A name followed by '(' is an unsupported call. The tokens up to the matching ')' are
            // skipped so that a following OVER can get the window-function message. The first
            // advance reads the '(' and sets nesting to 1, and the ')' that brings it back to 0
            // stops the loop.
            if (at_punct_char('(')) {
                int nesting = 0;
                while (!at_eof()) {
                    const Token& t = advance();
                    if (t.is_punct('(')) ++nesting;
                    else if (t.is_punct(')') && --nesting == 0) break;
                }
                if (at_keyword("OVER")) return fail(EngineError::general(std::string(kWindowError)));
                return fail(EngineError::general(
                    "function calls are not supported in the SELECT list; use COUNT(*) or "
                    "SUM(col) for aggregates, or COALESCE(col, lit)"));
            }
            item.kind = SelectItem::Kind::Column;
            item.column = std::move(name);
        }
        // Every item, of any kind, may carry an alias.
        item.alias = VUV_TRY(parse_alias());
        items.push_back(std::move(item));
        // The list ends at the first item that is not followed by a separator.
        if (!at_punct()) break;
        advance();
    }

    // A COUNT(*) anywhere makes the list grouped. Otherwise, if all items are unaliased columns,
    // the result is a plain column list. Anything else becomes named expressions.
    bool any_count = false, all_plain = true;
    for (const auto& it : items) {
        any_count = any_count || it.kind == SelectItem::Kind::CountStar;
        all_plain = all_plain && it.kind == SelectItem::Kind::Column && !it.alias;
    }
    if (any_count) {
        for (auto& it : items) {
            if (it.kind == SelectItem::Kind::CountStar) {
                // A COUNT(*) entry is named by its alias or "COUNT(*)". A column entry is named by
                // its alias or by the column, and the column also goes in the third field.
                s.group_items.push_back({"count", it.alias.value_or("COUNT(*)"), ""});
            } else if (it.kind == SelectItem::Kind::Column) {
                s.group_items.push_back({"col", it.alias.value_or(it.column), it.column});
            } else {
                // A literal or COALESCE beside COUNT(*) has no grouped form and is rejected.
                return fail(EngineError::general(
                    "a grouped COUNT(*) select list supports only plain columns beside the aggregate"));
            }
        }
    } else if (all_plain) {
        for (auto& it : items) s.columns.push_back(std::move(it.column));
    } else {
        // Each item needs an output name. A column uses its alias or its own name, an aliased
        // expression uses the alias, and an unaliased literal uses literal_output_name. An
        // unaliased COALESCE or parameter falls through to the error.
        for (auto& it : items) {
            if (it.kind == SelectItem::Kind::Column) {
                std::string name = it.alias.value_or(it.column);
                s.exprs.push_back({std::move(name), make_column(std::move(it.column))});
            } else if (it.alias) {
                s.exprs.push_back({std::move(*it.alias), std::move(*it.expr)});
            } else if (auto name = literal_output_name(*it.expr)) {
                s.exprs.push_back({std::move(*name), std::move(*it.expr)});
            } else {
                return fail(EngineError::general(
                    "a COALESCE projection requires an output name (use AS <name>)"));
            }
        }
    }
    return {};
}

// Reads at most two keys, each a column or DATETIME(column), with ASC as the default. A separator
// is read only after the first key, so a third key is left for parse's trailing-token check.
EngineResult<void> Parser::parse_order_by(SelectStmt& s) {
    for (int k = 0; k < 2; ++k) {
        OrderKey key;
        if (matches_call("DATETIME")) {
            advance();
            VUV_CHECK(expect("("));
            key.key_column = VUV_TRY(expect_name());
            VUV_CHECK(expect(")"));
            key.as_datetime = true;
        } else {
            key.key_column = VUV_TRY(expect_name());
        }
        if (at_keyword("DESC")) {
            advance();
            key.descending = true;
        } else if (at_keyword("ASC")) {
            advance();
        }
        (k == 0 ? s.order_first : s.order_second) = std::move(key);
        if (k == 0) {
            if (!at_punct()) break;
            advance();
        }
    }
    return {};
}

// Clauses are read in one fixed order: list, FROM table, WHERE, GROUP BY with optional HAVING,
// ORDER BY, then LIMIT with optional OFFSET. A clause out of that order is left unread and parse
// rejects it.
EngineResult<Stmt> Parser::parse_select() {
    VUV_CHECK(expect("SELECT"));
    if (at_keyword("DISTINCT")) {
        return fail(EngineError::general("DISTINCT is not supported in this SQL subset"));
    }
    SelectStmt s;
    VUV_CHECK(parse_select_list(s));
    VUV_CHECK(expect("FROM"));
    if (!current().is_word()) {
        return fail(EngineError::general("expected table name, got '" + peek_value() + "'"));
    }
    s.table = advance().text;
    // A join keyword right after the table name gets its own message instead of the generic
    // trailing-token error.
    if (at_keyword({"JOIN", "LEFT", "RIGHT", "INNER", "OUTER", "CROSS", "FULL", "NATURAL"})) {
        return fail(EngineError::general("JOIN (" + peek_value() +
                                         ") is not supported; only single-table queries are allowed"));
    }
    if (at_keyword("WHERE")) {
        advance();
        s.where_clause = VUV_TRY(parse_expr());
    }
    // GROUP BY takes one column. HAVING accepts only COUNT(*), then one comparison operator, then
    // an integer literal.
    if (at_keyword("GROUP")) {
        advance();
        VUV_CHECK(expect("BY"));
        s.group_by = VUV_TRY(expect_name());
        if (at_keyword("HAVING")) {
            advance();
            VUV_CHECK(expect("COUNT"));
            VUV_CHECK(expect("("));
            VUV_CHECK(expect("*"));
            VUV_CHECK(expect(")"));
            static constexpr std::array<std::string_view, 7> kOps = {"=", "<", ">", "<=",
                                                                    ">=", "!=", "<>"};
            const Token& op = current();
            // The operator must be an Op token whose text is one of kOps, so a word or a parameter
            // here fails.
            bool ok = op.kind == TokenKind::Op &&
                      std::find(kOps.begin(), kOps.end(), std::string_view(op.text)) != kOps.end();
            if (!ok) {
                return fail(EngineError::general(
                    "HAVING COUNT(*) expects a comparison operator, got '" + peek_value() + "'"));
            }
            // "<>" is stored as "!=", so later stages see only one spelling of inequality.
            s.having_op = op.text == "<>" ? std::string("!=") : op.text;
            advance();
            s.having_count = VUV_TRY(expect_integer());
        }
    } else if (at_keyword("HAVING")) {
        return fail(EngineError::general("HAVING without GROUP BY is not supported"));
    }
    if (at_keyword("ORDER")) {
        advance();
        VUV_CHECK(expect("BY"));
        VUV_CHECK(parse_order_by(s));
    }
    // LIMIT takes either a '?' placeholder, which only sets a flag, or an integer literal. OFFSET
    // is recognised only after LIMIT and takes the same two forms.
    if (at_keyword("LIMIT")) {
        advance();
        if (current().kind == TokenKind::Placeholder) {
            advance();
            s.limit_param = true;
        } else {
            s.limit = VUV_TRY(expect_integer());
        }
        if (at_keyword("OFFSET")) {
            advance();
            if (current().kind == TokenKind::Placeholder) {
                advance();
                s.offset_param = true;
            } else {
                s.offset = VUV_TRY(expect_integer());
            }
        }
    }
    return Stmt(std::move(s));
}

// Reads name = value pairs in which each value is a single primary. Anything after that primary
// other than a separator ends the list, and the caller or parse then deals with it.
EngineResult<std::vector<std::pair<std::string, Expr>>> Parser::parse_set_list(bool allow_excluded) {
    std::vector<std::pair<std::string, Expr>> sets;
    while (true) {
        std::string name = VUV_TRY(expect_name());
        VUV_CHECK(expect("="));
        // EXCLUDED.column is accepted only when allow_excluded is set, which the ON CONFLICT DO
        // UPDATE path passes. Everywhere else parse_primary rejects EXCLUDED.
        if (allow_excluded && current().kind == TokenKind::Keyword && at_keyword("EXCLUDED")) {
            advance();
            VUV_CHECK(expect("."));
            std::string column = VUV_TRY(expect_name());
            sets.emplace_back(std::move(name), Expr{expr::Excluded{std::move(column)}});
        } else {
            sets.emplace_back(std::move(name), VUV_TRY(parse_primary()));
        }
        if (!at_punct()) break;
        advance();
    }
    return sets;
}

// Reads an optional OR IGNORE or OR REPLACE flag, a column list, a single VALUES row of primaries,
// and an optional ON CONFLICT (columns) DO NOTHING or DO UPDATE SET clause.
EngineResult<Stmt> Parser::parse_insert() {
    VUV_CHECK(expect("INSERT"));
    InsertStmt s;
    if (at_keyword("OR")) {
        advance();
        if (at_keyword("IGNORE")) {
            s.or_ignore = true;
        } else if (at_keyword("REPLACE")) {
            s.or_replace = true;
        } else {
            return fail(EngineError::general("expected IGNORE or REPLACE after OR, got '" +
                                             peek_value() + "' at position " + std::to_string(pos_)));
        }
        // Consumes IGNORE or REPLACE; the failing branch has already returned.
        advance();
    }
    VUV_CHECK(expect("INTO"));
    s.table = VUV_TRY(expect_name());
    VUV_CHECK(expect("("));
    s.columns = VUV_TRY(parse_name_list());
    VUV_CHECK(expect(")"));
    VUV_CHECK(expect("VALUES"));
    VUV_CHECK(expect("("));
    s.values = VUV_TRY(parse_primary_list());
    VUV_CHECK(expect(")"));
    if (at_keyword("ON")) {
        advance();
        VUV_CHECK(expect("CONFLICT"));
        VUV_CHECK(expect("("));
        s.conflict_columns = VUV_TRY(parse_name_list());
        VUV_CHECK(expect(")"));
        VUV_CHECK(expect("DO"));
        if (at_keyword("NOTHING")) {
            advance();
            s.conflict_action = "nothing";
        } else if (at_keyword("UPDATE")) {
            advance();
            s.conflict_action = "update";
            VUV_CHECK(expect("SET"));
            s.conflict_sets = VUV_TRY(parse_set_list(true));
        } else {
            return fail(EngineError::general("expected NOTHING or UPDATE after DO, got '" +
                                             peek_value() + "'"));
        }
    }
    return Stmt(std::move(s));
}

EngineResult<Stmt> Parser::parse_update() {
    VUV_CHECK(expect("UPDATE"));
    UpdateStmt s;
    s.table = VUV_TRY(expect_name());
    VUV_CHECK(expect("SET"));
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

EngineResult<Expr> Parser::parse_expr() {
    // Left-associative, so "a OR b OR c" builds OR(OR(a, b), c). Each OR is counted before it is
    // consumed.
    Expr left = VUV_TRY(parse_and());
    while (at_keyword("OR")) {
        VUV_CHECK(count_logical_term());
        advance();
        Expr right = VUV_TRY(parse_and());
        left = make_binary("OR", std::move(left), std::move(right));
    }
    return left;
}

// AND binds tighter than OR: "a OR b AND c" builds OR(a, AND(b, c)).
EngineResult<Expr> Parser::parse_and() {
    Expr left = VUV_TRY(parse_not());
    while (at_keyword("AND")) {
        VUV_CHECK(count_logical_term());
        advance();
        Expr right = VUV_TRY(parse_not());
        left = make_binary("AND", std::move(left), std::move(right));
    }
    return left;
}

// NOT covers one comparison, not a chain: "NOT a = 1 AND b" builds AND(NOT(a = 1), b).
EngineResult<Expr> Parser::parse_not() {
    if (at_keyword("NOT")) {
        advance();
        Expr operand = VUV_TRY(parse_comparison());
        return Expr{expr::Unary{"NOT", std::move(operand)}};
    }
    return parse_comparison();
}

// Takes one primary followed by at most one suffix: IS [NOT] NULL, [NOT] IN, [NOT] LIKE, or an Op
// token with a primary on its right. Comparisons do not chain, so in "a = b = c" the second "= c"
// is left unread.
EngineResult<Expr> Parser::parse_comparison() {
    Expr left = VUV_TRY(parse_primary());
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
    // NOT IN becomes a NOT node around the In node, and the lookahead compares the next token's
    // uppercased value.
    if (at_keyword("NOT") && ascii_upper(token_value(peek_at(1))) == "IN") {
        advance();
        advance();
        Expr in = VUV_TRY(parse_in_list(std::move(left)));
        return Expr{expr::Unary{"NOT", std::move(in)}};
    }
    if (at_keyword("LIKE")) {
        advance();
        Expr right = VUV_TRY(parse_primary());
        return make_binary("LIKE", std::move(left), std::move(right));
    }
    // NOT LIKE becomes a binary operator of its own rather than a NOT around LIKE.
    if (at_keyword("NOT") && ascii_upper(token_value(peek_at(1))) == "LIKE") {
        advance();
        advance();
        Expr right = VUV_TRY(parse_primary());
        return make_binary("NOT LIKE", std::move(left), std::move(right));
    }
    if (current().kind == TokenKind::Op) {
        std::string op = advance().text;
        Expr right = VUV_TRY(parse_primary());
        return make_binary(std::move(op), std::move(left), std::move(right));
    }
    return left;
}

// Needs at least one item. The size check comes before each further item is pushed, so exactly
// kMaxInListItems items are accepted and one more fails. A subquery is refused both at the start
// and after any separator.
EngineResult<Expr> Parser::parse_in_list(Expr operand) {
    VUV_CHECK(expect("("));
    if (at_keyword("SELECT")) return fail(EngineError::general(std::string(kSubqueryInError)));
    std::vector<Expr> items;
    items.push_back(VUV_TRY(parse_primary()));
    while (at_punct()) {
        advance();
        if (at_keyword("SELECT")) return fail(EngineError::general(std::string(kSubqueryInError)));
        if (items.size() >= kMaxInListItems) {
            return fail(EngineError::general(
                "IN list exceeds maximum allowed size of " + std::to_string(kMaxInListItems) +
                "; reduce the number of items or use a temporary table"));
        }
        items.push_back(VUV_TRY(parse_primary()));
    }
    VUV_CHECK(expect(")"));
    return Expr{expr::In{std::move(items), std::move(operand), nullptr}};
}

// depth_ is raised before the test, so with a limit of N the level N+1 fails. Each caller lowers
// depth_ again once its closing ')' is read. An error returns without lowering it, and the whole
// parse fails with that error.
EngineResult<void> Parser::enter_nesting() {
    if (++depth_ > kMaxExprDepth) {
        return fail(EngineError::general("expression nesting depth exceeds maximum of " +
                                         std::to_string(kMaxExprDepth) + "; simplify the predicate"));
    }
    return {};
}

// Counts every AND and OR met in the statement, and the operator that takes the count past
// kMaxLogicalTerms fails.
EngineResult<void> Parser::count_logical_term() {
    if (++logical_terms_ > kMaxLogicalTerms) {
        return fail(EngineError::general("expression has more than " + std::to_string(kMaxLogicalTerms) +
                                         " AND/OR operators; use IN (...) or simplify the predicate"));
    }
    return {};
}

EngineResult<Expr> Parser::parse_primary() {
    const Token& t = current();
    // t stays valid after advance(), which only moves pos_ and leaves tokens_ unchanged, so the
    // cases below can read t after consuming it.
    switch (t.kind) {
        case TokenKind::Integer:
            advance();
            return make_literal(int_value(t.integer));
        case TokenKind::Real:
            advance();
            return make_literal(real_value(t.real));
        case TokenKind::String: {
            std::string text = t.text;
            advance();
            // Strips one pair of surrounding single quotes when present: 'abc' becomes abc.
            if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
                text = text.substr(1, text.size() - 2);
            }
            return make_literal(text_value(std::move(text)));
        }
        case TokenKind::Blob: {
            // X'....': the digits lie between the quotes; the lexer let only hex through.
            std::string_view digits = t.text;
            // Drops the leading X' and the closing quote: "X'0aFF'" (7 characters) gives "0aFF".
            // An odd count such as "X'abc'" fails and reports 3.
            digits = digits.substr(2, digits.size() - 3);
            if (digits.size() % 2 != 0) {
                return fail(EngineError::general(
                    "non-hexadecimal number found in fromhex() arg at position " +
                    std::to_string(digits.size())));
            }
            Bytes bytes;
            bytes.reserve(digits.size() / 2);
            // Two digits make each byte, high digit first: "0a" gives 0 * 16 + 10 = 10.
            for (size_t i = 0; i < digits.size(); i += 2) {
                bytes.push_back(static_cast<std::uint8_t>(hex_digit(digits[i]) * 16 +
                                                          hex_digit(digits[i + 1])));
            }
            advance();
            return make_literal(blob_value(std::move(bytes)));
        }
        case TokenKind::Placeholder:
            advance();
            return Expr{expr::Placeholder{}};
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
        // TRUE and FALSE become the Integers 1 and 0.
        if (upper == "TRUE" || upper == "FALSE") {
            advance();
            return make_literal(int_value(upper == "TRUE" ? 1 : 0));
        }
    }
    // A parenthesised expression is returned with no node of its own, so the parentheses only
    // group. Each level counts against the nesting limit.
    if (t.is_punct('(')) {
        VUV_CHECK(enter_nesting());
        advance();
        if (at_keyword("SELECT")) {
            return fail(EngineError::general("subquery is not supported in this SQL subset"));
        }
        Expr inner = VUV_TRY(parse_expr());
        VUV_CHECK(expect(")"));
        --depth_;
        return inner;
    }
    if (matches_call("COALESCE")) {
        // Nested COALESCE calls recurse like parentheses, so they share the depth limit.
        VUV_CHECK(enter_nesting());
        advance();
        VUV_CHECK(expect("("));
        auto args = VUV_TRY(parse_primary_list());
        VUV_CHECK(expect(")"));
        --depth_;
        // Arity is checked after the arguments are parsed, so the error reports how many were
        // given.
        if (args.size() != 2) {
            return fail(EngineError::general("COALESCE expects exactly 2 arguments, got " +
                                             std::to_string(args.size())));
        }
        return Expr{expr::Coalesce{std::move(args)}};
    }
    // DATETIME accepts any number of primary arguments and leaves checking them to whatever
    // evaluates the "datetime" Func.
    if (matches_call("DATETIME")) {
        VUV_CHECK(enter_nesting());
        advance();
        VUV_CHECK(expect("("));
        auto args = VUV_TRY(parse_primary_list());
        VUV_CHECK(expect(")"));
        --depth_;
        return Expr{expr::Func{"datetime", std::move(args)}};
    }
    if (t.kind == TokenKind::Keyword && ascii_upper(t.text) == "EXCLUDED") {
        return fail(EngineError::general("unexpected keyword EXCLUDED in expression context"));
    }
    // A name may carry one qualifier, which is folded into the column name: "t.col" becomes a
    // single column named "t.col".
    if (t.is_word()) {
        std::string name = advance().text;
        if (at_punct_char('.')) {
            advance();
            name += "." + VUV_TRY(expect_name());
        }
        if (at_keyword("OVER")) return fail(EngineError::general(std::string(kWindowError)));
        return make_column(std::move(name));
    }
    return fail(EngineError::general("unexpected token '" + peek_value() + "' in expression"));
}

// Tokenizes the text and runs a new Parser on the tokens; a tokenizer error is returned before any
// parsing.
EngineResult<Stmt> parse(std::string_view text) {
    auto tokens = VUV_TRY(tokenize(text));
    return Parser(std::move(tokens)).parse();
}

// ---- describe --------------------------------------------------------------------------

namespace {

// Puts a blank before each item, which gives the separated layout of the In, Coalesce and Func
// forms.
void describe_list(std::string& out, const std::vector<Expr>& items) {
    for (const auto& e : items) {
        out.push_back(' ');
        out += describe(e);
    }
}

}  // namespace

// Writes an expression in parenthesised prefix form with the operator first. For example "a OR b"
// gives "(OR a b)" and "a IN (?, ?)" gives "(IN a [ ? ? ])".
std::string describe(const Expr& e) {
    struct Visitor {
        std::string operator()(const expr::Literal& x) const { return debug_string(x.value); }
        std::string operator()(const expr::Placeholder&) const { return "?"; }
        std::string operator()(const expr::NamedParam& x) const { return ":" + x.name; }
        std::string operator()(const expr::Column& x) const { return x.name; }
        std::string operator()(const expr::Excluded& x) const { return "excluded." + x.column; }
        std::string operator()(const expr::Binary& x) const {
            return "(" + x.op + " " + describe(*x.left) + " " + describe(*x.right) + ")";
        }
        std::string operator()(const expr::Unary& x) const {
            return "(" + x.op + " " + describe(*x.operand) + ")";
        }
        std::string operator()(const expr::IsNull& x) const {
            return std::string(x.negated ? "(NOTNULL " : "(ISNULL ") + describe(*x.operand) + ")";
        }
        std::string operator()(const expr::In& x) const {
            std::string out = "(IN " + describe(*x.operand) + " [";
            describe_list(out, x.items);
            return out + " ])";
        }
        std::string operator()(const expr::Coalesce& x) const {
            std::string out = "(COALESCE";
            describe_list(out, x.args);
            return out + ")";
        }
        std::string operator()(const expr::Func& x) const {
            std::string out = "(" + x.name;
            describe_list(out, x.args);
            return out + ")";
        }
    };
    return std::visit(Visitor{}, e.node);
}

}  // namespace vuv::engine
