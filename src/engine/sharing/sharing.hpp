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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/index/indexes.hpp"
#include "engine/schema/catalog.hpp"
#include "engine/schema/meta.hpp"
#include "engine/types/error.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

// What persisting and sharing indexes may see and change of a connection: its store, file
// and schema, its two session flags, the three kinds of index that are carried between
// connections and its cached row counts. The connection makes one per call; it holds
// references only.
struct SharingScope {
    using CountCache =
        std::map<std::string, std::pair<std::int64_t, std::uint64_t>, std::less<>>;  // table -> (generation, count)

    vuv::store::Store& store;
    const std::string& path;
    bool read_only;
    bool in_transaction;
    const Catalog& catalog;
    MetaTable& meta;
    const RootsMap& roots;
    std::map<std::string, ColIndex, std::less<>>& col_indexes;
    std::map<std::string, IdIndex, std::less<>>& id_indexes;
    std::map<std::string, OrderedColIndex, std::less<>>& ordered_indexes;
    CountCache& count_cache;
};

// Columns named by at least one non-partial index of the table, sorted by name.
std::vector<std::string> col_index_columns(const Catalog& catalog, std::string_view table);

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
void adopt_persisted_indexes(const SharingScope& conn);           // at open
void adopt_from_built_cache_or_demand(const SharingScope& conn);  // read-only open and refresh
void serve_pending_publications(const SharingScope& conn);        // writable, outside a transaction
void publish_indexes_on_demand(const SharingScope& conn);         // after a successful commit
void maybe_publish_built_indexes(const SharingScope& conn, std::string_view table);

// Builds the table's ColIndex over its indexed columns and its IdIndex (publishing paths).
EngineResult<void> ensure_read_model_built(const SharingScope& conn, std::string_view table);

// Python-facing operations.
EngineResult<void> persist_col_indexes(const SharingScope& conn);
EngineResult<void> publish_read_models(const SharingScope& conn);
IndexSnapshot export_built_indexes(const SharingScope& conn);
void adopt_built_indexes(const SharingScope& conn, const IndexSnapshot& snapshot);

}  // namespace vuv::engine
