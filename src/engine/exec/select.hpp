// SELECT: planning resolves the FROM name to a source (a table, the schema, dbstat) and
// carries the clauses and parameters; execution reaches the rows by the first applicable
// access path (one id, a list of ids, column-index probes, ordered top-k, ordered walk,
// LIMIT 0, column-subset scan, full scan) and ends in one row pipeline (ORDER BY, rowid,
// OFFSET, LIMIT, projection). Expression lists, GROUP BY and lone aggregates branch off to
// aggregate.hpp after binding.
//
// Counters: scan_rows advances the store's full-scan counter; the streaming scans and
// index builds add one to the cells-visited counter per cell; key lookups count nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/sql/ast.hpp"
#include "engine/sql/binder.hpp"
#include "engine/schema/catalog.hpp"
#include "engine/types/error.hpp"
#include "engine/index/indexes.hpp"
#include "engine/schema/meta.hpp"
#include "engine/exec/select_pipeline.hpp"
#include "engine/exec/select_plan.hpp"
#include "engine/types/row.hpp"
#include "engine/types/value.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

EngineResult<SelectPlan> plan_select(const SelectStmt& stmt, const Catalog& catalog, std::vector<Value> positional,
                                     std::optional<Binder::NamedMap> named);

// Each index may be null (absent). label_index answers vec_label equality and IN on a
// table whose vec_label no CREATE INDEX covers.
EngineResult<QueryResult> execute_select(SelectPlan plan, vuv::store::Store& store, const Catalog& catalog,
                                         const RootsMap& roots, IdIndex* id_index, ColIndex* col_index,
                                         OrderedColIndex* ordered_index, ColIndex* label_index = nullptr);

}  // namespace vuv::engine
