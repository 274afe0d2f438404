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

#include "common/worker_pool.hpp"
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
std::vector<IndexedTable> indexed_tables(const SharingScope& scope) {
    std::vector<IndexedTable> out;
    for (const auto& [name, root] : scope.roots) {
        auto cols = col_index_columns(scope.catalog, name);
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
std::optional<std::string> database_key(const SharingScope& scope) {
    auto id = file_identity(scope.path);
    if (!id) return std::nullopt;
    return scope.path + '\n' + *id;
}

TableKey table_key(const SharingScope& scope, std::string_view table) {
    return TableKey{scope.path, std::string(table)};
}

std::optional<std::int64_t> generation_of(const SharingScope& scope, std::string_view table) {
    auto g = scope.meta.col_generation(scope.store, table);
    if (!g) return std::nullopt;
    return *g;
}

std::optional<std::uint64_t> count_cells(const SharingScope& scope, std::uint32_t root) {
    auto n = scope.store.tree(root).count_cells();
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

std::vector<std::string> col_index_columns(const Catalog& catalog, std::string_view table) {
    std::vector<std::string> columns;
    for (auto& [column, partial] : catalog.indexed_columns(table))
        if (!partial) columns.push_back(column);
    std::sort(columns.begin(), columns.end());
    return columns;
}

// ---------------------------------------------------------------------------------------
// Sidecar

EngineResult<void> persist_col_indexes(const SharingScope& scope) {
    if (scope.in_transaction)
        return fail(EngineError::general("persist_col_indexes: cannot persist while a transaction is open"));
    if (scope.read_only) return {};

    PersistedColIndexes record;
    record.database = file_identity(scope.path);
    if (!record.database)
        return fail(EngineError::general("persist_col_indexes: write error: cannot examine the database file"));
    for (const auto& t : indexed_tables(scope)) {
        VUV_CHECK(ensure_read_model_built(scope, t.name));
        const std::int64_t generation = VUV_TRY(scope.meta.col_generation(scope.store, t.name));
        auto count = scope.store.tree(t.root).count_cells();
        if (!count) return fail(EngineError::from_store(count.error()));
        PersistedTableIndex p;
        p.table = t.name;
        p.columns = t.columns;
        p.generation = generation;
        p.row_count = *count;
        p.index = scope.col_indexes.find(t.name)->second;
        p.id_index = scope.id_indexes.find(t.name)->second;
        const auto table_columns = VUV_TRY(scope.catalog.column_names(t.name));
        p.id_entries = VUV_TRY(IdIndex::entries(scope.store, t.root, table_columns));
        if (auto o = scope.ordered_indexes.find(t.name); o != scope.ordered_indexes.end()) {
            p.ordered_index = o->second;
        }
        record.tables.push_back(std::move(p));
    }

    auto bytes = encode_sidecar(record);
    if (!bytes) return fail(EngineError::general("persist_col_indexes: encode error: " + bytes.error()));
    auto written = write_sidecar(scope.path, *bytes);
    if (!written) {
        const char* what = written.error().step == SidecarWriteError::Step::Rename ? "rename" : "write";
        return fail(
            EngineError::general(std::string("persist_col_indexes: ") + what + " error: " + written.error().text));
    }
    return {};
}

void adopt_persisted_indexes(const SharingScope& scope) {
    const std::string path = sidecar_path_for(scope.path);
    if (!sidecar_present(path)) return;
    const auto db = database_key(scope);
    if (!db) return;

    // What a record's table is checked against: its generation and its row count. Reading
    // the record needs no store and counting the rows (a walk over the leaves) needs
    // nothing from the record, so both cores share the work: one counts the rows not yet
    // known while the other walks the record, reading the pieces it needs itself until the
    // count is done and that core reads ahead of it. Only one thread uses the store
    // meanwhile, and the caller waits for all.
    const auto tables = indexed_tables(scope);
    std::vector<std::optional<std::int64_t>> generations(tables.size());
    std::vector<std::optional<std::uint64_t>> rows(tables.size());
    std::vector<size_t> to_count;
    for (size_t i = 0; i < tables.size(); ++i) {
        generations[i] = generation_of(scope, tables[i].name);
        if (!generations[i]) continue;
        rows[i] = row_count_find(GenerationKey{*db, tables[i].name, *generations[i]});
        if (!rows[i]) to_count.push_back(i);
    }
    SidecarReading reading(path);
    const size_t counting = to_count.empty() ? 0 : 1;
    const size_t pieces = reading.pieces();
    SharedRecord record;
    vuv::parallel_for(counting + 1 + pieces, [&](size_t task) {
        if (task < counting) {
            for (size_t i : to_count) {
                rows[i] = count_cells(scope, tables[i].root);
                if (rows[i]) row_count_store(GenerationKey{*db, tables[i].name, *generations[i]}, *rows[i]);
            }
        } else if (task == counting) {
            record = reading.finish();
        } else {
            reading.read_piece(task - counting - 1);
        }
    });
    if (!record || record->format_version != SIDECAR_FORMAT_VERSION) return;
    // The sidecar is shared by every database in the folder: take only this one's record.
    if (record->database && record->database != file_identity(scope.path)) return;

    std::vector<std::string> adopted;
    for (const auto& p : record->tables) {
        auto t = std::find_if(tables.begin(), tables.end(), [&](const auto& x) { return x.name == p.table; });
        if (t == tables.end()) continue;
        const size_t i = static_cast<size_t>(t - tables.begin());
        if (!same_set(t->columns, p.columns) || !same_set(t->columns, p.index.columns())) continue;
        if (!generations[i] || *generations[i] != p.generation) continue;
        if (!rows[i] || *rows[i] != p.row_count) continue;

        scope.col_indexes.insert_or_assign(p.table, with_columns(p.index, t->columns));
        if (p.id_index.built()) scope.id_indexes.insert_or_assign(p.table, p.id_index);
        if (p.ordered_index.built() && ordered_column_indexed(*t, p.ordered_index)) {
            scope.ordered_indexes.insert_or_assign(p.table, p.ordered_index);
        }
        adopted.push_back(p.table);
    }
    if (scope.read_only) return;
    // A writer's own changes must never reach the decoded record other opens adopt.
    for (const auto& table : adopted) {
        auto& col = scope.col_indexes.find(table)->second;
        col = col.private_copy();
        if (auto id = scope.id_indexes.find(table); id != scope.id_indexes.end())
            id->second = id->second.private_copy();
        if (auto o = scope.ordered_indexes.find(table); o != scope.ordered_indexes.end())
            o->second = o->second.private_copy();
    }
}

// ---------------------------------------------------------------------------------------
// Built-index cache

EngineResult<void> ensure_read_model_built(const SharingScope& scope, std::string_view table) {
    auto root = scope.roots.find(table);
    if (root == scope.roots.end()) return {};
    auto columns = col_index_columns(scope.catalog, table);
    if (columns.empty()) return {};
    const auto table_columns = VUV_TRY(scope.catalog.column_names(table));
    auto col = scope.col_indexes.find(table);
    if (col == scope.col_indexes.end()) {
        col = scope.col_indexes.emplace(std::string(table), ColIndex(std::move(columns))).first;
    } else if (col->second.columns() != columns) {
        // Made before an index was added: it would be published under a column list that
        // no connection adopts, and queries replace it anyway.
        col->second = ColIndex(std::move(columns));
    }
    VUV_CHECK(col->second.ensure_built(scope.store, root->second, table_columns));
    auto id = scope.id_indexes.find(table);
    if (id == scope.id_indexes.end()) id = scope.id_indexes.emplace(std::string(table), IdIndex()).first;
    VUV_CHECK(id->second.ensure_built(scope.store, root->second, table_columns));
    return {};
}

void maybe_publish_built_indexes(const SharingScope& scope, std::string_view table) {
    // A reader builds what its statements need: the id index alone, or one probed column.
    // Either is worth as much to the next reader of the same generation as a whole set.
    auto col = scope.col_indexes.find(table);
    auto id = scope.id_indexes.find(table);
    const bool col_any = col != scope.col_indexes.end() && col_progress(col->second) > 0;
    const bool id_built = id != scope.id_indexes.end() && id->second.built();
    if (!col_any && !id_built) return;
    const auto columns = col_index_columns(scope.catalog, table);
    // Adopters look only at tables with indexed columns, under exactly those columns.
    if (columns.empty()) return;
    if (col != scope.col_indexes.end() && !same_set(col->second.columns(), columns)) return;
    auto root = scope.roots.find(table);
    if (root == scope.roots.end()) return;
    const auto generation = generation_of(scope, table);
    if (!generation) return;
    const auto db = database_key(scope);
    if (!db) return;

    std::optional<std::uint64_t> rows;
    if (!scope.read_only) {
        rows = count_cells(scope, root->second);
    } else if (auto c = scope.count_cache.find(table); c != scope.count_cache.end() && c->second.first == *generation) {
        rows = c->second.second;
    }
    built_offer(GenerationKey{*db, std::string(table), *generation},
                col != scope.col_indexes.end() ? col->second : ColIndex(columns), id_built ? id->second : IdIndex(),
                rows);
}

void publish_indexes_on_demand(const SharingScope& scope) {
    if (scope.read_only || scope.in_transaction) return;
    const auto now = Clock::now();
    for (const auto& t : indexed_tables(scope)) {
        const TableKey key = table_key(scope, t.name);
        if (!demand_active(key, now)) continue;
        if (!clock_claim(PaceClock::Publish, key, now)) {
            pending_add(key);
            continue;
        }
        if (!ensure_read_model_built(scope, t.name)) continue;
        maybe_publish_built_indexes(scope, t.name);
        pending_remove(key);
    }
}

void serve_pending_publications(const SharingScope& scope) {
    if (scope.read_only || scope.in_transaction) return;
    const auto tables = pending_tables(scope.path);
    if (tables.empty()) return;
    const auto now = Clock::now();
    for (const auto& table : tables) {
        const TableKey key = table_key(scope, table);
        if (!demand_active(key, now)) {
            pending_remove(key);
            continue;
        }
        if (!clock_claim(PaceClock::Serve, key, now)) continue;
        if (!ensure_read_model_built(scope, table)) continue;
        maybe_publish_built_indexes(scope, table);
        pending_remove(key);
    }
}

EngineResult<void> publish_read_models(const SharingScope& scope) {
    if (scope.read_only) return fail(EngineError::general("publish_read_models: connection is not read-write"));
    if (scope.in_transaction)
        return fail(EngineError::general("publish_read_models: cannot run inside an open transaction"));
    for (const auto& t : indexed_tables(scope)) {
        VUV_CHECK(ensure_read_model_built(scope, t.name));
        maybe_publish_built_indexes(scope, t.name);
    }
    return {};
}

void adopt_from_built_cache_or_demand(const SharingScope& scope) {
    if (!scope.read_only) return;
    const auto db = database_key(scope);
    const auto now = Clock::now();
    for (const auto& t : indexed_tables(scope)) {
        const auto generation = generation_of(scope, t.name);
        if (!generation) continue;
        auto col = scope.col_indexes.find(t.name);
        auto id = scope.id_indexes.find(t.name);
        const bool col_built = col != scope.col_indexes.end() && col->second.built();
        const bool id_built = id != scope.id_indexes.end() && id->second.built();
        const bool counted = scope.count_cache.contains(t.name);
        if (db && !(col_built && id_built && counted)) {
            auto entry = built_find(GenerationKey{*db, t.name, *generation});
            if (entry && same_set(entry->col.columns(), t.columns)) {
                // Published by a reader, the entry's column index may have some columns
                // built, or none: it replaces this connection's only where it has more.
                const size_t own = col != scope.col_indexes.end() ? col_progress(col->second) : 0;
                if (col_progress(entry->col) > own)
                    scope.col_indexes.insert_or_assign(t.name, with_columns(entry->col, t.columns));
                if (entry->id.built() && !id_built) scope.id_indexes.insert_or_assign(t.name, entry->id);
                if (entry->row_count)
                    scope.count_cache.insert_or_assign(t.name, std::pair{*generation, *entry->row_count});
            }
        }
        demand_record(table_key(scope, t.name), now);
    }
}

// ---------------------------------------------------------------------------------------
// Snapshots

IndexSnapshot export_built_indexes(const SharingScope& scope) {
    auto entries = std::make_shared<std::vector<IndexSnapshotEntry>>();
    if (scope.in_transaction) return entries;
    const auto identity = file_identity(scope.path);
    if (!identity) return entries;
    for (const auto& [table, col] : scope.col_indexes) {
        if (!col.built()) continue;
        const auto generation = generation_of(scope, table);
        if (!generation) continue;
        IndexSnapshotEntry e;
        e.table = table;
        e.generation = *generation;
        e.database = *identity;
        e.col = col;
        if (auto id = scope.id_indexes.find(table); id != scope.id_indexes.end()) e.id = id->second;
        if (auto o = scope.ordered_indexes.find(table); o != scope.ordered_indexes.end()) e.ordered = o->second;
        entries->push_back(std::move(e));
    }
    return entries;
}

void adopt_built_indexes(const SharingScope& scope, const IndexSnapshot& snapshot) {
    if (!snapshot) return;
    const auto identity = file_identity(scope.path);
    if (!identity) return;
    for (const auto& e : *snapshot) {
        if (e.database != *identity) continue;
        auto col = scope.col_indexes.find(e.table);
        if (col != scope.col_indexes.end() && col->second.built()) continue;
        if (!scope.roots.contains(e.table)) continue;
        const auto columns = col_index_columns(scope.catalog, e.table);
        if (columns.empty() || !same_set(columns, e.col.columns())) continue;
        const auto generation = generation_of(scope, e.table);
        if (!generation || *generation != e.generation) continue;

        scope.col_indexes.insert_or_assign(e.table, with_columns(e.col, columns));
        auto id = scope.id_indexes.find(e.table);
        if (e.id.built() && (id == scope.id_indexes.end() || !id->second.built())) {
            scope.id_indexes.insert_or_assign(e.table, e.id);
        }
        auto o = scope.ordered_indexes.find(e.table);
        if (e.ordered && e.ordered->built() && (o == scope.ordered_indexes.end() || !o->second.built()) &&
            std::find(columns.begin(), columns.end(), e.ordered->column()) != columns.end()) {
            scope.ordered_indexes.insert_or_assign(e.table, *e.ordered);
        }
    }
}

}  // namespace vuv::engine
