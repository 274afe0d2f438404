// Placeholder bodies: replaced by the real SELECT execution.
#include "engine/select.hpp"

#include "store/store.hpp"

namespace vuv::engine {

EngineResult<SelectPlan> plan_select(const SelectStmt&, const Catalog&, std::vector<Value>, std::optional<Binder::NamedMap>) { return fail(EngineError::general("not implemented yet")); }
EngineResult<QueryResult> execute_select(const SelectPlan&, vuv::store::Store&, const Catalog&, const RootsMap&, IdIndex*, ColIndex*, OrderedColIndex*) { return fail(EngineError::general("not implemented yet")); }
QueryResult finish_row_pipeline(std::vector<Row>, const SelectPlan&, const std::vector<std::string>&, Bound, Bound) { return {}; }
void order_rows(std::vector<Row>&, const SelectPlan&, const std::vector<std::string>&) {}
std::vector<std::vector<Value>> project_rows(std::vector<Row>&, const std::vector<std::string>&, const std::vector<std::string>&) { return {}; }
std::vector<std::string> output_columns(const std::vector<std::string>&, const std::vector<std::string>&) { return {}; }
// Builds the binding error raised when more parameters are supplied than the statement uses, with
// the count of extra ones in the text. For example, a surplus of 2 yields "Incorrect number of
// bindings supplied: 2 surplus parameter(s)". The "(s)" form keeps one message for both one and
// many extra parameters, so callers need not pick a plural.
EngineError too_many_bindings_error(size_t surplus) {
    return EngineError::binding("Incorrect number of bindings supplied: " + std::to_string(surplus) + " surplus parameter(s)");
}

}  // namespace vuv::engine
