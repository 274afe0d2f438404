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
#include "engine/types/row.hpp"
#include "engine/types/value.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

enum class SelectSource : std::uint8_t { Table, Schema, Dbstat };

struct SelectPlan {
    SelectSource source = SelectSource::Table;
    std::vector<std::string> table_columns;  // table source only
    SelectStmt stmt;
    std::vector<Value> positional;
    std::optional<Binder::NamedMap> named;
};

// Output column names and rows, each row in output column order.
struct QueryResult {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
};

// Effective LIMIT / OFFSET after binding: absent when not given.
using Bound = std::optional<std::int64_t>;

EngineResult<SelectPlan> plan_select(const SelectStmt& stmt, const Catalog& catalog, std::vector<Value> positional,
                                     std::optional<Binder::NamedMap> named);

// Each index may be null (absent).
EngineResult<QueryResult> execute_select(const SelectPlan& plan, vuv::store::Store& store, const Catalog& catalog,
                                         const RootsMap& roots, IdIndex* id_index, ColIndex* col_index,
                                         OrderedColIndex* ordered_index);

QueryResult finish_row_pipeline(std::vector<Row> rows, const SelectPlan& plan,
                                const std::vector<std::string>& table_columns, Bound limit, Bound offset);
void order_rows(std::vector<Row>& rows, const SelectPlan& plan, const std::vector<std::string>& table_columns);
// The values a projection takes from a row: the table's columns for *, else the named
// ones (rowid resolved first); a name the row lacks gives Null.
class RowProjector {
public:
    RowProjector(const std::vector<std::string>& projection, const std::vector<std::string>& table_columns);
    // The projected values; the row gives up its values to them.
    std::vector<Value> take(Row& row) const;

private:
    std::vector<std::string> names_;
    bool wants_rowid_;
    std::vector<bool> last_use_;
};
// The projected values of each row; the rows give up their values to it.
std::vector<std::vector<Value>> project_rows(std::vector<Row>& rows, const std::vector<std::string>& projection,
                                             const std::vector<std::string>& table_columns);
std::vector<std::string> output_columns(const std::vector<std::string>& projection,
                                        const std::vector<std::string>& table_columns);
EngineError too_many_bindings_error(size_t surplus);

}  // namespace vuv::engine
