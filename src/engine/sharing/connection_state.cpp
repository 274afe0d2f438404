/*
 * Clears a table's cached indexes and counts, and hands the sharing code its view of the
 * connection state through sharing_scope.
 */
#include "engine/sharing/connection_state.hpp"

#include "store/store.hpp"

namespace vuv::engine {

ConnectionState::ConnectionState() = default;
ConnectionState::~ConnectionState() = default;

// The five per-table maps are keyed by table name alone, so one lookup each suffices. The (table,
// column) ordered indexes and both count caches need their own passes, done by the two helpers
// below.
void ConnectionState::forget_table(std::string_view table) {
    if (auto it = id_indexes_.find(table); it != id_indexes_.end()) id_indexes_.erase(it);
    if (auto it = col_indexes_.find(table); it != col_indexes_.end()) col_indexes_.erase(it);
    if (auto it = label_indexes_.find(table); it != label_indexes_.end()) label_indexes_.erase(it);
    if (auto it = conflict_indexes_.find(table); it != conflict_indexes_.end()) conflict_indexes_.erase(it);
    if (auto it = ordered_indexes_.find(table); it != ordered_indexes_.end()) ordered_indexes_.erase(it);
    forget_more_ordered(table);
    forget_counts(table);
}

void ConnectionState::forget_counts(std::string_view table) {
    if (auto it = count_cache_.find(table); it != count_cache_.end()) count_cache_.erase(it);
    // Filtered counts are keyed by (table, SQL text). Every entry whose first half is this table
    // goes, whatever its query.
    std::erase_if(filtered_count_cache_, [&](const auto& entry) { return entry.first.first == table; });
}

void ConnectionState::forget_more_ordered(std::string_view table) {
    std::erase_if(more_ordered_indexes_, [&](const auto& entry) { return entry.first.first == table; });
}

std::vector<std::string> ConnectionState::catalog_col_index_columns(std::string_view table) const {
    return col_index_columns(catalog_, table);
}

SharingScope sharing_scope(ConnectionState& state) {
    // Aggregate initialization is positional, so these fields must stay in SharingScope's
    // declaration order.
    return SharingScope{
        state.store(), state.path_,        state.read_only_,  state.in_transaction_,  state.catalog_,    state.meta_,
        state.roots_,  state.col_indexes_, state.id_indexes_, state.ordered_indexes_, state.count_cache_};
}

}  // namespace vuv::engine
