// Pieces shared by the SELECT executor and the aggregates: the statement after binding,
// row fetches by key, column masks and the order of working rows by row key.
#pragma once

#include <algorithm>
#include <memory>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/ast.hpp"
#include "engine/schema/catalog.hpp"
#include "engine/types/error.hpp"
#include "engine/exec/eval.hpp"
#include "engine/index/indexes.hpp"
#include "engine/types/row.hpp"
#include "engine/schema/rowcodec.hpp"
#include "engine/exec/select_plan.hpp"
#include "engine/types/sort_key.hpp"
#include "store/store_error.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

inline bool where_holds(const Expr* where, const Row& row) {
    return !where || eval_predicate(*where, row) == Truth::True;
}

inline bool has_column(const std::vector<std::string>& columns, std::string_view name) {
    for (const auto& c : columns) {
        if (c == name) return true;
    }
    return false;
}

// A SELECT on a table after binding, with what its access paths need.
struct TableQuery {
    vuv::store::Store& store;
    std::uint32_t root;
    std::vector<std::string> columns;      // the table's columns in catalog order
    const std::vector<ColumnMeta>* metas;  // the same, with affinities
    SelectPlan plan;                       // select expressions and WHERE bound
    Bound limit;
    Bound offset;
    IdIndex* id_index;
    ColIndex* col_index;
    OrderedColIndex* ordered;
    std::shared_ptr<const RowLayout> layout;  // of the table's decoded rows
    ColIndex* label_index = nullptr;          // vec_label's, when no CREATE INDEX covers it

    const Expr* where() const { return plan.stmt.where_clause ? &*plan.stmt.where_clause : nullptr; }
};

// The access paths, first applicable wins, ending in the row pipeline (or, for a lone
// aggregate, in aggregate_scalar over the scanned rows).
EngineResult<QueryResult> run_access_paths(const TableQuery& q);

// The rows named by column-index probes, in ascending key order, kept when where holds.
EngineResult<std::vector<Row>> probe_rows(const TableQuery& q, const std::vector<std::pair<std::string, Value>>& probes,
                                          const Expr* where);

// An empty projection or a lone "*": every table column.
bool is_star(const std::vector<std::string>& projection);

// One flag per table column: set when the column's name is among the names.
std::vector<bool> column_mask(const std::vector<std::string>& table_columns, const std::vector<std::string>& names);

// The row stored under key, decoded with _rowkey; nothing when the key is absent. With a
// mask, only the columns it sets are decoded (the others read as Null).
EngineResult<std::optional<Row>> fetch_row(vuv::store::Store& store, std::uint32_t root,
                                           const std::shared_ptr<const RowLayout>& layout, RowKey key,
                                           const std::vector<bool>* mask = nullptr);

// Each row of the table for which WHERE holds (every row without one), in ascending key
// order, through the counted cell scan, with the masked columns decoded (the others read
// as Null). on_match may move the row away; it returns false to stop the scan. A damaged
// record fails at the row and with the error of a full decode of the masked columns.
using RowMatch = std::function<bool(Row& row)>;
EngineResult<void> visit_where_rows(vuv::store::Store& store, std::uint32_t root,
                                    const std::shared_ptr<const RowLayout>& layout, const std::vector<bool>& mask,
                                    const Expr* where, const RowMatch& on_match);

// The table's rows for which WHERE holds, decoding only the masked columns (the others read
// as Null), through the counted cell scan. limit stops the scan once that many are kept.
EngineResult<std::vector<Row>> scan_masked(vuv::store::Store& store, std::uint32_t root,
                                           const std::vector<std::string>& columns, const std::vector<bool>& mask,
                                           const Expr* where, std::optional<size_t> limit = std::nullopt);

// Adds the ORDER BY key columns other than rowid to names; true when rowid is a key.
bool add_order_columns(const SelectStmt& s, std::vector<std::string>& names);

// Sorts items stably by the statement's ORDER BY keys (the first, then the second on
// ties), each item's key values given by value_of(item, key column). Keys are computed
// once per item, side by side; items already in order (as an ordered walk gives them) are
// not moved.
template <class T, class ValueOf>
void sort_by_order_keys(std::vector<T>& items, const SelectStmt& s, ValueOf value_of) {
    const OrderKey* keys[2] = {nullptr, nullptr};
    size_t width = 0;
    if (s.order_first) keys[width++] = &*s.order_first;
    if (s.order_second) keys[width++] = &*s.order_second;
    if (width == 0 || items.size() < 2) return;
    std::vector<DirectedKey> sort_keys;
    sort_keys.reserve(items.size() * width);
    for (const T& item : items) {
        for (size_t k = 0; k < width; ++k) {
            sort_keys.push_back(
                sort_value(value_of(item, keys[k]->key_column), keys[k]->descending, keys[k]->as_datetime));
        }
    }
    auto compare = [&](size_t a, size_t b) {
        for (size_t k = 0; k < width; ++k) {
            const int c = compare_directed(sort_keys[a * width + k], sort_keys[b * width + k]);
            if (c != 0) return c;
        }
        return 0;
    };
    bool sorted = true;
    for (size_t i = 1; i < items.size() && sorted; ++i) sorted = compare(i - 1, i) <= 0;
    if (sorted) return;
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return compare(a, b) < 0; });
    std::vector<T> out;
    out.reserve(items.size());
    for (size_t i : order) out.push_back(std::move(items[i]));
    items = std::move(out);
}

// The saturating sum LIMIT + OFFSET (OFFSET counted when it is 0 or more).
std::int64_t limit_plus_offset(std::int64_t limit, Bound offset);

// The ordered index may serve a column only when it orders exactly what the query orders:
// a stored column of the table (an index on a dropped or never-existing column is empty),
// and neither rowid (which sorts by vec_label or the row key) nor _rowkey (which decodes as
// the row key).
bool ordered_index_usable(const OrderedColIndex& index, const std::vector<std::string>& columns);

}  // namespace vuv::engine
