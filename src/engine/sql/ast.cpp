/*
 * Gives each operator, function and group-item kind the text it is shown with, maps a comparison
 * token to its BinaryOp, and decides a comparison from a three-way order. It also renders an Expr
 * tree as a prefix form, where each node is printed as "(op child child)". To do that, describe
 * visits the node's variant alternative and recurses into the children. describe_list and describe
 * call each other, so the recursion goes as deep as the tree does.
 */
#include "engine/sql/ast.hpp"

#include <string>

namespace vuv::engine {

// ---- operators -------------------------------------------------------------------------

std::string_view op_text(BinaryOp op) {
    // Every enumerator has a case, so the "?" below is reached only by a value outside the named
    // enumerators.
    switch (op) {
        case BinaryOp::Or: return "OR";
        case BinaryOp::And: return "AND";
        case BinaryOp::Like: return "LIKE";
        case BinaryOp::NotLike: return "NOT LIKE";
        case BinaryOp::Equal: return "=";
        case BinaryOp::NotEqual: return "!=";
        case BinaryOp::NotEqualAngle: return "<>";
        case BinaryOp::Less: return "<";
        case BinaryOp::LessEqual: return "<=";
        case BinaryOp::Greater: return ">";
        case BinaryOp::GreaterEqual: return ">=";
    }
    return "?";
}

std::string_view op_text(UnaryOp op) {
    switch (op) {
        case UnaryOp::Not: return "NOT";
    }
    return "?";
}

std::string_view fn_text(ScalarFn fn) {
    switch (fn) {
        case ScalarFn::Datetime: return "datetime";
    }
    return "?";
}

std::string_view kind_text(GroupItemKind kind) {
    switch (kind) {
        case GroupItemKind::Column: return "col";
        case GroupItemKind::Count: return "count";
        case GroupItemKind::Aggregate: return "aggregate";
    }
    return "?";
}

// Both "=" and "==" give Equal, so op_text writes either one back as "=". Text such as "LIKE" or
// "AND" is not a comparison here and gives nullopt.
std::optional<BinaryOp> comparison_op(std::string_view text) {
    if (text == "=" || text == "==") return BinaryOp::Equal;
    if (text == "!=") return BinaryOp::NotEqual;
    if (text == "<>") return BinaryOp::NotEqualAngle;
    if (text == "<") return BinaryOp::Less;
    if (text == "<=") return BinaryOp::LessEqual;
    if (text == ">") return BinaryOp::Greater;
    if (text == ">=") return BinaryOp::GreaterEqual;
    return std::nullopt;
}

bool is_comparison(BinaryOp op) {
    // Any operator not named here counts as a comparison, including any enumerator added later.
    return op != BinaryOp::Or && op != BinaryOp::And && op != BinaryOp::Like && op != BinaryOp::NotLike;
}

// Only the sign of order matters, not its size. For example, comparing 3 with 5 gives a negative
// order: Less and NotEqual hold, and GreaterEqual does not.
bool comparison_holds(BinaryOp op, int order) {
    switch (op) {
        case BinaryOp::Equal: return order == 0;
        case BinaryOp::NotEqual:
        case BinaryOp::NotEqualAngle: return order != 0;
        case BinaryOp::Less: return order < 0;
        case BinaryOp::LessEqual: return order <= 0;
        case BinaryOp::Greater: return order > 0;
        case BinaryOp::GreaterEqual: return order >= 0;
        // Or, And, Like and NotLike reach here.
        default: return false;
    }
}

// ---- describe --------------------------------------------------------------------------

namespace {

// Each item is written after a blank, so the caller adds its own closing text. An empty list adds
// nothing.
void describe_list(std::string& out, const std::vector<Expr>& items) {
    for (const auto& e : items) {
        out.push_back(' ');
        out += describe(e);
    }
}

}  // namespace

// Leaves print bare, as in "?", ":name", a column name or "excluded.col". Literals print through
// debug_string. For example, a = 1 AND b = 2 renders as "(AND (= a 1) (= b 2))".
std::string describe(const Expr& e) {
    struct Visitor {
        std::string operator()(const expr::Literal& x) const { return debug_string(x.value); }
        std::string operator()(const expr::Placeholder&) const { return "?"; }
        std::string operator()(const expr::NamedParam& x) const { return ":" + x.name; }
        std::string operator()(const expr::Column& x) const { return x.name; }
        std::string operator()(const expr::Excluded& x) const { return "excluded." + x.column; }
        std::string operator()(const expr::Binary& x) const {
            return "(" + std::string(op_text(x.op)) + " " + describe(*x.left) + " " + describe(*x.right) + ")";
        }
        std::string operator()(const expr::Unary& x) const {
            return "(" + std::string(op_text(x.op)) + " " + describe(*x.operand) + ")";
        }
        std::string operator()(const expr::IsNull& x) const {
            // A negated IsNull is written as NOTNULL.
            return std::string(x.negated ? "(NOTNULL " : "(ISNULL ") + describe(*x.operand) + ")";
        }
        std::string operator()(const expr::In& x) const {
            std::string out = "(IN " + describe(*x.operand) + " [";
            describe_list(out, x.items);
            // The blank before "])" is always added, so an empty list renders as "(IN a [ ])".
            return out + " ])";
        }
        std::string operator()(const expr::Coalesce& x) const {
            std::string out = "(COALESCE";
            describe_list(out, x.args);
            return out + ")";
        }
        std::string operator()(const expr::Func& x) const {
            std::string out = "(" + std::string(fn_text(x.fn));
            describe_list(out, x.args);
            return out + ")";
        }
    };
    return std::visit(Visitor{}, e.node);
}

}  // namespace vuv::engine
