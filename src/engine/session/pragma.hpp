// PRAGMA handling and the DDL passthrough (ALTER TABLE, DROP TABLE, CREATE INDEX, CREATE
// UNIQUE INDEX). Pragmas are recognised by prefix tests on the upper-cased text, never
// parsed; unknown pragmas succeed with an empty result and unreadable values change
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/schema/catalog.hpp"
#include "engine/schema/meta.hpp"
#include "engine/session/cursor_state.hpp"
#include "engine/sql/ast.hpp"
#include "engine/types/error.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

// What the pragmas and the DDL passthrough may see and change of a connection: its store
// and schema, its session switches, and one way to drop what it caches for a table. The
// connection makes one per statement; it holds references only.
struct PragmaScope {
    vuv::store::Store& store;
    Catalog& catalog;
    MetaTable& meta;
    RootsMap& roots;
    bool read_only;
    bool in_transaction;
    bool& query_only;
    std::int64_t& busy_timeout;
    // Drops every index and cached count of one table: after a rename or a drop, a new
    // index over it or a column gone, nothing built before stays right.
    std::function<void(std::string_view)> forget_table;
};

// trimmed: the statement with surrounding whitespace removed; upper: its ASCII upper case.
EngineResult<CursorState> execute_pragma(const PragmaScope& scope, std::string_view trimmed, std::string_view upper);
// The value after the first "=", trimmed, trailing semicolons removed; empty without "=".
std::string pragma_rhs(std::string_view text);
// The argument between the first "(" and the last ")", trimmed and unquoted.
std::string pragma_paren_arg(std::string_view text);
// ddl: the parsed statement (CREATE INDEX, DROP TABLE or an ALTER TABLE); trimmed: its
// text, as the history keeps it.
EngineResult<void> run_ddl_passthrough(const PragmaScope& scope, const DdlStmt& ddl, std::string_view trimmed);

}  // namespace vuv::engine
