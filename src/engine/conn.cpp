// Placeholder bodies: replaced by the real connection.
#include "engine/conn.hpp"

#include "store/store.hpp"

namespace vuv::engine {

// The columns pointer is set to an empty shared list instead of staying null, and copies of the
// state share that one list.
CursorState CursorState::empty() {
    CursorState s;
    s.columns = std::make_shared<const std::vector<std::string>>();
    return s;
}
// The column names and rows passed in are dropped; the result is the same state empty() builds.
CursorState CursorState::from_rows(std::vector<std::string>, std::vector<std::vector<Value>>) { return empty(); }
// The write result is ignored, and the report flag in the next method is too; both give the empty
// state.
CursorState CursorState::write_cursor(const WriteResult&) { return empty(); }
CursorState CursorState::query_only_report(bool) { return empty(); }
// No SQL text is classed as a write.
bool is_write_sql(std::string_view) { return false; }
// Every call reports Handled and leaves the bool argument unchanged.
RawConn::Gate RawConn::gate(bool&, std::string_view) { return Gate{GateKind::Handled}; }

// Opening by path fails for any path, whether read-write here or read-only below.
EngineResult<std::unique_ptr<Connection>> Connection::open(const std::string&) { return fail(EngineError::general("not implemented yet")); }
EngineResult<std::unique_ptr<Connection>> Connection::open_read_only(const std::string&) { return fail(EngineError::general("not implemented yet")); }
// The store passed in is destroyed when this call returns, because the by-value unique_ptr
// parameter goes out of scope without being moved anywhere.
EngineResult<std::unique_ptr<Connection>> Connection::from_store(std::unique_ptr<vuv::store::Store>, bool, std::string) { return fail(EngineError::general("not implemented yet")); }
// Defined in this file, which includes the full store header.
Connection::~Connection() = default;
// Single execution, executemany and cached parsing all fail with the same general error without
// looking at the SQL or parameters.
EngineResult<CursorState> Connection::execute_inner(std::string_view, std::vector<Value>, std::optional<Binder::NamedMap>) { return fail(EngineError::general("not implemented yet")); }
EngineResult<CursorState> Connection::executemany(std::string_view, std::vector<std::vector<Value>>) { return fail(EngineError::general("not implemented yet")); }
EngineResult<Stmt> Connection::parse_cached(const std::string&) { return fail(EngineError::general("not implemented yet")); }
// Commit, rollback, read-view refresh and setting the vec label mark fail the same way, so none of
// them changes any state.
EngineResult<void> Connection::commit() { return fail(EngineError::general("not implemented yet")); }
EngineResult<void> Connection::rollback() { return fail(EngineError::general("not implemented yet")); }
EngineResult<bool> Connection::refresh_read_view() { return fail(EngineError::general("not implemented yet")); }
EngineResult<void> Connection::set_vec_label_hwm(std::string_view, std::int64_t) { return fail(EngineError::general("not implemented yet")); }
// Neither the column index nor the id index reports ready for any table.
bool Connection::col_index_ready(std::string_view) const { return false; }
bool Connection::id_index_ready(std::string_view) const { return false; }
// Clearing caches and forgetting a table do nothing.
void Connection::clear_caches() {}
void Connection::forget_table(std::string_view) {}
// Catalog lookups find nothing: an empty column list, and no ordered index column for any table
// and name.
std::vector<std::string> Connection::catalog_col_index_columns(std::string_view) const { return {}; }
std::optional<std::string> Connection::catalog_ordered_index_column(std::string_view, std::string_view) const { return std::nullopt; }

}  // namespace vuv::engine
