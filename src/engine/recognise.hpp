// Shapes of WHERE clauses that an index can answer, shared by SELECT, UPDATE and DELETE.
// Column names and operator texts are matched exactly as the parser stores them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/ast.hpp"
#include "engine/error.hpp"
#include "engine/row.hpp"
#include "engine/value.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

// WHERE is exactly id = 'text' (or ==, either order): the text.
std::optional<std::string> extract_id_eq(const Expr& where);
// WHERE is exactly id IN ('a', 'b', ...), every item a Text literal: the texts in order.
std::optional<std::vector<std::string>> extract_id_in(const Expr& where);
// The (column, value) probes that answer WHERE from the column index, when it is coverable
// and the list is not empty.
std::optional<std::vector<std::pair<std::string, Value>>> indexed_in_columns(
    const Expr& where, const std::vector<std::string>& indexed_columns);
// Bound of a WHERE made only of column > 'text' / column >= 'text' conjuncts; refusal is
// nullopt, acceptance without a bound is an engaged optional holding nullopt.
std::optional<std::optional<std::string>> strict_ordered_lower_bound(const Expr& where,
                                                                     const std::string& column);
// The first row (in key order) whose "id" is the Text and for which WHERE holds.
EngineResult<std::optional<Row>> first_id_match_by_scan(vuv::store::Store& store, std::uint32_t root,
                                                        const std::vector<std::string>& columns,
                                                        const std::string& id, const Expr* where);
// Every Column and Excluded name in an expression (duplicates allowed).
void referenced_columns(const Expr& e, std::vector<std::string>& out);

}  // namespace vuv::engine
