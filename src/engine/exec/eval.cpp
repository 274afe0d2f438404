/*
 * Evaluates an expression tree against one row, giving either a Value or a three-valued Truth, and
 * converts between the two with to_value and truth_of. eval_expr dispatches on the node kind: AND
 * and OR chains are folded iteratively by eval_logical_chain, and other binary operators go
 * through eval_binary. eval_binary reads column and literal operands in place when it can and
 * otherwise evaluates both sides, then hands the pair to like_match or sql_compare. sql_compare
 * coerces a text operand that reads as a number of the other side's kind before ordering the pair
 * with sql_order. column_comparison pre-extracts a single column-versus-literal comparison so that
 * a scan can test a stored value alone, under the same text rule eval_binary applies.
 */
#include "engine/exec/eval.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/types/compare_bytes.hpp"
#include "engine/types/datetime.hpp"
#include "engine/types/numeric.hpp"
#include "engine/types/utf8.hpp"

namespace vuv::engine {

namespace {

// Unknown stays Unknown under NOT, as three-valued logic requires.
Truth negate(Truth t) {
    switch (t) {
        case Truth::True: return Truth::False;
        case Truth::False: return Truth::True;
        default: return Truth::Unknown;
    }
}

Truth from_bool(bool b) { return b ? Truth::True : Truth::False; }

// Cross-kind order is by rank alone: Null (and anything unlisted) lowest, then numbers, then
// texts, then blobs. Integer and Real share a rank, so they are compared by value.
int rank_for_compare(const Value& v) {
    switch (kind_of(v)) {
        case ValueKind::Integer:
        case ValueKind::Real: return 1;
        case ValueKind::Text: return 2;
        case ValueKind::Blob: return 3;
        default: return 0;
    }
}

bool is_numeric_literal(const Expr& e) {
    const auto* lit = e.as<expr::Literal>();
    if (!lit) return false;
    auto k = kind_of(lit->value);
    return k == ValueKind::Integer || k == ValueKind::Real;
}

// A text column against a numeric literal (either side) compares as texts.
bool needs_numeric_text(const expr::Binary& b, const Value& lv, const Value& rv) {
    // Mirrors the test eval_binary applies after evaluating both sides, so that such a pair is
    // sent to the path that rewrites the literal as text.
    if (b.left->as<expr::Column>() && kind_of(lv) == ValueKind::Text && is_numeric_literal(*b.right)) return true;
    return b.right->as<expr::Column>() && kind_of(rv) == ValueKind::Text && is_numeric_literal(*b.left);
}

// The value of a column or literal operand without copying it; null for other operands.
const Value* operand_in_place(const Expr& e, const Row& row) {
    // A static Null gives a missing column an address that stays valid for as long as the caller
    // holds the pointer.
    static const Value NULL_VALUE = null_value();
    // The pointer aims into the literal node or the row, so it is valid only while both are alive
    // and unchanged.
    if (const auto* lit = e.as<expr::Literal>()) return &lit->value;
    if (const auto* col = e.as<expr::Column>()) {
        const Value* v = row.get(col->name);
        return v ? v : &NULL_VALUE;
    }
    // A null pointer tells eval_binary that this operand must be evaluated normally.
    return nullptr;
}

// A Value result is moved out rather than copied; a Truth becomes 1, 0 or Null.
Value take_value(EvalResult&& r) {
    if (auto* v = std::get_if<Value>(&r)) return std::move(*v);
    return to_value(r);
}

// Kleene logic: Unknown OR True is True, Unknown AND False is False, and Unknown combined with the
// neutral value stays Unknown.
Truth combine(bool is_or, Truth l, Truth r) {
    if (is_or) {
        if (l == Truth::True || r == Truth::True) return Truth::True;
        if (l == Truth::Unknown || r == Truth::Unknown) return Truth::Unknown;
        return Truth::False;
    }
    if (l == Truth::False || r == Truth::False) return Truth::False;
    if (l == Truth::Unknown || r == Truth::Unknown) return Truth::Unknown;
    return Truth::True;
}

// A chain a OR b OR c is a left-deep tree; it is evaluated along its left spine without
// recursion so that long chains cost no stack. Operands still run left to right and all
// of them run (no short-circuit); Kleene OR and AND are associative, so folding in that
// order gives the nested result.
Truth eval_logical_chain(const expr::Binary& top, bool is_or, const Row& row) {
    const BinaryOp chain_op = is_or ? BinaryOp::Or : BinaryOp::And;
    // The walk descends only while the left child carries the same operator. A different operator,
    // such as an AND inside an OR chain, becomes a leaf that eval_expr evaluates by recursion.
    auto next_down = [chain_op](const expr::Binary* node) -> const expr::Binary* {
        const auto* left = node->left->as<expr::Binary>();
        return left && left->op == chain_op ? left : nullptr;
    };
    // Short chains, the common case, stay on the stack; long ones use the heap.
    constexpr size_t kInline = 16;
    std::array<const expr::Binary*, kInline> inline_spine;
    std::vector<const expr::Binary*> heap_spine;
    size_t n = 0;
    for (const expr::Binary* node = &top; node; node = next_down(node)) {
        if (n < kInline) {
            inline_spine[n] = node;
        } else {
            // When the seventeenth node arrives, the sixteen inline ones are copied first, so
            // heap_spine holds the whole spine in order.
            if (heap_spine.empty()) heap_spine.assign(inline_spine.begin(), inline_spine.end());
            heap_spine.push_back(node);
        }
        ++n;
    }
    // spine[0] is the top node and spine[n - 1] is the deepest one.
    const expr::Binary* const* spine = n <= kInline ? inline_spine.data() : heap_spine.data();
    // The leftmost operand is the deepest node's left child; the right children then follow from
    // deepest to top. For a OR b OR c the spine is [(...) OR c, a OR b], so acc starts as a, then
    // folds b at k = 1 and c at k = 0.
    Truth acc = truth_of(eval_expr(*spine[n - 1]->left, row));
    for (size_t k = n; k-- > 0;) acc = combine(is_or, acc, truth_of(eval_expr(*spine[k]->right, row)));
    return acc;
}

EvalResult eval_binary(const expr::Binary& b, const Row& row) {
    const BinaryOp op = b.op;
    if (op == BinaryOp::Or) return eval_logical_chain(b, true, row);
    if (op == BinaryOp::And) return eval_logical_chain(b, false, row);
    // A column or a literal is read where it lies: a scan's WHERE then copies no text per row.
    const Value* lref = operand_in_place(*b.left, row);
    // The right operand is looked up only when the left one can be read in place.
    const Value* rref = lref ? operand_in_place(*b.right, row) : nullptr;
    // This path copies no values. A text column against a numeric literal is excluded because it
    // needs the literal rewritten as text first.
    if (lref && rref && !needs_numeric_text(b, *lref, *rref)) {
        if (op == BinaryOp::Like) return like_match(*lref, *rref);
        if (op == BinaryOp::NotLike) return negate(like_match(*lref, *rref));
        return sql_compare(op, *lref, *rref);
    }
    // Both sides always run, left first.
    EvalResult left = eval_expr(*b.left, row);
    EvalResult right = eval_expr(*b.right, row);
    Value lv = take_value(std::move(left));
    Value rv = take_value(std::move(right));
    if (op == BinaryOp::Like) return like_match(lv, rv);
    if (op == BinaryOp::NotLike) return negate(like_match(lv, rv));
    // A text column against a numeric literal compares as texts, so a stored '007' does
    // not equal 7 while a stored '5.0' equals 5.0.
    if (b.left->as<expr::Column>() && kind_of(lv) == ValueKind::Text && is_numeric_literal(*b.right)) {
        rv = text_value(numeric_text(rv));
    } else if (b.right->as<expr::Column>() && kind_of(rv) == ValueKind::Text && is_numeric_literal(*b.left)) {
        lv = text_value(numeric_text(lv));
    }
    // Comparison operators are symbols, so upper-casing them would change nothing.
    return sql_compare(op, lv, rv);
}

EvalResult eval_in(const expr::In& in, const Row& row) {
    // A Null operand gives Unknown whatever the list holds.
    Value operand = take_value(eval_expr(*in.operand, row));
    if (is_null(operand)) return Truth::Unknown;
    // When a lookup set is present and the operand is text, the answer comes from the set alone:
    // the items are not evaluated, and a Null item cannot make the result Unknown.
    if (in.lookup && kind_of(operand) == ValueKind::Text) {
        return from_bool(in.lookup->find(text_of(operand)) != in.lookup->end());
    }
    // A Null item turns a non-match into Unknown, while a match still gives True. For example, 3
    // IN (1, NULL) is Unknown and 1 IN (1, NULL) is True.
    bool saw_null = false;
    for (const auto& item : in.items) {
        Value v = take_value(eval_expr(item, row));
        if (is_null(v)) {
            saw_null = true;
            continue;
        }
        if (sql_compare(BinaryOp::Equal, operand, v) == Truth::True) return Truth::True;
    }
    return saw_null ? Truth::Unknown : Truth::False;
}

EvalResult eval_datetime(const expr::Func& f, const Row& row) {
    // DATETIME() with no arguments gives Null.
    if (f.args.empty()) return null_value();
    Value first = to_value(eval_expr(f.args[0], row));
    if (f.args.size() == 1) return datetime_scalar(first);
    std::vector<std::string> modifiers;
    for (size_t i = 1; i < f.args.size(); ++i) {
        EvalResult r = eval_expr(f.args[i], row);
        const Value* v = std::get_if<Value>(&r);
        // A modifier that is not text, or that evaluates to a Truth, becomes an empty string, so
        // the modifiers keep their positions.
        modifiers.push_back(v && kind_of(*v) == ValueKind::Text ? std::string(text_of(*v)) : std::string());
    }
    return datetime_with_modifiers(first, modifiers);
}

// The subject of LIKE as text.
std::string like_subject(const Value& v) {
    switch (kind_of(v)) {
        case ValueKind::Text: return std::string(text_of(v));
        case ValueKind::Blob: {
            auto b = blob_of(v);
            return utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        }
        case ValueKind::Integer: return std::to_string(int_of(v));
        case ValueKind::Real: return render_float_text(real_of(v));
        default: return std::string();
    }
}

// Only ASCII A to Z are folded; bytes of multi-byte characters pass through unchanged.
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

}  // namespace

Value to_value(const EvalResult& r) {
    if (const auto* v = std::get_if<Value>(&r)) return *v;
    switch (std::get<Truth>(r)) {
        case Truth::True: return int_value(1);
        case Truth::False: return int_value(0);
        default: return null_value();
    }
}

Truth truth_of(const EvalResult& r) {
    if (const auto* t = std::get_if<Truth>(&r)) return *t;
    const Value& v = std::get<Value>(r);
    switch (kind_of(v)) {
        case ValueKind::Null: return Truth::Unknown;
        case ValueKind::Integer: return from_bool(int_of(v) != 0);
        case ValueKind::Real: return from_bool(real_of(v) != 0.0);
        case ValueKind::Text: return from_bool(!text_of(v).empty());
        case ValueKind::Blob: return from_bool(!blob_of(v).empty());
    }
    return Truth::Unknown;
}

EvalResult eval_expr(const Expr& e, const Row& row) {
    struct Visitor {
        const Row& row;
        EvalResult operator()(const expr::Literal& x) const { return x.value; }
        EvalResult operator()(const expr::Column& x) const { return row.get_or_null(x.name); }
        // Placeholders, named parameters and Excluded evaluate to Null here.
        EvalResult operator()(const expr::Placeholder&) const { return null_value(); }
        EvalResult operator()(const expr::NamedParam&) const { return null_value(); }
        EvalResult operator()(const expr::Excluded&) const { return null_value(); }
        EvalResult operator()(const expr::Binary& x) const { return eval_binary(x, row); }
        EvalResult operator()(const expr::Unary& x) const {
            EvalResult operand = eval_expr(*x.operand, row);
            switch (x.op) {
                // NOT Unknown stays Unknown; any other unary operator gives Null.
                case UnaryOp::Not: return negate(truth_of(operand));
            }
            return null_value();
        }
        EvalResult operator()(const expr::IsNull& x) const {
            EvalResult r = eval_expr(*x.operand, row);
            // A Truth of Unknown converts to Null, so it counts as null here.
            bool null = is_null(to_value(r));
            return from_bool(x.negated ? !null : null);
        }
        EvalResult operator()(const expr::In& x) const { return eval_in(x, row); }
        EvalResult operator()(const expr::Coalesce& x) const {
            for (const auto& arg : x.args) {
                // A Truth argument becomes 1 or 0 and therefore ends the search.
                Value v = to_value(eval_expr(arg, row));
                if (!is_null(v)) return v;
            }
            return null_value();
        }
        EvalResult operator()(const expr::Func& x) const {
            switch (x.fn) {
                case ScalarFn::Datetime: return eval_datetime(x, row);
            }
            return null_value();
        }
    };
    return std::visit(Visitor{row}, e.node);
}

Truth eval_predicate(const Expr& e, const Row& row) { return truth_of(eval_expr(e, row)); }

// The order does no text coercion: ranks are compared first, so every number sorts before every
// text.
int sql_order(const Value& a, const Value& b) {
    int ra = rank_for_compare(a), rb = rank_for_compare(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (kind_of(a)) {
        case ValueKind::Integer:
            if (kind_of(b) == ValueKind::Integer) {
                return int_of(a) < int_of(b) ? -1 : (int_of(a) > int_of(b) ? 1 : 0);
            }
            // compare_int_float compares an Integer with a Real without rounding the integer to a
            // double.
            return compare_int_float(int_of(a), real_of(b));
        case ValueKind::Real:
            if (kind_of(b) == ValueKind::Real) return compare_float(real_of(a), real_of(b));
            // Real against Integer reuses compare_int_float with the operands swapped, so the sign
            // is flipped.
            return -compare_int_float(int_of(b), real_of(a));
        case ValueKind::Text: return compare_bytes(text_of(a), text_of(b));
        case ValueKind::Blob: return compare_bytes(blob_of(a), blob_of(b));
        default: return 0;
    }
}

Truth sql_compare(BinaryOp op, const Value& a_in, const Value& b_in) {
    if (is_null(a_in) || is_null(b_in)) return Truth::Unknown;
    // Coerce a text that reads as a number of the other side's kind.
    const Value* a = &a_in;
    const Value* b = &b_in;
    Value coerced;
    // The slot is replaced only when the whole text parses as the other side's kind. For example,
    // 5 = '5' compares Integer 5 with Integer 5. A text that fails to parse stays text and, by
    // rank, orders above any number.
    auto coerce = [&](const Value& num, const Value& text, const Value*& slot) {
        if (kind_of(num) == ValueKind::Integer && kind_of(text) == ValueKind::Text) {
            if (auto i = parse_i64_strict(text_of(text))) {
                coerced = int_value(*i);
                slot = &coerced;
            }
        } else if (kind_of(num) == ValueKind::Real && kind_of(text) == ValueKind::Text) {
            if (auto r = parse_f64_text(text_of(text))) {
                coerced = real_value(*r);
                slot = &coerced;
            }
        }
    };
    coerce(*a, *b, b);
    // The second direction is tried only if the first changed nothing, so coerced holds at most
    // one value.
    if (b == &b_in) coerce(*b, *a, a);
    // A NaN equals nothing, itself included, and is neither less nor greater than
    // anything: only "!=" holds for it.
    if ((kind_of(*a) == ValueKind::Real && std::isnan(real_of(*a))) ||
        (kind_of(*b) == ValueKind::Real && std::isnan(real_of(*b)))) {
        return from_bool(op == BinaryOp::NotEqual || op == BinaryOp::NotEqualAngle);
    }
    // An operator that is not a comparison, for example an arithmetic one, gives Unknown.
    if (!is_comparison(op)) return Truth::Unknown;
    return from_bool(comparison_holds(op, sql_order(*a, *b)));
}

Truth like_match(const Value& subject_value, const Value& pattern_value) {
    if (is_null(subject_value) || is_null(pattern_value)) return Truth::Unknown;
    // A pattern that is not text gives False, not Unknown.
    if (kind_of(pattern_value) != ValueKind::Text) return Truth::False;
    std::string subject_text = like_subject(subject_value);
    std::string_view s = subject_text;
    std::string_view p = text_of(pattern_value);
    // Both texts are walked a character (code point) at a time: '_' takes one character,
    // '%' any run of them, other pattern characters match themselves with ASCII letters
    // folded. One backtrack point at the latest '%': on a mismatch, let that '%' absorb one
    // more subject character and retry. Linear in practice, quadratic at worst, never
    // exponential.
    auto char_len = [](std::string_view t, size_t at) -> size_t { return decode_utf8_char(t, at).length; };
    // A single-byte character is compared with ASCII folding; a multi-byte character must match
    // byte for byte.
    auto same_char = [&](size_t pat, size_t sub, size_t len) {
        if (len == 1) return fold(static_cast<unsigned char>(p[pat])) == fold(static_cast<unsigned char>(s[sub]));
        return s.compare(sub, len, p, pat, len) == 0;
    };
    size_t si = 0, pi = 0;
    size_t star = std::string_view::npos, mark = 0;
    while (si < s.size()) {
        const size_t slen = char_len(s, si);
        // star records the pattern index of the '%', and mark records the subject position from
        // which that '%' absorbs characters.
        if (pi < p.size() && p[pi] == '%') {
            star = pi++;
            mark = si;
        } else if (pi < p.size() && p[pi] == '_') {
            ++pi;
            si += slen;
        } else if (pi < p.size() && char_len(p, pi) == slen && same_char(pi, si, slen)) {
            pi += slen;
            si += slen;
        } else if (star != std::string_view::npos) {
            // Trace for "aab" against "%ab": 'a' matches, 'b' fails against the second 'a', so the
            // '%' absorbs one 'a' and the retry matches "ab".
            pi = star + 1;
            mark += char_len(s, mark);
            si = mark;
        } else {
            return Truth::False;
        }
    }
    while (pi < p.size() && p[pi] == '%') ++pi;
    return from_bool(pi == p.size());
}

std::optional<ColumnComparison> column_comparison(const Expr& where) {
    const auto* b = where.as<expr::Binary>();
    // LIKE folds case and walks characters; OR and AND are no comparison of two operands.
    if (!b || !is_comparison(b->op)) return std::nullopt;
    const auto* left_col = b->left->as<expr::Column>();
    const auto* right_col = b->right->as<expr::Column>();
    const auto* left_lit = b->left->as<expr::Literal>();
    const auto* right_lit = b->right->as<expr::Literal>();
    // Bit 0 stands for order -1, bit 1 for 0 and bit 2 for 1. An operator that holds on less and
    // on equal sets bits 0 and 1, so accept is 3.
    std::uint8_t accept = 0;
    for (int order = -1; order <= 1; ++order) {
        if (comparison_holds(b->op, order)) accept |= static_cast<std::uint8_t>(1U << (order + 1));
    }
    std::optional<ColumnComparison> out;
    if (left_col && right_lit) out = ColumnComparison{left_col->name, b->op, &right_lit->value, {}, true, accept};
    if (left_lit && right_col) out = ColumnComparison{right_col->name, b->op, &left_lit->value, {}, false, accept};
    // literal_text is filled only for a numeric literal; otherwise it keeps its default value,
    // which holds() takes to mean no text form.
    if (out && is_numeric_literal(out->column_first ? *b->right : *b->left)) {
        out->literal_text = text_value(numeric_text(*out->literal));
    }
    return out;
}

bool ColumnComparison::holds(const Value& value) const {
    // eval_binary's rule: a text column against a numeric literal compares as texts.
    const Value& other = kind_of(value) == ValueKind::Text && !literal_text.is_null() ? literal_text : *literal;
    // A value that is not text, or a literal that is not numeric, goes through sql_compare with
    // its usual coercions, and only True counts as holding.
    return (column_first ? sql_compare(op, value, other) : sql_compare(op, other, value)) == Truth::True;
}

std::string numeric_text(const Value& v) {
    switch (kind_of(v)) {
        case ValueKind::Integer: return std::to_string(int_of(v));
        case ValueKind::Real: return render_float_text(real_of(v));
        default: return std::string();
    }
}

}  // namespace vuv::engine
