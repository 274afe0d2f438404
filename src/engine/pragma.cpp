// Placeholder bodies: replaced by the real pragma handling and DDL passthrough.
#include "engine/pragma.hpp"

namespace vuv::engine {

EngineResult<CursorState> execute_pragma(Connection&, std::string_view, std::string_view) { return fail(EngineError::general("not implemented yet")); }
std::string pragma_rhs(std::string_view) { return {}; }
std::string pragma_paren_arg(std::string_view) { return {}; }
EngineResult<void> run_ddl_passthrough(Connection&, std::string_view) { return fail(EngineError::general("not implemented yet")); }

}  // namespace vuv::engine
