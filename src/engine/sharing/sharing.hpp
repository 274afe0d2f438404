// Index persistence and sharing between connections and processes: the sidecar file
// "records.colindex" beside the database, the process-wide registries (sidecar cache,
// row-count cache, built-index cache, demand register, pending publications and their
// clocks), and explicit export/adopt of built indexes.
//
// Every adoption path fails silently: a missing, stale or damaged source only means the
// indexes are built lazily later. Registry mutexes are taken one at a time, always while
// the caller holds its connection's lock, never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/types/error.hpp"
#include "engine/index/indexes.hpp"

namespace vuv::engine {

struct ConnectionState;

struct IndexSnapshotEntry {
    std::string table;
    std::int64_t generation = 0;
    // Identity of the database file the indexes were built from: a snapshot handed to a
    // connection of another database with the same table, columns and generation would
    // otherwise be adopted there.
    std::string database;
    ColIndex col;
    IdIndex id;
    std::optional<OrderedColIndex> ordered;
};
using IndexSnapshot = std::shared_ptr<const std::vector<IndexSnapshotEntry>>;

// Hooks called by the connection.
void adopt_persisted_indexes(ConnectionState& conn);           // at open
void adopt_from_built_cache_or_demand(ConnectionState& conn);  // read-only open and refresh
void serve_pending_publications(ConnectionState& conn);        // writable, outside a transaction
void publish_indexes_on_demand(ConnectionState& conn);         // after a successful commit
void maybe_publish_built_indexes(ConnectionState& conn, std::string_view table);

// Builds the table's ColIndex over its indexed columns and its IdIndex (publishing paths).
EngineResult<void> ensure_read_model_built(ConnectionState& conn, std::string_view table);

// Python-facing operations.
EngineResult<void> persist_col_indexes(ConnectionState& conn);
EngineResult<void> publish_read_models(ConnectionState& conn);
IndexSnapshot export_built_indexes(ConnectionState& conn);
void adopt_built_indexes(ConnectionState& conn, const IndexSnapshot& snapshot);

}  // namespace vuv::engine
