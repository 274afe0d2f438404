// PRAGMA handling and the DDL passthrough (ALTER TABLE, DROP TABLE, CREATE INDEX, CREATE
// UNIQUE INDEX). Pragmas are recognised by prefix tests on the upper-cased text, never
// parsed; unknown pragmas succeed with an empty result and unreadable values change
// nothing.
#pragma once

#include <string>
#include <string_view>

#include "engine/session/cursor_state.hpp"
#include "engine/sharing/connection_state.hpp"
#include "engine/types/error.hpp"

namespace vuv::engine {

// trimmed: the statement with surrounding whitespace removed; upper: its ASCII upper case.
EngineResult<CursorState> execute_pragma(ConnectionState& conn, std::string_view trimmed, std::string_view upper);
// The value after the first "=", trimmed, trailing semicolons removed; empty without "=".
std::string pragma_rhs(std::string_view text);
// The argument between the first "(" and the last ")", trimmed and unquoted.
std::string pragma_paren_arg(std::string_view text);
EngineResult<void> run_ddl_passthrough(ConnectionState& conn, std::string_view trimmed);

}  // namespace vuv::engine
