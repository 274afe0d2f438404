// Placeholder bodies: replaced by the real recognisers.
#include "engine/recognise.hpp"

#include "store/store.hpp"

namespace vuv::engine {

std::optional<std::string> extract_id_eq(const Expr&) { return std::nullopt; }
std::optional<std::vector<std::string>> extract_id_in(const Expr&) { return std::nullopt; }
std::optional<std::vector<std::pair<std::string, Value>>> indexed_in_columns(const Expr&, const std::vector<std::string>&) { return std::nullopt; }
// The outer nullopt is the refusal; an engaged optional holding nullopt would mean acceptance with
// no bound.
std::optional<std::optional<std::string>> strict_ordered_lower_bound(const Expr&, const std::string&) { return std::nullopt; }
// The result is a General engine error, which raise_engine_error turns into OperationalError.
EngineResult<std::optional<Row>> first_id_match_by_scan(vuv::store::Store&, std::uint32_t, const std::vector<std::string>&, const std::string&, const Expr*) { return fail(EngineError::general("not implemented yet")); }
// Appends nothing, so out comes back exactly as it was passed.
void referenced_columns(const Expr&, std::vector<std::string>&) {}

}  // namespace vuv::engine
