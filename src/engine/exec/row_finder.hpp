// How SELECT, UPDATE and DELETE reach the rows of a table that a WHERE clause names. One
// place decides, so the three statements never disagree on which rows an index finds:
//   id = 'text', id IN ('a', ...)   the id index
//   _rowkey = n, _rowkey IN (n, ...) the rows under those keys, read directly
//   column = literal, IN, OR        column-index probes (vec_label: its own index)
// and a scan only when none of these can answer. Every route hands back exactly the rows a
// scan would keep (WHERE is still tested on every fetched row); a route that cannot prove it
// knows every matching row (an index naming a row that is gone) declines,
// and the caller scans.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sql/ast.hpp"
#include "engine/schema/catalog.hpp"
#include "engine/types/error.hpp"
#include "engine/index/indexes.hpp"
#include "engine/types/row.hpp"
#include "engine/schema/rowcodec.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

// A table and the indexes a statement may read it through (each may be null).
struct TableAccess {
    vuv::store::Store& store;
    std::uint32_t root;
    const std::vector<std::string>& columns;  // catalog order
    const std::vector<ColumnMeta>* metas;     // the same with affinities; may be null
    IdIndex* id;
    ColIndex* col;
    std::shared_ptr<const RowLayout> layout;  // of the table's decoded rows
    ColIndex* label = nullptr;                // vec_label's index, when no CREATE INDEX covers it
};

enum class FoundBy { Id, IdList, RowKey, Probe };

struct IndexedRows {
    FoundBy by;
    // Id, RowKey and Probe: ascending row key. IdList: the list's order, each id's rows in
    // ascending key, each row once (the order SELECT has always given such lists).
    std::vector<Row> rows;
};

// The keys of every row whose "id" is this Text, ascending; none when the id index cannot
// list them all: a text that reads as a number (stored numbers compare equal to it).
// Builds the index when needed.
EngineResult<std::optional<std::vector<RowKey>>> id_row_keys(const TableAccess& t, std::string_view id);

// The rows for which WHERE holds, found through an index, or none when no index can answer.
// With a mask only the columns it sets are decoded (the others read as Null); it must cover
// the columns WHERE reads.
EngineResult<std::optional<IndexedRows>> find_indexed_rows(const TableAccess& t, const Expr& where,
                                                           const std::vector<bool>* mask);

// The keys of the rows the probes (column, value) name, ascending and each once; builds
// only the probed columns of the index when they are not built yet.
EngineResult<std::vector<RowKey>> probed_row_keys(const TableAccess& t, ColIndex& index,
                                                  const std::vector<std::pair<std::string, Value>>& probes);

// The rows under the ascending keys, read in one walk over the leaves; absent keys are
// skipped. Kept when WHERE holds (always when where is null).
EngineResult<std::vector<Row>> fetch_rows(const TableAccess& t, const std::vector<RowKey>& ascending_keys,
                                          const Expr* where, const std::vector<bool>* mask, size_t* missing = nullptr);

// find_indexed_rows, or else every row for which WHERE holds (all rows without WHERE) by
// one counted scan, in ascending key order.
EngineResult<std::vector<Row>> find_rows(const TableAccess& t, const Expr* where, const std::vector<bool>* mask);

}  // namespace vuv::engine
