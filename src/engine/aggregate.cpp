// Placeholder bodies: replaced by the real aggregates.
#include "engine/aggregate.hpp"

#include "store/store.hpp"

namespace vuv::engine {

// Every function in this group that returns an EngineResult fails with a general "not implemented
// yet" error and does not read its arguments, so callers see the failure whatever store, root,
// plan or bounds they pass.
EngineResult<QueryResult> execute_select_exprs(vuv::store::Store&, std::uint32_t, const SelectPlan&, const std::vector<std::string>&, std::optional<std::vector<Row>>, const Expr*, Bound, Bound) { return fail(EngineError::general("not implemented yet")); }
EngineResult<QueryResult> execute_group_by(vuv::store::Store&, std::uint32_t, const SelectPlan&, const std::vector<std::string>&, const Expr*, Bound, Bound) { return fail(EngineError::general("not implemented yet")); }
EngineResult<QueryResult> execute_count(vuv::store::Store&, std::uint32_t, const SelectPlan&, const std::vector<std::string>&, const Expr*) { return fail(EngineError::general("not implemented yet")); }
EngineResult<QueryResult> execute_indexed_min_max(vuv::store::Store&, std::uint32_t, const SelectPlan&, const std::vector<std::string>&, OrderedColIndex&, const Expr*, Bound) { return fail(EngineError::general("not implemented yet")); }
// Returns a default-constructed QueryResult for any function name, column, rows, limit or alias.
QueryResult aggregate_scalar(std::string_view, const std::optional<std::string>&, const std::vector<Row>&, Bound, const std::optional<std::string>&) { return {}; }
EngineResult<std::uint64_t> count_rows_no_decode(vuv::store::Store&, std::uint32_t) { return fail(EngineError::general("not implemented yet")); }
// False for every operator and every pair of integers, equal or not.
bool compare_int(std::string_view, std::int64_t, std::int64_t) { return false; }
// Null for any row and name, even when the row holds a pair with that name.
Value out_get(const std::vector<std::pair<std::string, Value>>&, std::string_view) { return Value::null(); }

}  // namespace vuv::engine
