// The SELECT statement: select-list shapes and their classification, FROM, WHERE,
// GROUP BY/HAVING, ORDER BY and LIMIT/OFFSET.
#include <algorithm>
#include <array>
#include <utility>

#include "engine/types/numeric.hpp"
#include "engine/sql/parser.hpp"

namespace vuv::engine {

namespace {

// One select-list entry before the list is classified.
struct SelectItem {
    // Says which other field holds meaning: column for Column, expr for Expression, and neither
    // for CountStar. An alias may go with any kind.
    enum class Kind { Column, CountStar, Expression } kind;
    std::string column;
    std::optional<Expr> expr;
    std::optional<std::string> alias;
};

// Gives the output name of an unaliased literal item, which is its rendered value, so integer 7
// yields "7". Anything other than a literal yields nullopt, and the caller then requires an AS
// alias.
std::optional<std::string> literal_output_name(const Expr& e) {
    const auto* lit = e.as<expr::Literal>();
    if (!lit) return std::nullopt;
    switch (kind_of(lit->value)) {
        case ValueKind::Integer: return std::to_string(int_of(lit->value));
        case ValueKind::Real: return shortest_plain_decimal(real_of(lit->value));
        case ValueKind::Text: return std::string(text_of(lit->value));
        // Null and Blob literals are both named "NULL".
        case ValueKind::Null:
        case ValueKind::Blob: return std::string("NULL");
    }
    return std::nullopt;
}

}  // namespace

// Tries the single-shape forms first: "*", a lone COUNT(*), and SUM/MIN/MAX(col). Each returns at
// once and fills only its own fields of s. Otherwise the general list is parsed into SelectItems
// and sorted into exactly one of group_items, columns or exprs.
EngineResult<void> Parser::parse_select_list(SelectStmt& s) {
    if (at_punct_char('*')) {
        advance();
        s.columns = {"*"};
        return {};
    }
    // A lone COUNT(*) with an optional alias and no comma after it.
    if (word_at(pos_, "COUNT") && peek_at(1).is_punct('(') && peek_at(2).is_punct('*') && peek_at(3).is_punct(')')) {
        // after indexes the token just past an optional alias. For "COUNT(*) AS n", pos_+4 is AS,
        // so after skips both AS and n. For "COUNT(*) n" it skips one word, unless that word is
        // FROM, which starts the next clause.
        size_t after = pos_ + 4;
        if (word_at(after, "AS")) {
            after += 2;
        } else if (peek_at(4).is_word() && !word_at(after, "FROM")) {
            after += 1;
        }
        // An index past the end falls back to the trailing Eof token.
        const Token& t = after < tokens_.size() ? tokens_[after] : tokens_.back();
        // A comma means COUNT(*) is one item of a longer list, so parsing falls through to the
        // grouped path below.
        if (!t.is_punct(',')) {
            // Consumes COUNT ( * ), and parse_alias then takes the alias, if there is one.
            for (int k = 0; k < 4; ++k) advance();
            s.aggregate = AggregateFn::Count;
            s.aggregate_alias = VUV_TRY(parse_alias());
            return {};
        }
    }
    constexpr std::pair<std::string_view, AggregateFn> kCalls[] = {
        {"SUM", AggregateFn::Sum}, {"MIN", AggregateFn::Min}, {"MAX", AggregateFn::Max}};
    // Each of these aggregates takes exactly one column name and skips both alias parsing and the
    // list loop. Whatever follows the closing parenthesis is left for parse_select, whose
    // expect("FROM") rejects a comma.
    for (const auto& [call, fn] : kCalls) {
        if (matches_call(call)) {
            advance();
            VUV_CHECK(expect("("));
            s.aggregate_column = VUV_TRY(expect_name());
            VUV_CHECK(expect(")"));
            s.aggregate = fn;
            return {};
        }
    }

    std::vector<SelectItem> items;
    while (true) {
        SelectItem item;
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
            // Both arguments are parsed before the count is checked, so the message can report how
            // many were received.
            if (args.size() != 2) {
                return fail(
                    EngineError::general("COALESCE expects exactly 2 arguments, got " + std::to_string(args.size())));
            }
            item.kind = SelectItem::Kind::Expression;
            item.expr = Expr{expr::Coalesce{std::move(args)}};
        } else if (auto k = current().kind; k == TokenKind::Integer || k == TokenKind::Real || k == TokenKind::String ||
                                            k == TokenKind::Blob || k == TokenKind::Placeholder ||
                                            k == TokenKind::NamedParam ||
                                            (k == TokenKind::Keyword && at_keyword({"NULL", "TRUE", "FALSE"}))) {
            // A literal, a parameter or a NULL/TRUE/FALSE keyword becomes an expression item
            // through parse_primary.
            item.kind = SelectItem::Kind::Expression;
            item.expr = VUV_TRY(parse_primary());
        } else {
            std::string name = VUV_TRY(expect_name());
            // Any other NAME( is skipped through its matching parenthesis only to see whether OVER
            // follows, so a window function gets its own message. Both branches fail.
            if (at_punct_char('(')) {
                // Starts at zero because the first token advanced is the opening parenthesis
                // itself, which raises it to 1.
                int nesting = 0;
                while (!at_eof()) {
                    const Token& t = advance();
                    if (t.is_punct('(')) ++nesting;
                    else if (t.is_punct(')') && --nesting == 0) break;
                }
                if (at_keyword("OVER")) return fail(EngineError::general(std::string(kWindowError)));
                return fail(
                    EngineError::general("function calls are not supported in the SELECT list; use COUNT(*) or "
                                         "SUM(col) for aggregates, or COALESCE(col, lit)"));
            }
            item.kind = SelectItem::Kind::Column;
            item.column = std::move(name);
        }
        item.alias = VUV_TRY(parse_alias());
        items.push_back(std::move(item));
        if (!at_punct()) break;
        advance();
    }

    // One COUNT(*) anywhere makes the list grouped. Otherwise, bare columns with no aliases form a
    // plain column list, and any other mix becomes named expressions.
    bool any_count = false, all_plain = true;
    for (const auto& it : items) {
        any_count = any_count || it.kind == SelectItem::Kind::CountStar;
        all_plain = all_plain && it.kind == SelectItem::Kind::Column && !it.alias;
    }
    if (any_count) {
        for (auto& it : items) {
            if (it.kind == SelectItem::Kind::CountStar) {
                // An unaliased COUNT(*) is named "COUNT(*)", and a count item carries an empty
                // source column.
                s.group_items.push_back({GroupItemKind::Count, it.alias.value_or("COUNT(*)"), ""});
            } else if (it.kind == SelectItem::Kind::Column) {
                // A grouped column keeps its source name apart from its output name, which is the
                // alias if one was given.
                s.group_items.push_back({GroupItemKind::Column, it.alias.value_or(it.column), it.column});
            } else {
                return fail(EngineError::general(
                    "a grouped COUNT(*) select list supports only plain columns beside the aggregate"));
            }
        }
    } else if (all_plain) {
        for (auto& it : items) s.columns.push_back(std::move(it.column));
    } else {
        for (auto& it : items) {
            if (it.kind == SelectItem::Kind::Column) {
                std::string name = it.alias.value_or(it.column);
                // In an expression list, a plain column becomes a column reference named by its
                // alias or, failing that, by itself.
                s.exprs.push_back({std::move(name), make_column(std::move(it.column))});
            } else if (it.alias) {
                s.exprs.push_back({std::move(*it.alias), std::move(*it.expr)});
            } else if (auto name = literal_output_name(*it.expr)) {
                s.exprs.push_back({std::move(*name), std::move(*it.expr)});
            } else {
                return fail(EngineError::general("a COALESCE projection requires an output name (use AS <name>)"));
            }
        }
    }
    return {};
}

// Accepts at most two keys, each a column or DATETIME(column) with an optional ASC or DESC;
// ascending applies when neither is given. The keys fill order_first and then order_second. A
// comma after the second key is left unconsumed.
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
        // Only a comma after the first key leads to a second key; the loop always ends after the
        // second.
        if (k == 0) {
            if (!at_punct()) break;
            advance();
        }
    }
    return {};
}

// Tries the clauses in a fixed order: WHERE, then GROUP BY/HAVING, then ORDER BY, then
// LIMIT/OFFSET. A clause written out of that order is left unconsumed here.
EngineResult<Stmt> Parser::parse_select() {
    VUV_CHECK(expect("SELECT"));
    if (at_keyword("DISTINCT")) {
        return fail(EngineError::general("DISTINCT is not supported in this SQL subset"));
    }
    SelectStmt s;
    VUV_CHECK(parse_select_list(s));
    VUV_CHECK(expect("FROM"));
    // The table name is any word token, taken verbatim from its text.
    if (!current().is_word()) {
        return fail(EngineError::general("expected table name, got '" + peek_value() + "'"));
    }
    s.table = advance().text;
    // A join keyword right after the table name gets a message that names it, rather than a
    // generic parse error.
    if (at_keyword({"JOIN", "LEFT", "RIGHT", "INNER", "OUTER", "CROSS", "FULL", "NATURAL"})) {
        return fail(EngineError::general("JOIN (" + peek_value() +
                                         ") is not supported; only single-table queries are allowed"));
    }
    if (at_keyword("WHERE")) {
        advance();
        s.where_clause = VUV_TRY(parse_expr());
    }
    if (at_keyword("GROUP")) {
        advance();
        VUV_CHECK(expect("BY"));
        s.group_by = VUV_TRY(expect_name());
        if (at_keyword("HAVING")) {
            advance();
            // HAVING accepts only the form COUNT(*) op integer.
            VUV_CHECK(expect("COUNT"));
            VUV_CHECK(expect("("));
            VUV_CHECK(expect("*"));
            VUV_CHECK(expect(")"));
            const Token& op = current();
            std::optional<BinaryOp> having = op.kind == TokenKind::Op ? comparison_op(op.text) : std::nullopt;
            if (!having) {
                return fail(
                    EngineError::general("HAVING COUNT(*) expects a comparison operator, got '" + peek_value() + "'"));
            }
            // Folds <> into the single not-equal operator, so later stages see only one form.
            s.having_op = *having == BinaryOp::NotEqualAngle ? BinaryOp::NotEqual : *having;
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
    if (at_keyword("LIMIT")) {
        advance();
        VUV_CHECK(parse_count(s.limit, s.limit_param));
        // OFFSET is recognized only directly after a LIMIT count.
        if (at_keyword("OFFSET")) {
            advance();
            VUV_CHECK(parse_count(s.offset, s.offset_param));
        }
    }
    return Stmt(std::move(s));
}

// A placeholder leaves value empty and sets is_param. An integer literal sets value and leaves
// is_param as it was.
EngineResult<void> Parser::parse_count(std::optional<std::int64_t>& value, bool& is_param) {
    if (current().kind == TokenKind::Placeholder) {
        advance();
        is_param = true;
    } else {
        value = VUV_TRY(expect_integer());
    }
    return {};
}

}  // namespace vuv::engine
