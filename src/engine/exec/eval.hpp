// Expression evaluation: three-valued logic without short-circuit, comparisons with the
// engine's text/number coercions, LIKE over bytes, COALESCE and DATETIME. Evaluation never
// fails: unknown columns read as Null and unknown functions or operators give Null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/sql/ast.hpp"
#include "engine/types/compare_bytes.hpp"
#include "engine/types/row.hpp"
#include "engine/types/value.hpp"

namespace vuv::engine {

enum class Truth : std::uint8_t { False, True, Unknown };

using EvalResult = std::variant<Value, Truth>;

// A truth used as a value: 1, 0 or Null.
Value to_value(const EvalResult& r);
// Null is unknown; numbers are true when non-zero; texts and blobs when non-empty.
Truth truth_of(const EvalResult& r);

EvalResult eval_expr(const Expr& e, const Row& row);
Truth eval_predicate(const Expr& e, const Row& row);

// The comparison operators: "=", "==", "!=", "<>", "<", ">", "<=", ">="; any other text
// gives Unknown, as does a Null operand.
Truth sql_compare(BinaryOp op, const Value& a, const Value& b);
// Three-way comparison with the same coercions (no Null handling): -1, 0, 1.
int sql_order(const Value& a, const Value& b);

Truth like_match(const Value& subject, const Value& pattern);

// A WHERE that is one comparison of a column with a literal ("ts >= ?" once bound). A scan
// tests it on the column's stored value alone: holds() says what eval_predicate says of a
// row holding that value, and holds_text() the same for a stored text read where it lies.
// The literal is the expression's own, so the expression must outlive this.
struct ColumnComparison {
    std::string_view column;
    BinaryOp op;
    const Value* literal;
    Value literal_text;   // a numeric literal as text, which a text value compares with
    bool column_first;    // column op literal, else literal op column
    std::uint8_t accept;  // bit order + 1 set for each order (-1, 0, 1) the operator takes

    bool text_literal() const { return literal->is_text(); }
    // Requires a text literal.
    bool holds_text(std::string_view text) const {
        const std::string_view lit = literal->as_text();
        const int order = column_first ? compare_bytes(text, lit) : compare_bytes(lit, text);
        return ((accept >> (order + 1)) & 1) != 0;
    }
    bool holds(const Value& value) const;
};
std::optional<ColumnComparison> column_comparison(const Expr& where);

// An Integer in decimal, a Real as render_float_text, anything else empty.
std::string numeric_text(const Value& v);

}  // namespace vuv::engine
