// The connection's side of index sharing: persisting to and adopting from the sidecar,
// publishing into and adopting from the built-index cache, the demand/pending pacing, and
// explicit snapshots.
//
// Soundness rests on one rule: an index is installed only when the table's current column
// generation equals the one it was built at, the indexed columns are the same set, and it
// comes from the same database file. Everything else (sizes, clocks, bounds) only decides
// how often the shortcut is taken.
#include "engine/sharing/sharing.hpp"

#include <algorithm>

#include "engine/sharing/connection_state.hpp"
#include "engine/sharing/sharing_codec.hpp"
#include "engine/sharing/sharing_registry.hpp"
#include "engine/sharing/sharing_sidecar.hpp"
#include "store/store.hpp"

namespace vuv::engine {

using namespace sharing;

namespace {

struct IndexedTable {
    std::string name;
    std::uint32_t root = 0;
    std::vector<std::string> columns;  // indexed columns, sorted by name
};

// Tables of the roots map with at least one column named by a non-partial index, in name
// order.
std::vector<IndexedTable> indexed_tables(const ConnectionState& conn) {
    std::vector<IndexedTable> out;
    for (const auto& [name, root] : conn.roots_) {
        auto cols = conn.catalog_col_index_columns(name);
        if (!cols.empty()) out.push_back(IndexedTable{name, root, std::move(cols)});
    }
    return out;
}

bool same_set(std::vector<std::string> a, std::vector<std::string> b) {
    if (a.size() != b.size()) return false;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

// The database as the adopted-value registries name it; none when the file cannot be
// examined (then nothing is shared).
std::optional<std::string> database_key(const ConnectionState& conn) {
    auto id = file_identity(conn.path_);
    if (!id) return std::nullopt;
    return conn.path_ + '\n' + *id;
}

TableKey table_key(const ConnectionState& conn, std::string_view table) {
    return TableKey{conn.path_, std::string(table)};
}

std::optional<std::int64_t> generation_of(ConnectionState& conn, std::string_view table) {
    auto g = conn.meta_.col_generation(conn.store(), table);
    if (!g) return std::nullopt;
    return *g;
}

std::optional<std::uint64_t> count_cells(ConnectionState& conn, std::uint32_t root) {
    auto n = conn.store().tree(root).count_cells();
    if (!n) return std::nullopt;
    return *n;
}

// The index under the catalog's column list, in its order: the connection replaces a column
// index whose list differs from the catalog's by a single name or by order, so an adopted
// one must carry exactly that list.
ColIndex with_columns(const ColIndex& index, const std::vector<std::string>& columns) {
    return index.with_columns(columns);
}

bool ordered_column_indexed(const IndexedTable& t, const OrderedColIndex& o) {
    return std::find(t.columns.begin(), t.columns.end(), o.column()) != t.columns.end();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Sidecar

EngineResult<void> persist_col_indexes(ConnectionState& conn) {
    if (conn.in_transaction_)
        return fail(EngineError::general("persist_col_indexes: cannot persist while a transaction is open"));
    if (conn.read_only_) return {};

    PersistedColIndexes record;
    record.database = file_identity(conn.path_);
    if (!record.database)
        return fail(EngineError::general("persist_col_indexes: write error: cannot examine the database file"));
    for (const auto& t : indexed_tables(conn)) {
        VUV_CHECK(ensure_read_model_built(conn, t.name));
        const std::int64_t generation = VUV_TRY(conn.meta_.col_generation(conn.store(), t.name));
        auto count = conn.store().tree(t.root).count_cells();
        if (!count) return fail(EngineError::from_store(count.error()));
        PersistedTableIndex p;
        p.table = t.name;
        p.columns = t.columns;
        p.generation = generation;
        p.row_count = *count;
        p.index = conn.col_indexes_.find(t.name)->second;
        p.id_index = conn.id_indexes_.find(t.name)->second;
        const auto table_columns = VUV_TRY(conn.catalog_.column_names(t.name));
        p.id_entries = VUV_TRY(IdIndex::entries(conn.store(), t.root, table_columns));
        if (auto o = conn.ordered_indexes_.find(t.name); o != conn.ordered_indexes_.end()) {
            p.ordered_index = o->second;
        }
        record.tables.push_back(std::move(p));
    }

    auto bytes = encode_sidecar(record);
    if (!bytes) return fail(EngineError::general("persist_col_indexes: encode error: " + bytes.error()));
    auto written = write_sidecar(conn.path_, *bytes);
    if (!written) {
        const char* what = written.error().step == SidecarWriteError::Step::Rename ? "rename" : "write";
        return fail(
            EngineError::general(std::string("persist_col_indexes: ") + what + " error: " + written.error().text));
    }
    return {};
}

void adopt_persisted_indexes(ConnectionState& conn) {
    const SharedRecord record = read_sidecar(sidecar_path_for(conn.path_));
    if (!record || record->format_version != SIDECAR_FORMAT_VERSION) return;
    const auto identity = file_identity(conn.path_);
    // The sidecar is shared by every database in the folder: take only this one's record.
    if (record->database && record->database != identity) return;
    const auto db = database_key(conn);
    if (!db) return;

    const auto tables = indexed_tables(conn);
    std::vector<std::string> adopted;
    for (const auto& p : record->tables) {
        auto t = std::find_if(tables.begin(), tables.end(), [&](const auto& x) { return x.name == p.table; });
        if (t == tables.end()) continue;
        if (!same_set(t->columns, p.columns) || !same_set(t->columns, p.index.columns())) continue;
        const auto generation = generation_of(conn, p.table);
        if (!generation || *generation != p.generation) continue;
        const GenerationKey key{*db, p.table, *generation};
        auto rows = row_count_find(key);
        if (!rows) {
            rows = count_cells(conn, t->root);
            if (!rows) continue;
            row_count_store(key, *rows);
        }
        if (*rows != p.row_count) continue;

        conn.col_indexes_.insert_or_assign(p.table, with_columns(p.index, t->columns));
        if (p.id_index.built()) conn.id_indexes_.insert_or_assign(p.table, p.id_index);
        if (p.ordered_index.built() && ordered_column_indexed(*t, p.ordered_index)) {
            conn.ordered_indexes_.insert_or_assign(p.table, p.ordered_index);
        }
        adopted.push_back(p.table);
    }
    if (conn.read_only_) return;
    // A writer's own changes must never reach the decoded record other opens adopt.
    for (const auto& table : adopted) {
        auto& col = conn.col_indexes_.find(table)->second;
        col = col.private_copy();
        if (auto id = conn.id_indexes_.find(table); id != conn.id_indexes_.end())
            id->second = id->second.private_copy();
        if (auto o = conn.ordered_indexes_.find(table); o != conn.ordered_indexes_.end())
            o->second = o->second.private_copy();
    }
}

// ---------------------------------------------------------------------------------------
// Built-index cache

EngineResult<void> ensure_read_model_built(ConnectionState& conn, std::string_view table) {
    auto root = conn.roots_.find(table);
    if (root == conn.roots_.end()) return {};
    auto columns = conn.catalog_col_index_columns(table);
    if (columns.empty()) return {};
    const auto table_columns = VUV_TRY(conn.catalog_.column_names(table));
    auto col = conn.col_indexes_.find(table);
    if (col == conn.col_indexes_.end()) {
        col = conn.col_indexes_.emplace(std::string(table), ColIndex(std::move(columns))).first;
    } else if (col->second.columns() != columns) {
        // Made before an index was added: it would be published under a column list that
        // no connection adopts, and queries replace it anyway.
        col->second = ColIndex(std::move(columns));
    }
    VUV_CHECK(col->second.ensure_built(conn.store(), root->second, table_columns));
    auto id = conn.id_indexes_.find(table);
    if (id == conn.id_indexes_.end()) id = conn.id_indexes_.emplace(std::string(table), IdIndex()).first;
    VUV_CHECK(id->second.ensure_built(conn.store(), root->second, table_columns));
    return {};
}

void maybe_publish_built_indexes(ConnectionState& conn, std::string_view table) {
    auto col = conn.col_indexes_.find(table);
    if (col == conn.col_indexes_.end() || !col->second.built()) return;
    auto root = conn.roots_.find(table);
    if (root == conn.roots_.end()) return;
    const auto generation = generation_of(conn, table);
    if (!generation) return;
    const auto db = database_key(conn);
    if (!db) return;

    std::optional<std::uint64_t> rows;
    if (!conn.read_only_) {
        rows = count_cells(conn, root->second);
    } else if (auto c = conn.count_cache_.find(table); c != conn.count_cache_.end() && c->second.first == *generation) {
        rows = c->second.second;
    }
    auto id = conn.id_indexes_.find(table);
    built_offer(GenerationKey{*db, std::string(table), *generation}, col->second,
                id != conn.id_indexes_.end() ? id->second : IdIndex(), rows);
}

void publish_indexes_on_demand(ConnectionState& conn) {
    if (conn.read_only_ || conn.in_transaction_) return;
    const auto now = Clock::now();
    for (const auto& t : indexed_tables(conn)) {
        const TableKey key = table_key(conn, t.name);
        if (!demand_active(key, now)) continue;
        if (!clock_claim(PaceClock::Publish, key, now)) {
            pending_add(key);
            continue;
        }
        if (!ensure_read_model_built(conn, t.name)) continue;
        maybe_publish_built_indexes(conn, t.name);
        pending_remove(key);
    }
}

void serve_pending_publications(ConnectionState& conn) {
    if (conn.read_only_ || conn.in_transaction_) return;
    const auto tables = pending_tables(conn.path_);
    if (tables.empty()) return;
    const auto now = Clock::now();
    for (const auto& table : tables) {
        const TableKey key = table_key(conn, table);
        if (!demand_active(key, now)) {
            pending_remove(key);
            continue;
        }
        if (!clock_claim(PaceClock::Serve, key, now)) continue;
        if (!ensure_read_model_built(conn, table)) continue;
        maybe_publish_built_indexes(conn, table);
        pending_remove(key);
    }
}

EngineResult<void> publish_read_models(ConnectionState& conn) {
    if (conn.read_only_) return fail(EngineError::general("publish_read_models: connection is not read-write"));
    if (conn.in_transaction_)
        return fail(EngineError::general("publish_read_models: cannot run inside an open transaction"));
    for (const auto& t : indexed_tables(conn)) {
        VUV_CHECK(ensure_read_model_built(conn, t.name));
        maybe_publish_built_indexes(conn, t.name);
    }
    return {};
}

void adopt_from_built_cache_or_demand(ConnectionState& conn) {
    if (!conn.read_only_) return;
    const auto db = database_key(conn);
    const auto now = Clock::now();
    for (const auto& t : indexed_tables(conn)) {
        const auto generation = generation_of(conn, t.name);
        if (!generation) continue;
        auto col = conn.col_indexes_.find(t.name);
        auto id = conn.id_indexes_.find(t.name);
        const bool col_built = col != conn.col_indexes_.end() && col->second.built();
        const bool id_built = id != conn.id_indexes_.end() && id->second.built();
        const bool counted = conn.count_cache_.contains(t.name);
        if (db && !(col_built && id_built && counted)) {
            auto entry = built_find(GenerationKey{*db, t.name, *generation});
            if (entry && same_set(entry->col.columns(), t.columns)) {
                if (!col_built) conn.col_indexes_.insert_or_assign(t.name, with_columns(entry->col, t.columns));
                if (entry->id.built() && !id_built) conn.id_indexes_.insert_or_assign(t.name, entry->id);
                if (entry->row_count)
                    conn.count_cache_.insert_or_assign(t.name, std::pair{*generation, *entry->row_count});
            }
        }
        demand_record(table_key(conn, t.name), now);
    }
}

// ---------------------------------------------------------------------------------------
// Snapshots

IndexSnapshot export_built_indexes(ConnectionState& conn) {
    auto entries = std::make_shared<std::vector<IndexSnapshotEntry>>();
    if (conn.in_transaction_) return entries;
    const auto identity = file_identity(conn.path_);
    if (!identity) return entries;
    for (const auto& [table, col] : conn.col_indexes_) {
        if (!col.built()) continue;
        const auto generation = generation_of(conn, table);
        if (!generation) continue;
        IndexSnapshotEntry e;
        e.table = table;
        e.generation = *generation;
        e.database = *identity;
        e.col = col;
        if (auto id = conn.id_indexes_.find(table); id != conn.id_indexes_.end()) e.id = id->second;
        if (auto o = conn.ordered_indexes_.find(table); o != conn.ordered_indexes_.end()) e.ordered = o->second;
        entries->push_back(std::move(e));
    }
    return entries;
}

void adopt_built_indexes(ConnectionState& conn, const IndexSnapshot& snapshot) {
    if (!snapshot) return;
    const auto identity = file_identity(conn.path_);
    if (!identity) return;
    for (const auto& e : *snapshot) {
        if (e.database != *identity) continue;
        auto col = conn.col_indexes_.find(e.table);
        if (col != conn.col_indexes_.end() && col->second.built()) continue;
        if (!conn.roots_.contains(e.table)) continue;
        const auto columns = conn.catalog_col_index_columns(e.table);
        if (columns.empty() || !same_set(columns, e.col.columns())) continue;
        const auto generation = generation_of(conn, e.table);
        if (!generation || *generation != e.generation) continue;

        conn.col_indexes_.insert_or_assign(e.table, with_columns(e.col, columns));
        auto id = conn.id_indexes_.find(e.table);
        if (e.id.built() && (id == conn.id_indexes_.end() || !id->second.built())) {
            conn.id_indexes_.insert_or_assign(e.table, e.id);
        }
        auto o = conn.ordered_indexes_.find(e.table);
        if (e.ordered && e.ordered->built() && (o == conn.ordered_indexes_.end() || !o->second.built()) &&
            std::find(columns.begin(), columns.end(), e.ordered->column()) != columns.end()) {
            conn.ordered_indexes_.insert_or_assign(e.table, *e.ordered);
        }
    }
}

}  // namespace vuv::engine
