// The statement tree the parser builds and planning, binding and execution work on.
// DDL, PRAGMA and EXPLAIN statements are not trees: they keep a kind, their text and what
// the DDL says (ddl.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "engine/sql/ddl.hpp"
#include "engine/types/box.hpp"
#include "engine/types/value.hpp"

namespace vuv::engine {

struct Expr;

// The operators of a binary node, decoded once by the parser so that evaluation compares
// no strings per row. NotEqualAngle is "<>", kept apart from "!=" only so that a statement
// is described as it was written; both mean the same.
enum class BinaryOp : std::uint8_t {
    Or,
    And,
    Like,
    NotLike,
    Equal,
    NotEqual,
    NotEqualAngle,
    Less,
    LessEqual,
    Greater,
    GreaterEqual
};

// The operator as written: "OR", "NOT LIKE", "<=", ...
std::string_view op_text(BinaryOp op);
// The comparison an operator token names ("==" reads as "="); none for any other text.
std::optional<BinaryOp> comparison_op(std::string_view text);
bool is_comparison(BinaryOp op);
inline bool is_equality(BinaryOp op) { return op == BinaryOp::Equal; }
// Whether a comparison holds for a three-way order (negative, zero, positive); false for
// an operator that is no comparison.
bool comparison_holds(BinaryOp op, int order);

// The operators of a unary node. NOT is the only one the dialect has; it is still decoded
// once by the parser so that evaluation compares no text per row.
enum class UnaryOp : std::uint8_t { Not };

std::string_view op_text(UnaryOp op);

// The scalar functions an expression may call.
enum class ScalarFn : std::uint8_t { Datetime };

// The name as shown: "datetime".
std::string_view fn_text(ScalarFn fn);

// The lone aggregate a select list may be.
enum class AggregateFn : std::uint8_t { Count, Sum, Min, Max };

inline bool is_min_max(AggregateFn fn) { return fn == AggregateFn::Min || fn == AggregateFn::Max; }

// What one output column of a grouped query holds: a group column's value, the group's
// COUNT(*), or the statement's lone aggregate computed per group.
enum class GroupItemKind : std::uint8_t { Column, Count, Aggregate };

// "col", "count" or "aggregate", for tests and diagnostics.
std::string_view kind_text(GroupItemKind kind);

// Texts of an IN list of Text literals, built by the binder and shared by copies.
// Transparent, so a row's text can be looked up without copying it.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using LookupSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

namespace expr {
struct Literal {
    Value value;
};
struct Placeholder {};
struct NamedParam {
    std::string name;
};
struct Column {
    std::string name;
};
struct Excluded {
    std::string column;
};
struct Binary {
    BinaryOp op;
    Box<Expr> left;
    Box<Expr> right;
};
struct Unary {
    UnaryOp op;
    Box<Expr> operand;
};
struct IsNull {
    Box<Expr> operand;
    bool negated = false;
};
struct In {
    std::vector<Expr> items;
    Box<Expr> operand;
    std::shared_ptr<const LookupSet> lookup;  // absent until the binder fills it
};
struct Coalesce {
    std::vector<Expr> args;
};
struct Func {
    ScalarFn fn;
    std::vector<Expr> args;
};
}  // namespace expr

struct Expr {
    using Node = std::variant<expr::Literal, expr::Placeholder, expr::NamedParam, expr::Column, expr::Excluded,
                              expr::Binary, expr::Unary, expr::IsNull, expr::In, expr::Coalesce, expr::Func>;
    Node node;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&node);
    }
    template <class T>
    T* as() {
        return std::get_if<T>(&node);
    }
};

struct OrderKey {
    std::string key_column;
    bool descending = false;
    bool as_datetime = false;
};

struct SelectExpr {
    std::string name;  // output name
    Expr expr;
};

struct GroupSelectItem {
    GroupItemKind kind;
    std::string name;    // output name
    std::string column;  // source column; empty unless kind is Column
};

struct SelectStmt {
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> having_count;
    std::string table;
    std::vector<std::string> columns;  // ["*"] or bare column names
    std::vector<SelectExpr> exprs;
    std::vector<GroupSelectItem> group_items;
    std::optional<AggregateFn> aggregate;
    std::optional<std::string> aggregate_column;
    std::optional<std::string> aggregate_alias;
    std::optional<OrderKey> order_first;
    std::optional<OrderKey> order_second;
    std::optional<std::string> group_by;
    std::optional<BinaryOp> having_op;  // a comparison; "<>" is read as "!="
    std::optional<Expr> where_clause;
    bool limit_param = false;
    bool offset_param = false;
};

enum class ConflictAction : std::uint8_t { Nothing, Update };

struct InsertStmt {
    std::string table;
    std::vector<std::string> columns;
    std::vector<Expr> values;
    std::vector<std::string> conflict_columns;
    std::vector<std::pair<std::string, Expr>> conflict_sets;
    std::optional<ConflictAction> conflict_action;  // ON CONFLICT ... DO NOTHING or DO UPDATE
    bool or_ignore = false;
    bool or_replace = false;
};

struct UpdateStmt {
    std::string table;
    std::vector<std::pair<std::string, Expr>> assignments;
    std::optional<Expr> where_clause;
};

struct DeleteStmt {
    std::string table;
    std::optional<Expr> where_clause;
};

using Stmt = std::variant<SelectStmt, InsertStmt, UpdateStmt, DeleteStmt, DdlStmt>;

// A compact rendering of an expression for tests and diagnostics, e.g.
// (OR (AND (= a 1) (= b 2)) (= c 3)).
std::string describe(const Expr& e);

// Convenience constructors used by the parser and by tests.
inline Expr make_literal(Value v) { return Expr{expr::Literal{std::move(v)}}; }
inline Expr make_column(std::string name) { return Expr{expr::Column{std::move(name)}}; }
inline Expr make_binary(BinaryOp op, Expr l, Expr r) { return Expr{expr::Binary{op, std::move(l), std::move(r)}}; }

}  // namespace vuv::engine
