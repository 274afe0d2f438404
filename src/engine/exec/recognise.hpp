// Shapes of WHERE clauses that an index can answer, shared by SELECT, UPDATE and DELETE.
// Column names and operator texts are matched exactly as the parser stores them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sql/ast.hpp"
#include "engine/schema/catalog.hpp"
#include "engine/types/error.hpp"
#include "engine/types/row.hpp"
#include "engine/types/value.hpp"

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
//
// The index posts values by type and bits while WHERE compares with coercions, so one
// written value expands into every stored value the comparison can find equal: 5 probes
// Integer 5, Real 5.0 and Text '5'; '5' probes Text '5', Integer 5 and Real 5.0. Probing
// thereby finds every row a scan would; WHERE still filters what it fetches. Shapes whose
// matches cannot be listed are not coverable: a NaN (equal to every number), and numeric
// IN items on a column that may hold numeric texts in other spellings ('05' IN (5) is
// true). table_columns gives the affinities; without it numeric IN items never cover.
std::optional<std::vector<std::pair<std::string, Value>>> indexed_in_columns(
    const Expr& where, const std::vector<std::string>& indexed_columns,
    const std::vector<ColumnMeta>* table_columns = nullptr);
// Bound of a WHERE made only of column > 'text' / column >= 'text' conjuncts; refusal is
// nullopt, acceptance without a bound is an engaged optional holding nullopt. A text that
// reads as a number is refused: numbers compare with it numerically, so rows below its
// text order key can match and a top-k cut by that key would miss them.
std::optional<std::optional<std::string>> strict_ordered_lower_bound(const Expr& where, const std::string& column);
// The first row (in key order) whose "id" is the Text and for which WHERE holds.
EngineResult<std::optional<Row>> first_id_match_by_scan(vuv::store::Store& store, std::uint32_t root,
                                                        const std::vector<std::string>& columns, const std::string& id,
                                                        const Expr* where);
// Every Column and Excluded name in an expression (duplicates allowed).
void referenced_columns(const Expr& e, std::vector<std::string>& out);
// True when a text reads as a number for the comparison operators (as an integer or a
// float), so that stored numbers can compare equal to it.
bool text_reads_as_number(std::string_view text);

}  // namespace vuv::engine
