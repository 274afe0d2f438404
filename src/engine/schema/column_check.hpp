// Column names of a data change, checked against the table before anything is written. A
// name the table does not have would otherwise read as NULL (a WHERE that matches every
// row, a SET that changes nothing, an INSERT that drops its value), so a typo would write
// or delete silently. SELECT keeps reading unknown names as NULL: readers of databases
// written by older schemas rely on it.
#pragma once

#include "engine/sql/ast.hpp"
#include "engine/schema/catalog.hpp"
#include "engine/types/error.hpp"

namespace vuv::engine {

// Fails with OperationalError "no such column: {name}" for the first name, in statement
// order, that the table does not have: an INSERT's column list and values, conflict target, DO UPDATE
// SET targets and values (excluded.{name} included), an UPDATE's SET targets and values,
// and every column an UPDATE's or DELETE's WHERE reads. The row key ("_rowkey") and
// "rowid" always count as known. A table the catalog does not know passes: the write
// itself reports it.
EngineResult<void> check_write_columns(const Stmt& stmt, const Catalog& catalog);
EngineResult<void> check_write_columns(const InsertStmt& stmt, const Catalog& catalog);

}  // namespace vuv::engine
