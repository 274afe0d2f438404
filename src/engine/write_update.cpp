// UPDATE: constant SET values, the rows found through the id index, the column index or a
// scan, every row rewritten inside one transaction, then the indexes brought in step.
#include "common/quoted.hpp"
#include "engine/eval.hpp"
#include "engine/lexer.hpp"
#include "engine/recognise.hpp"
#include "engine/select.hpp"
#include "engine/write.hpp"
#include "engine/write_rows.hpp"
#include "store/codec.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace vuv::engine {

namespace {

// A null WHERE accepts every row. Otherwise only Truth::True accepts, so any other outcome rejects
// the row.
bool holds(const Expr* where, const Row& row) { return where == nullptr || eval_predicate(*where, row) == Truth::True; }

// The rows WHERE selects, each once, and whether a full scan found them.
struct FoundRows {
    // At most one row per row key, once rows_to_update has removed duplicates.
    std::vector<Row> rows;
    // True when the rows came from a full scan rather than the id or column index; execute_update
    // then invalidates the id index.
    bool by_scan = false;
};

// Builds the id index if needed, then fetches the row for each key filed under the id. A key whose
// fetch finds no row is skipped. WHERE is tested again on each row because it may hold conditions
// besides the id.
EngineResult<std::vector<Row>> rows_by_id(vuv::store::Store& store, std::uint32_t root, IdIndex& id_index,
                                          const std::vector<std::string>& columns, const std::string& id,
                                          const Expr* where) {
    std::vector<Row> out;
    if (auto r = id_index.ensure_built(store, root, columns); !r) return fail(std::move(r).error());
    // Every holder of the id: plain INSERTs allow repeated ids, and the UPDATE must change
    // the rows a scan would.
    for (RowKey key : id_index.lookup_all(id)) {
        auto row = fetch_row(store, root, key, columns);
        if (!row) return fail(std::move(row).error());
        if (*row && holds(where, **row)) out.push_back(std::move(**row));
    }
    return out;
}

EngineResult<std::vector<Row>> rows_by_id_list(vuv::store::Store& store, std::uint32_t root, IdIndex& id_index,
                                               const std::vector<std::string>& columns,
                                               const std::vector<std::string>& ids, const Expr* where) {
    if (auto r = id_index.ensure_built(store, root, columns); !r) return fail(std::move(r).error());
    // Each key remembers the id that first led to it, which the scan fallback below needs.
    std::vector<std::pair<RowKey, const std::string*>> keys;
    std::unordered_set<RowKey> seen;
    for (const auto& id : ids) {
        for (RowKey key : id_index.lookup_all(id)) {
            // Keys are deduplicated, so an id listed twice, or two ids that both lead to one row,
            // yield that key once.
            if (seen.insert(key).second) keys.emplace_back(key, &id);
        }
    }
    std::vector<Row> out;
    for (const auto& [key, id] : keys) {
        auto row = fetch_row(store, root, key, columns);
        if (!row) return fail(std::move(row).error());
        if (*row) {
            if (holds(where, **row)) out.push_back(std::move(**row));
            continue;
        }
        // A key with no row falls back to first_id_match_by_scan for its id, which gives at most
        // one row. That row may repeat one already found, and rows_to_update drops the repeat.
        auto found = first_id_match_by_scan(store, root, columns, *id, where);
        if (!found) return fail(std::move(found).error());
        if (*found) out.push_back(std::move(**found));
    }
    return out;
}

// Column-index probes; none when a probed key is missing from the tree (the index is then
// dropped and the caller scans).
EngineResult<std::optional<std::vector<Row>>> rows_by_probes(vuv::store::Store& store, std::uint32_t root,
                                                             ColIndex& col_index,
                                                             const std::vector<std::string>& columns,
                                                             const std::vector<std::pair<std::string, Value>>& probes,
                                                             const Expr* where) {
    if (auto r = col_index.ensure_built(store, root, columns); !r) return fail(std::move(r).error());
    std::vector<RowKey> keys;
    std::unordered_set<RowKey> seen;
    for (const auto& [column, value] : probes) {
        // Probes form a union: each probed column and value adds its keys, deduplicated.
        for (RowKey k : col_index.probe(column, value)) {
            if (seen.insert(k).second) keys.push_back(k);
        }
    }
    // get_many receives the keys in ascending order.
    std::sort(keys.begin(), keys.end());
    auto cells = store.tree(root).get_many(keys);
    if (!cells) return fail(EngineError::from_store(cells.error()));
    // A count mismatch, for example 5 keys but 4 cells, means some indexed key has no row in the
    // tree.
    if (cells->size() != keys.size()) {
        col_index.invalidate();
        return std::optional<std::vector<Row>>();
    }
    std::vector<Row> out;
    for (auto& [key, record] : *cells) {
        auto row = decode_to_row(record, columns);
        if (!row) return fail(std::move(row).error());
        // execute_update reads each row's key from ROWKEY_COLUMN, so it is filled from the tree
        // key.
        row->set(ROWKEY_COLUMN, int_value(key));
        if (holds(where, *row)) out.push_back(std::move(*row));
    }
    return std::optional<std::vector<Row>>(std::move(out));
}

EngineResult<FoundRows> rows_to_update(vuv::store::Store& store, std::uint32_t root,
                                       const std::vector<std::string>& columns, const Expr* where,
                                       WriteIndexes indexes) {
    FoundRows found;
    std::optional<std::vector<Row>> rows;
    // The id paths apply only to WHERE forms that extract_id_eq or extract_id_in recognise. Either
    // one sets rows even when it finds nothing, so no other path runs after it.
    if (where != nullptr && indexes.id != nullptr) {
        if (auto id = extract_id_eq(*where)) {
            auto r = rows_by_id(store, root, *indexes.id, columns, *id, where);
            if (!r) return fail(std::move(r).error());
            rows = std::move(*r);
        } else if (auto ids = extract_id_in(*where)) {
            auto r = rows_by_id_list(store, root, *indexes.id, columns, *ids, where);
            if (!r) return fail(std::move(r).error());
            rows = std::move(*r);
        }
    }
    // Reached only when no id path applied. An empty optional from rows_by_probes leaves rows
    // unset and falls through to the scan.
    if (!rows && where != nullptr && indexes.col != nullptr) {
        if (auto probes = indexed_in_columns(*where, indexes.col->columns())) {
            auto r = rows_by_probes(store, root, *indexes.col, columns, *probes, where);
            if (!r) return fail(std::move(r).error());
            rows = std::move(*r);
        }
    }
    if (!rows) {
        rows.emplace();
        // No extra columns are requested, so the partial row holds only WHERE's columns and the
        // key. Each matched row is therefore decoded again in full from its record.
        auto r = scan_where(
            store, root, columns, where, {},
            [&](Row& partial, std::span<const std::uint8_t> record, bool matched) -> EngineResult<void> {
                if (!matched) return {};
                auto row = decode_to_row(record, columns);
                if (!row) return fail(std::move(row).error());
                row->set(ROWKEY_COLUMN, partial.get_or_null(ROWKEY_COLUMN));
                rows->push_back(std::move(*row));
                return {};
            });
        if (!r) return fail(std::move(r).error());
        found.by_scan = true;
    }
    // Later copies of a key are dropped and the first is kept. Rows without an integer key are all
    // kept.
    std::unordered_set<RowKey> seen;
    for (Row& row : *rows) {
        const Value* k = row.get(ROWKEY_COLUMN);
        if (k != nullptr && k->is_integer() && !seen.insert(k->as_integer()).second) continue;
        found.rows.push_back(std::move(row));
    }
    return found;
}

}  // namespace

EngineResult<WriteResult> execute_update(const UpdateStmt& stmt, WriteContext ctx, std::vector<Value> positional,
                                         std::optional<Binder::NamedMap> named, bool in_transaction,
                                         WriteIndexes indexes) {
    vuv::store::Store& store = ctx.store;
    auto table = write_table(ctx, "update", stmt.table);
    if (!table) return fail(std::move(table).error());
    const std::uint32_t root = table->root;
    const std::vector<std::string>& columns = table->columns;
    // Column metadata supplies each SET column's affinity and the automatic label column.
    auto metas = ctx.catalog.get(stmt.table);
    if (!metas) return fail(std::move(metas).error());

    Binder binder = Binder::of(std::move(positional), std::move(named));
    // SET values are constants, evaluated once before any row is read, each already under
    // its column's affinity.
    std::vector<std::pair<std::string, Value>> sets;
    for (const auto& [column, e] : stmt.assignments) {
        // Each SET expression is bound before WHERE, so its positional placeholders consume
        // parameters first.
        auto v = bind_constant(binder, e);
        if (!v) return fail(std::move(v).error());
        sets.emplace_back(column, coerce_for_column(**metas, column, *v));
    }
    std::optional<Expr> where;
    if (stmt.where_clause) {
        auto bound = binder.bind(*stmt.where_clause);
        if (!bound) return fail(std::move(bound).error());
        where = std::move(*bound);
    }
    // Positional values left over after SET and WHERE are bound mean too many were supplied, and
    // the statement fails before any row is read.
    if (binder.remaining_positional() > 0) return fail(too_many_bindings_error(binder.remaining_positional()));

    auto found = rows_to_update(store, root, columns, where ? &*where : nullptr, indexes);
    if (!found) return fail(std::move(found).error());
    WriteResult result;
    // When no row matches, no transaction is opened and rowcount stays 0.
    if (found->rows.empty()) return result;

    bool sets_indexed = false;
    bool sets_id = false;
    const ColumnMeta* label_column = auto_label_column(**metas);
    bool sets_label = false;
    for (const auto& [column, v] : sets) {
        if (label_column != nullptr && column == label_column->name) sets_label = true;
        if (indexes.col != nullptr && std::find(indexes.col->columns().begin(), indexes.col->columns().end(), column) !=
                                          indexes.col->columns().end()) {
            sets_indexed = true;
        }
        // The id column is matched case-insensitively in ASCII, so SET ID = ... counts too.
        if (iequals_ascii(column, "id")) sets_id = true;
    }

    // Old and new images of a row, kept only when an indexed column is SET, so the column index
    // can move the row's entries after the commit.
    struct Change {
        Row old_row;
        Row new_row;
        RowKey key;
    };
    std::vector<Change> changes;
    // Every row is computed before the first write, so a failure part-way can only be the
    // store's own (which refuses to commit a transaction it failed inside).
    std::vector<std::pair<RowKey, std::vector<Value>>> records;
    records.reserve(found->rows.size());
    for (Row& row : found->rows) {
        // The copy starts as the full old row, so columns that are not SET keep their values. The
        // record is laid out in the table's column order, with NULL for any name the row lacks.
        Row copy = row;
        for (const auto& [column, v] : sets) copy.set(column, v);
        std::vector<Value> values;
        values.reserve(columns.size());
        for (const auto& name : columns) values.push_back(copy.get_or_null(name));
        const RowKey key = row.get_or_null(ROWKEY_COLUMN).as_integer();
        records.emplace_back(key, std::move(values));
        // row is moved out only after its key was read above.
        if (sets_indexed) changes.push_back(Change{std::move(row), std::move(copy), key});
    }

    // The generation moves with every rewrite of an indexed table, not only when an indexed
    // column changes: count caches with a WHERE on any column, the id index of readers and
    // the shared indexes all compare it.
    const bool bump = indexes.col != nullptr;
    // Metadata first, rows last (see write_row in write_insert.cpp).
    auto w = run_in_transaction(ctx, in_transaction, [&](bool& meta_written) -> EngineResult<void> {
        // Label marks are kept for every rewritten record before any row is written, and only when
        // the label column itself is SET.
        if (sets_label) {
            for (const auto& [key, values] : records) {
                if (auto r = keep_label_mark(ctx, stmt.table, **metas, values, meta_written); !r) return r;
            }
        }
        if (bump) {
            meta_written = true;
            if (auto r = ctx.meta.bump_col_generation(store, stmt.table); !r) return r;
        }
        auto tree = store.tree(root);
        // Each new record is encoded and stored under the row's existing key.
        for (const auto& [key, values] : records) {
            auto record = vuv::store::encode_record(values);
            if (auto r = tree.insert(key, record); !r) return fail(EngineError::from_store(r.error()));
        }
        return {};
    });
    if (!w) return fail(std::move(w).error());

    // changes is non-empty only when sets_indexed, which requires indexes.col to be non-null. Each
    // row's old entries are removed before its new ones are added.
    for (const Change& c : changes) {
        indexes.col->remove_row(c.old_row, c.key);
        indexes.col->insert_row(c.new_row, c.key);
    }
    // The ordered index is invalidated on every successful update, whatever columns were SET.
    if (indexes.ordered != nullptr) indexes.ordered->invalidate();
    if (indexes.conflict != nullptr) indexes.conflict->clear();
    // The id index is kept when id was not SET and the rows came through an index. Otherwise it is
    // invalidated.
    if (indexes.id != nullptr && (sets_id || found->by_scan)) indexes.id->invalidate();
    // rowcount counts rows after deduplication; for example, WHERE id IN ('a', 'a') matching one
    // row gives 1.
    result.rowcount = static_cast<std::int64_t>(records.size());
    return result;
}

}  // namespace vuv::engine
