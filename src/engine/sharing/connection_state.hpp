// What a connection holds in memory about its database: the store, the catalog (rebuilt by
// replaying the DDL history at open), the metadata table, the root page of each table, the
// per-table in-memory indexes, the statement cache, the count caches and the session flags.
//
// It sits below the session so that index persistence and sharing, and the pragmas, work
// on the state alone: they never see the statement routing of Connection, which derives
// from it.
//
// Thread safety: none inside; always used under the lock of the connection that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/index/indexes.hpp"
#include "engine/schema/catalog.hpp"
#include "engine/schema/meta.hpp"
#include "engine/sharing/sharing.hpp"
#include "engine/sql/ast.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

struct ConnectionState {
    ConnectionState();
    ~ConnectionState();  // where the store is a complete type

    vuv::store::Store& store() { return *store_; }
    const std::string& path() const { return path_; }
    bool read_only() const { return read_only_; }
    bool in_transaction() const { return in_transaction_; }

    using CountCache = SharingScope::CountCache;
    using FilteredCountCache = std::map<std::pair<std::string, std::string>, std::pair<std::int64_t, std::uint64_t>>;

    std::unique_ptr<vuv::store::Store> store_;
    std::string path_;
    Catalog catalog_;
    MetaTable meta_;
    RootsMap roots_;
    std::map<std::string, IdIndex, std::less<>> id_indexes_;
    std::map<std::string, ConflictIndex, std::less<>> conflict_indexes_;
    std::map<std::string, ColIndex, std::less<>> col_indexes_;
    std::map<std::string, OrderedColIndex, std::less<>> ordered_indexes_;
    // The ordered indexes of a table's other indexed columns, by (table, column). The one in
    // ordered_indexes_ is what persistence and sharing carry; a query ordering by another
    // column gets its own here instead of replacing it, so alternating orders rebuild nothing.
    std::map<std::pair<std::string, std::string>, OrderedColIndex, std::less<>> more_ordered_indexes_;
    // vec_label -> rows of the tables whose vec_label no CREATE INDEX covers. Built on first
    // use and kept in step like the others; never persisted or shared (the sidecar carries
    // the indexes CREATE INDEX asked for), so a reader drops it whenever its view moves.
    std::map<std::string, ColIndex, std::less<>> label_indexes_;
    CountCache count_cache_;                   // table -> (generation, count)
    FilteredCountCache filtered_count_cache_;  // (table, SQL text) -> (generation, count)
    // Parsed statements by trimmed text, shared so a hit costs no copy of the tree.
    std::unordered_map<std::string, std::shared_ptr<const Stmt>, TextHash, std::equal_to<>> statement_cache_;
    bool in_transaction_ = false;
    bool statement_failed_ = false;
    bool query_only_ = false;
    std::int64_t busy_timeout_ = 0;
    bool read_only_ = false;

    // Drops every per-table index and count entry of one table (rename, drop).
    void forget_table(std::string_view table);
    // Columns named by at least one non-partial index of the table, sorted by name.
    std::vector<std::string> catalog_col_index_columns(std::string_view table) const;
    // Drops the ordered indexes of the table's other columns (more_ordered_indexes_).
    void forget_more_ordered(std::string_view table);
    // A data change made the table's cached counts unusable.
    void forget_counts(std::string_view table);

    static constexpr size_t STATEMENT_CACHE_LIMIT = 256;
    static constexpr size_t FILTERED_COUNT_CACHE_LIMIT = 64;
};

// The part of the state that persisting and sharing indexes work on.
SharingScope sharing_scope(ConnectionState& state);

}  // namespace vuv::engine
