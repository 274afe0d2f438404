// Expression projections, grouped COUNT(*) queries and lone aggregates (COUNT, SUM, MIN,
// MAX), reached from execute_select after binding and LIMIT/OFFSET resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sql/ast.hpp"
#include "engine/types/error.hpp"
#include "engine/index/indexes.hpp"
#include "engine/types/row.hpp"
#include "engine/exec/select_plan.hpp"
#include "engine/types/value.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

EngineResult<QueryResult> execute_select_exprs(vuv::store::Store& store, std::uint32_t root, const SelectPlan& plan,
                                               const std::vector<std::string>& table_columns,
                                               std::optional<std::vector<Row>> candidates, const Expr* where,
                                               Bound limit, Bound offset);
EngineResult<QueryResult> execute_group_by(vuv::store::Store& store, std::uint32_t root, const SelectPlan& plan,
                                           const std::vector<std::string>& table_columns, const Expr* where,
                                           Bound limit, Bound offset);
// The grouped query over rows already read and filtered (a table's or the schema's).
QueryResult group_rows(std::vector<Row> rows, const SelectPlan& plan, Bound limit, Bound offset);
// Lone COUNT without ORDER BY: the cell count without WHERE, a filtered cell scan with it.
EngineResult<QueryResult> execute_count(vuv::store::Store& store, std::uint32_t root, const SelectPlan& plan,
                                        const std::vector<std::string>& table_columns, const Expr* where);
// MIN/MAX from one end of the ordered index.
EngineResult<QueryResult> execute_indexed_min_max(vuv::store::Store& store, std::uint32_t root, const SelectPlan& plan,
                                                  const std::vector<std::string>& table_columns,
                                                  OrderedColIndex& ordered, const Expr* where, Bound limit);
QueryResult aggregate_scalar(AggregateFn fn, const std::optional<std::string>& column, const std::vector<Row>& rows,
                             Bound limit, const std::optional<std::string>& alias);
EngineResult<std::uint64_t> count_rows_no_decode(vuv::store::Store& store, std::uint32_t root);
bool compare_int(BinaryOp op, std::int64_t a, std::int64_t b);
Value out_get(const std::vector<std::pair<std::string, Value>>& row, std::string_view name);

}  // namespace vuv::engine
