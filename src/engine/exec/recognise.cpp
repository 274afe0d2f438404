/*
 * Recognises WHERE shapes that let a scan avoid evaluating every row. These are equality or IN on
 * the "id" column with text literals; equality, IN, OR and AND over indexed columns, turned into
 * lists of (column, value) probes; and text lower bounds on a given column. equal_candidates lists
 * every stored value that sql_compare could find equal to a literal, across Integer, Real and Text
 * spellings, so that probing each one finds every match. A probe list is built by
 * collect_indexed_in, which recurses through OR and AND chains flattened by chain_operands. The
 * file also holds a full-scan fallback for an id lookup and a stack-based collector of the column
 * names an expression reads.
 */
#include "engine/exec/recognise.hpp"

#include <cmath>

#include "engine/exec/eval.hpp"
#include "engine/types/numeric.hpp"
#include "engine/schema/rowcodec.hpp"
#include "store/store.hpp"

namespace vuv::engine {

namespace {

constexpr std::string_view ID_COLUMN = "id";

// The operands of a left-deep chain a op b op c, left to right. Long AND/OR chains are
// walked along their spine so that a thousand terms cost no stack.
std::vector<const Expr*> chain_operands(const Expr& e, BinaryOp op) {
    // The right operands are collected top down and then reversed.
    std::vector<const Expr*> rights;
    const Expr* node = &e;
    while (const auto* b = node->as<expr::Binary>()) {
        if (b->op != op) break;
        rights.push_back(&*b->right);
        node = &*b->left;
    }
    std::vector<const Expr*> out;
    out.reserve(rights.size() + 1);
    // node is now the leftmost operand, the first node without the chain's operator. For (a AND b)
    // AND c, rights is [c, b] and out is [a, b, c].
    out.push_back(node);
    for (size_t i = rights.size(); i-- > 0;) out.push_back(rights[i]);
    return out;
}

// A Column on one side and a Literal on the other, in either order.
std::optional<std::pair<const std::string*, const Value*>> column_literal(const expr::Binary& b) {
    // Both returned pointers aim into the expression, which must outlive them.
    if (const auto* c = b.left->as<expr::Column>()) {
        if (const auto* l = b.right->as<expr::Literal>()) return std::pair{&c->name, &l->value};
    }
    if (const auto* c = b.right->as<expr::Column>()) {
        if (const auto* l = b.left->as<expr::Literal>()) return std::pair{&c->name, &l->value};
    }
    return std::nullopt;
}

void push_real(std::vector<Value>& out, double r) {
    out.push_back(real_value(r));
    // 0.0 and -0.0 compare equal but are posted under different tags.
    if (r == 0.0) out.push_back(real_value(-r));
}

// Every stored value that `column = literal` (in_list false) or `column IN (literal)`
// (in_list true) can find equal, or nullopt when they cannot be listed. Stored NaNs, which
// compare equal to every number, are the one match left out.
std::optional<std::vector<Value>> equal_candidates(const Value& lit, bool in_list, bool numeric_affinity) {
    std::vector<Value> out;
    switch (kind_of(lit)) {
        // An empty list, not nullopt: no stored value can match.
        case ValueKind::Null: return out;  // = NULL is never true
        case ValueKind::Integer: {
            // In an IN list a stored text is read as a number in any spelling ('05', '+5');
            // only a numeric column, whose texts never read as numbers, can be probed.
            if (in_list && !numeric_affinity) return std::nullopt;
            std::int64_t i = int_of(lit);
            out.push_back(lit);
            double d = static_cast<double>(i);
            // A Real twin is added only when the conversion is exact. 9007199254740993 becomes
            // 9007199254740992.0, which compare_int_float reports unequal, so no Real is listed.
            if (compare_int_float(i, d) == 0) push_real(out, d);
            // A text column against a numeric literal compares texts.
            out.push_back(text_value(numeric_text(lit)));
            return out;
        }
        case ValueKind::Real: {
            double r = real_of(lit);
            // A NaN literal equals nothing but cannot be listed, so the shape is not recognised.
            if (std::isnan(r)) return std::nullopt;
            if (in_list && !numeric_affinity) return std::nullopt;
            push_real(out, r);
            // An integral Real within the int64 range adds its Integer: 3.0 adds 3, 3.5 adds
            // nothing, and 2^63 is excluded because int64 cannot hold it.
            if (std::trunc(r) == r && r >= -9223372036854775808.0 && r < 9223372036854775808.0) {
                out.push_back(int_value(static_cast<std::int64_t>(r)));
            }
            out.push_back(text_value(numeric_text(lit)));
            return out;
        }
        case ValueKind::Text: {
            std::string_view s = text_of(lit);
            out.push_back(lit);
            // A text that parses as an integer adds that Integer, and one that parses as a float
            // adds that Real, with both zeros listed for zero.
            if (auto i = parse_i64_strict(s)) out.push_back(int_value(*i));
            if (auto f = parse_f64_text(s)) {
                if (std::isnan(*f)) return std::nullopt;
                push_real(out, *f);
            }
            return out;
        }
        // A blob literal is listed only as itself.
        case ValueKind::Blob: out.push_back(lit); return out;
    }
    return std::nullopt;
}

// metas may be null, in which case no column has numeric affinity.
struct ProbeContext {
    const std::vector<std::string>& indexed;
    const std::vector<ColumnMeta>* metas;

    bool is_indexed(const std::string& name) const {
        // A column named _rowkey reads as the row key in every decoded row, not as what the
        // index posted for it.
        if (name == ROWKEY_COLUMN) return false;
        for (const auto& c : indexed) {
            if (c == name) return true;
        }
        return false;
    }
    bool numeric_affinity(const std::string& name) const {
        if (!metas) return false;
        for (const auto& m : *metas) {
            if (m.name == name) {
                return m.affinity == Affinity::Integer || m.affinity == Affinity::Real ||
                       m.affinity == Affinity::Numeric;
            }
        }
        return false;
    }
};

using Probes = std::vector<std::pair<std::string, Value>>;

bool add_candidates(const ProbeContext& ctx, const std::string& column, const Value& lit, bool in_list, Probes& out) {
    // Affinity matters only for IN lists; for a plain equality, false is passed and
    // equal_candidates does not consult it.
    auto values = equal_candidates(lit, in_list, in_list && ctx.numeric_affinity(column));
    if (!values) return false;
    for (auto& v : *values) out.emplace_back(column, std::move(v));
    return true;
}

// Appends the probes of a coverable expression; false (with out unspecified) otherwise.
bool collect_indexed_in(const Expr& e, const ProbeContext& ctx, Probes& out) {
    if (const auto* in = e.as<expr::In>()) {
        const auto* col = in->operand->as<expr::Column>();
        // Every item must be a listable literal on an indexed column; a single failure makes the
        // whole IN uncoverable.
        if (!col || !ctx.is_indexed(col->name)) return false;
        for (const auto& item : in->items) {
            const auto* lit = item.as<expr::Literal>();
            if (!lit || !add_candidates(ctx, col->name, lit->value, true, out)) return false;
        }
        return true;
    }
    const auto* b = e.as<expr::Binary>();
    if (!b) return false;
    if (b->op == BinaryOp::Or) {
        // Every OR operand must be coverable, and the probes are their union, which may contain
        // duplicates.
        for (const Expr* operand : chain_operands(e, BinaryOp::Or)) {
            if (!collect_indexed_in(*operand, ctx, out)) return false;
        }
        return true;
    }
    if (b->op == BinaryOp::And) {
        // ((a AND b) AND c) covers by a when it can, else by b, else by c.
        for (const Expr* operand : chain_operands(e, BinaryOp::And)) {
            // Probes left by a failed operand are discarded before the next one is tried. One
            // coverable conjunct suffices, since any row satisfying the AND satisfies that
            // conjunct.
            size_t mark = out.size();
            if (collect_indexed_in(*operand, ctx, out)) return true;
            out.resize(mark);
        }
        return false;
    }
    // Only equality can be covered; ranges and LIKE are not.
    if (!is_equality(b->op)) return false;
    auto cl = column_literal(*b);
    if (!cl || !ctx.is_indexed(*cl->first)) return false;
    return add_candidates(ctx, *cl->first, *cl->second, false, out);
}

}  // namespace

bool text_reads_as_number(std::string_view text) {
    return parse_i64_strict(text).has_value() || parse_f64_text(text).has_value();
}

// The column may be on either side, but the literal must be text, so id = 5 is not taken.
std::optional<std::string> extract_id_eq(const Expr& where) {
    const auto* b = where.as<expr::Binary>();
    if (!b || !is_equality(b->op)) return std::nullopt;
    auto cl = column_literal(*b);
    if (!cl || *cl->first != ID_COLUMN || kind_of(*cl->second) != ValueKind::Text) return std::nullopt;
    return std::string(text_of(*cl->second));
}

std::optional<std::vector<std::string>> extract_id_in(const Expr& where) {
    const auto* in = where.as<expr::In>();
    if (!in) return std::nullopt;
    const auto* col = in->operand->as<expr::Column>();
    // Every item must be a text literal. Duplicates are kept, and an empty list gives an empty
    // vector.
    if (!col || col->name != ID_COLUMN) return std::nullopt;
    std::vector<std::string> ids;
    ids.reserve(in->items.size());
    for (const auto& item : in->items) {
        const auto* lit = item.as<expr::Literal>();
        if (!lit || kind_of(lit->value) != ValueKind::Text) return std::nullopt;
        ids.emplace_back(text_of(lit->value));
    }
    return ids;
}

std::optional<std::vector<std::pair<std::string, Value>>> indexed_in_columns(
    const Expr& where, const std::vector<std::string>& indexed_columns, const std::vector<ColumnMeta>* table_columns) {
    ProbeContext ctx{indexed_columns, table_columns};
    Probes probes;
    // An empty probe list, as from col = NULL, gives nullopt rather than an empty list.
    if (!collect_indexed_in(where, ctx, probes) || probes.empty()) return std::nullopt;
    return probes;
}

std::optional<std::optional<std::string>> strict_ordered_lower_bound(const Expr& where, const std::string& column) {
    const auto* b = where.as<expr::Binary>();
    if (!b) return std::nullopt;
    if (b->op == BinaryOp::And) {
        std::optional<std::string> bound;
        for (const Expr* operand : chain_operands(where, BinaryOp::And)) {
            auto side = strict_ordered_lower_bound(*operand, column);
            if (!side) return std::nullopt;
            // All conjuncts must hold, so the greatest bound in byte order wins: ts > 'a' AND ts
            // >= 'm' gives 'm'.
            if (*side && (!bound || **side > *bound)) bound = std::move(*side);
        }
        return bound;
    }
    if (b->op != BinaryOp::Greater && b->op != BinaryOp::GreaterEqual) return std::nullopt;
    // Only the column > literal orientation is accepted; a literal on the left is not taken.
    const auto* col = b->left->as<expr::Column>();
    const auto* lit = b->right->as<expr::Literal>();
    if (!col || col->name != column || !lit || kind_of(lit->value) != ValueKind::Text) {
        return std::nullopt;
    }
    // A text that reads as a number is refused, because sql_compare would coerce it against
    // numeric stored values and byte order would no longer apply.
    if (text_reads_as_number(text_of(lit->value))) return std::nullopt;
    return std::optional<std::string>(std::string(text_of(lit->value)));
}

EngineResult<std::optional<Row>> first_id_match_by_scan(vuv::store::Store& store, std::uint32_t root,
                                                        const std::vector<std::string>& columns, const std::string& id,
                                                        const Expr* where) {
    // Every row is read; the first whose "id" is the exact text and for which the WHERE gives True
    // is returned, and an empty optional if none qualifies.
    auto rows = VUV_TRY(scan_rows(store, root, columns));
    for (auto& row : rows) {
        const Value* v = row.get(ID_COLUMN);
        if (!v || kind_of(*v) != ValueKind::Text || text_of(*v) != id) continue;
        if (where && eval_predicate(*where, row) != Truth::True) continue;
        return std::optional<Row>(std::move(row));
    }
    return std::optional<Row>();
}

void referenced_columns(const Expr& e, std::vector<std::string>& out) {
    // An explicit stack keeps deep trees from costing call depth. Names are appended in visit
    // order, duplicates included.
    std::vector<const Expr*> stack{&e};
    while (!stack.empty()) {
        const Expr* cur = stack.back();
        stack.pop_back();
        std::visit(
            [&](const auto& node) {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, expr::Column>) {
                    out.push_back(node.name);
                } else if constexpr (std::is_same_v<T, expr::Excluded>) {
                    out.push_back(node.column);
                } else if constexpr (std::is_same_v<T, expr::Binary>) {
                    stack.push_back(&*node.right);
                    // The left child is pushed last, so it pops first and columns come out left to
                    // right.
                    stack.push_back(&*node.left);
                } else if constexpr (std::is_same_v<T, expr::Unary>) {
                    stack.push_back(&*node.operand);
                } else if constexpr (std::is_same_v<T, expr::IsNull>) {
                    stack.push_back(&*node.operand);
                } else if constexpr (std::is_same_v<T, expr::In>) {
                    stack.push_back(&*node.operand);
                    // The items are pushed in reverse, so they pop in list order; the operand,
                    // pushed first, pops after them.
                    for (size_t i = node.items.size(); i-- > 0;) stack.push_back(&node.items[i]);
                } else if constexpr (std::is_same_v<T, expr::Coalesce> || std::is_same_v<T, expr::Func>) {
                    for (size_t i = node.args.size(); i-- > 0;) stack.push_back(&node.args[i]);
                }
            },
            cur->node);
    }
}

}  // namespace vuv::engine
