// Until persistence and sharing land, every hook does nothing: indexes are built lazily
// by each connection, which is always correct, only slower.
#include "engine/sharing.hpp"

#include "engine/conn.hpp"

namespace vuv::engine {

void adopt_persisted_indexes(Connection&) {}
void adopt_from_built_cache_or_demand(Connection&) {}
void serve_pending_publications(Connection&) {}
void publish_indexes_on_demand(Connection&) {}
void maybe_publish_built_indexes(Connection&, std::string_view) {}

EngineResult<void> persist_col_indexes(Connection&) {
    return fail(EngineError::general("persist_col_indexes: not available in this build"));
}
EngineResult<void> publish_read_models(Connection&) {
    return fail(EngineError::general("publish_read_models: not available in this build"));
}
IndexSnapshot export_built_indexes(Connection&) {
    return std::make_shared<const std::vector<IndexSnapshotEntry>>();
}
void adopt_built_indexes(Connection&, const IndexSnapshot&) {}

}  // namespace vuv::engine
