// Placeholder bodies: replaced by the real row codec.
#include "engine/rowcodec.hpp"

#include "store/store.hpp"

namespace vuv::engine {

EngineResult<std::vector<Value>> decode_row(std::span<const std::uint8_t>) { return fail(EngineError::general("not implemented yet")); }
EngineResult<std::vector<Value>> decode_row_columns(std::span<const std::uint8_t>, const std::vector<bool>&) { return fail(EngineError::general("not implemented yet")); }
EngineResult<Row> decode_to_row(std::span<const std::uint8_t>, const std::vector<std::string>&) { return fail(EngineError::general("not implemented yet")); }
Row make_row(std::vector<Value>, const std::vector<std::string>&, RowKey) { return Row(); }
EngineResult<std::vector<Row>> scan_rows(vuv::store::Store&, std::uint32_t, const std::vector<std::string>&) { return fail(EngineError::general("not implemented yet")); }
EngineResult<std::vector<Value>> build_payload(const std::vector<ColumnMeta>&, const ValueMap&, std::string_view) { return fail(EngineError::general("not implemented yet")); }
EngineResult<void> enforce_not_null(const std::vector<ColumnMeta>&, const std::vector<Value>&, std::string_view) { return fail(EngineError::general("not implemented yet")); }
std::optional<std::string> conflict_key_string(const std::vector<std::string>&, const ValueMap&) { return std::nullopt; }
std::optional<std::string> row_conflict_key(const Row&, const std::vector<std::string>&) { return std::nullopt; }
std::string hex_lower(std::span<const std::uint8_t>) { return {}; }
void resolve_rowid(Row&) {}
EngineResult<RowKey> next_row_key(vuv::store::Store&, std::uint32_t) { return fail(EngineError::general("not implemented yet")); }

}  // namespace vuv::engine
