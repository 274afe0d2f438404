// Placeholder bodies: replaced by the real metadata table.
#include "engine/meta.hpp"

#include "store/store.hpp"

namespace vuv::engine {

// Each MetaTable operation below returns a failed EngineResult carrying a general error. A
// caller's VUV_TRY or VUV_CHECK passes that failure on instead of reading a value.
EngineResult<MetaTable> MetaTable::open(vuv::store::Store&) { return fail(EngineError::general("not implemented yet")); }
EngineResult<std::int64_t> MetaTable::next_key(vuv::store::Store&) { return fail(EngineError::general("not implemented yet")); }
EngineResult<std::vector<std::vector<Value>>> MetaTable::read_rows(vuv::store::Store&) { return fail(EngineError::general("not implemented yet")); }
EngineResult<void> MetaTable::append_row(vuv::store::Store&, Value, Value, Value, bool) { return fail(EngineError::general("not implemented yet")); }
EngineResult<void> MetaTable::record_ddl(vuv::store::Store&, std::string_view, bool) { return fail(EngineError::general("not implemented yet")); }
EngineResult<void> MetaTable::record_root(vuv::store::Store&, std::string_view, std::uint32_t, bool) { return fail(EngineError::general("not implemented yet")); }
EngineResult<void> MetaTable::replay(vuv::store::Store&, Catalog&, RootsMap&) { return fail(EngineError::general("not implemented yet")); }
EngineResult<std::uint32_t> MetaTable::create_table_scoped(vuv::store::Store&, Catalog&, RootsMap&, std::string_view, bool) { return fail(EngineError::general("not implemented yet")); }
EngineResult<std::uint64_t> MetaTable::compact_ddl_history(vuv::store::Store&) { return fail(EngineError::general("not implemented yet")); }
EngineResult<std::int64_t> MetaTable::col_generation(vuv::store::Store&, std::string_view) { return fail(EngineError::general("not implemented yet")); }
EngineResult<void> MetaTable::bump_col_generation(vuv::store::Store&, std::string_view) { return fail(EngineError::general("not implemented yet")); }
EngineResult<std::int64_t> MetaTable::bump_vec_label(vuv::store::Store&, std::string_view, bool) { return fail(EngineError::general("not implemented yet")); }
EngineResult<void> MetaTable::set_vec_label_hwm(vuv::store::Store&, std::string_view, std::int64_t) { return fail(EngineError::general("not implemented yet")); }
// Answers false for every statement text, so no DDL is treated as destructive.
bool ddl_is_destructive(std::string_view) { return false; }

}  // namespace vuv::engine
