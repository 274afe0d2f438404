/*
 * Implements check_write_columns. check_statement picks INSERT, UPDATE or DELETE handling by type
 * at compile time, looks the table up and hands its columns to NameCheck. NameCheck walks the
 * names and expression trees and returns at the first name the table lacks. Other statement kinds,
 * and tables the catalog does not know, pass.
 */
#include "engine/schema/column_check.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/schema/rowcodec.hpp"

namespace vuv::engine {

namespace {

struct NameCheck {
    // A reference to the catalog's column vector, valid only while the catalog is unchanged.
    const std::vector<ColumnMeta>& columns;

    bool known(std::string_view name) const {
        // Comparison is exact, so a name that differs from a column only in case is reported
        // unknown.
        if (name == ROWKEY_COLUMN || name == "rowid") return true;
        for (const ColumnMeta& c : columns) {
            if (c.name == name) return true;
        }
        return false;
    }

    EngineResult<void> name(std::string_view n) const {
        if (known(n)) return {};
        return fail(EngineError::general("no such column: " + std::string(n)));
    }

    // Left operands are checked before right ones, and items in list order, so the first unknown
    // name in reading order is the one reported. Node kinds not listed pass without being looked
    // into.
    EngineResult<void> expr(const Expr& e) const {
        return std::visit(
            [&](const auto& node) -> EngineResult<void> {
                using N = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<N, expr::Column>) {
                    return name(node.name);
                } else if constexpr (std::is_same_v<N, expr::Excluded>) {
                    return name(node.column);
                } else if constexpr (std::is_same_v<N, expr::Binary>) {
                    VUV_CHECK(expr(*node.left));
                    return expr(*node.right);
                } else if constexpr (std::is_same_v<N, expr::Unary> || std::is_same_v<N, expr::IsNull>) {
                    return expr(*node.operand);
                } else if constexpr (std::is_same_v<N, expr::In>) {
                    VUV_CHECK(expr(*node.operand));
                    for (const Expr& item : node.items) VUV_CHECK(expr(item));
                    return {};
                } else if constexpr (std::is_same_v<N, expr::Coalesce> || std::is_same_v<N, expr::Func>) {
                    for (const Expr& arg : node.args) VUV_CHECK(expr(arg));
                    return {};
                } else {
                    return {};
                }
            },
            e.node);
    }

    // Each target is checked before its value, pair by pair.
    EngineResult<void> sets(const std::vector<std::pair<std::string, Expr>>& assignments) const {
        for (const auto& [target, value] : assignments) {
            VUV_CHECK(name(target));
            VUV_CHECK(expr(value));
        }
        return {};
    }
};

template <class S>
EngineResult<void> check_statement(const S& s, const Catalog& catalog) {
    if constexpr (std::is_same_v<S, InsertStmt> || std::is_same_v<S, UpdateStmt> || std::is_same_v<S, DeleteStmt>) {
        auto columns = catalog.get(s.table);
        // An unknown table passes here and is left for the write to report.
        if (!columns) return {};
        const NameCheck check{**columns};
        if constexpr (std::is_same_v<S, InsertStmt>) {
            // This order, column list, values, conflict target and then DO UPDATE SET, decides
            // which name is reported first.
            for (const std::string& c : s.columns) VUV_CHECK(check.name(c));
            for (const Expr& v : s.values) VUV_CHECK(check.expr(v));
            for (const std::string& c : s.conflict_columns) VUV_CHECK(check.name(c));
            return check.sets(s.conflict_sets);
        } else if constexpr (std::is_same_v<S, UpdateStmt>) {
            VUV_CHECK(check.sets(s.assignments));
            if (s.where_clause) return check.expr(*s.where_clause);
            return {};
        } else {
            if (s.where_clause) return check.expr(*s.where_clause);
            return {};
        }
    } else {
        return {};
    }
}

}  // namespace

// Goes straight to the template, without visiting the Stmt variant.
EngineResult<void> check_write_columns(const InsertStmt& stmt, const Catalog& catalog) {
    return check_statement(stmt, catalog);
}

EngineResult<void> check_write_columns(const Stmt& stmt, const Catalog& catalog) {
    return std::visit([&](const auto& s) { return check_statement(s, catalog); }, stmt);
}

}  // namespace vuv::engine
