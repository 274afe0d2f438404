// INSERT with its conflict handling (OR IGNORE, OR REPLACE, ON CONFLICT DO NOTHING and
// DO UPDATE), the automatic vec_label, and the many-row INSERT of executemany.
//
// Uniqueness is decided by conflict keys over the values as they are stored: a new row's
// key is formed after column affinity and defaults, exactly as the stored rows' keys are,
// so the conflict index and the fallback scan agree on every conflict.
#include "common/quoted.hpp"
#include "engine/exec/eval.hpp"
#include "engine/index/index_upkeep.hpp"
#include "engine/sql/lexer.hpp"
#include "engine/exec/select.hpp"
#include "engine/exec/write.hpp"
#include "engine/exec/write_rows.hpp"
#include "store/codec.hpp"
#include "store/store.hpp"

#include <limits>

namespace vuv::engine {

namespace {

bool names_vec_label(const std::vector<std::string>& columns) {
    for (const auto& c : columns) {
        if (iequals_ascii(c, "vec_label")) return true;
    }
    return false;
}

bool has_conflict_clause(const InsertStmt& stmt) {
    return stmt.conflict_action.has_value() || stmt.or_ignore || stmt.or_replace;
}

// ON CONFLICT's target; for OR IGNORE / OR REPLACE the primary-key columns in catalog
// order, or the first column of a table without one; otherwise none.
std::vector<std::string> conflict_columns_for(const InsertStmt& stmt, const std::vector<ColumnMeta>& columns) {
    if (!stmt.conflict_columns.empty()) return stmt.conflict_columns;
    if (!stmt.or_ignore && !stmt.or_replace) return {};
    std::vector<std::string> out;
    for (const ColumnMeta& c : columns) {
        if (c.pk) out.push_back(c.name);
    }
    if (out.empty() && !columns.empty()) out.push_back(columns.front().name);
    return out;
}

struct Conflict {
    RowKey key;
    Row row;
};

// The existing row the new values conflict with, through the conflict index when one is
// supplied (built first, over these columns), else by scanning.
EngineResult<std::optional<Conflict>> find_conflict(vuv::store::Store& store, std::uint32_t root, ConflictIndex* index,
                                                    const std::vector<std::string>& conflict_columns,
                                                    const std::vector<std::string>& table_columns,
                                                    const ValueMap& stored, const std::optional<std::string>& key) {
    auto scan = [&]() -> EngineResult<std::optional<Conflict>> {
        auto found = VUV_TRY(scan_conflict(store, root, conflict_columns, stored, table_columns));
        if (!found) return std::optional<Conflict>();
        return std::optional<Conflict>(Conflict{found->first, std::move(found->second)});
    };
    if (index == nullptr) return scan();
    VUV_CHECK(index->ensure_built(store, root, table_columns, conflict_columns));
    if (!key) return std::optional<Conflict>();
    auto owner = index->lookup(*key);
    if (!owner) return std::optional<Conflict>();
    auto row = VUV_TRY(fetch_row(store, root, *owner, table_columns));
    if (!row) return scan();
    return std::optional<Conflict>(Conflict{*owner, std::move(*row)});
}

EngineResult<void> write_record(vuv::store::Store& store, std::uint32_t root, RowKey key,
                                const std::vector<Value>& values) {
    return from_store(store.tree(root).insert(key, vuv::store::encode_record(values)));
}

// One row write with its metadata, inside the statement's transaction. The metadata comes
// first: a failure before the row is written leaves at most a raised label mark or
// generation (both safe to over-count), and the row write itself can only fail in the
// store, which then refuses to commit the transaction it failed inside.
EngineResult<void> write_row(WriteContext ctx, std::string_view table, const std::vector<ColumnMeta>& metas,
                             std::uint32_t root, RowKey key, const std::vector<Value>& values, bool bump_generation,
                             bool& meta_written) {
    VUV_CHECK(keep_label_mark(ctx, table, metas, values, meta_written));
    if (bump_generation) {
        meta_written = true;
        VUV_CHECK(ctx.meta.bump_col_generation(ctx.store, table));
    }
    return write_record(ctx.store, root, key, values);
}

struct InsertOutcome {
    WriteResult result;
    bool wrote = false;  // a row was stored or rewritten
};

// Where a table column's new value comes from, for an INSERT without a conflict clause.
inline constexpr std::ptrdiff_t kNotGiven = -1;   // default or Null
inline constexpr std::ptrdiff_t kAutoLabel = -2;  // the label the table gives

struct InsertTarget {
    std::uint32_t root;
    const std::vector<ColumnMeta>* metas;
    std::vector<std::string> names;
    std::shared_ptr<const RowLayout> layout;  // of the rows handed to the indexes
    const ColumnMeta* label_column = nullptr;
    bool adds_label = false;  // the statement leaves the automatic label to the table
    // Per table column: the position of its value in the statement's VALUES (the last one
    // naming it, by exact name, as the by-name map of new values keeps), kNotGiven or
    // kAutoLabel. Resolved once, so a row of a many-row insert needs no map of names.
    std::vector<std::ptrdiff_t> sources;
};

EngineResult<InsertTarget> resolve_target(const InsertStmt& stmt, WriteContext ctx) {
    auto root = ctx.roots.find(stmt.table);
    if (root == ctx.roots.end()) {
        return fail(EngineError::general("insert: unknown table " + vuv::quoted(stmt.table)));
    }
    const std::vector<ColumnMeta>* metas = VUV_TRY(ctx.catalog.get(stmt.table));
    InsertTarget t{root->second, metas, {}};
    t.names.reserve(metas->size());
    for (const ColumnMeta& c : *metas) t.names.push_back(c.name);
    t.layout = table_row_layout(t.names);
    t.label_column = auto_label_column(*metas);
    t.adds_label = t.label_column != nullptr && !names_vec_label(stmt.columns);
    t.sources.assign(metas->size(), kNotGiven);
    for (size_t j = 0; j < metas->size(); ++j) {
        if (t.adds_label && &(*metas)[j] == t.label_column) t.sources[j] = kAutoLabel;
        for (size_t i = 0; i < stmt.columns.size(); ++i) {
            if (stmt.columns[i] == (*metas)[j].name) t.sources[j] = static_cast<std::ptrdiff_t>(i);
        }
    }
    return t;
}

// The key for the next new row: carried through a many-row insert (its rows are the only
// writes to the tree meanwhile, and an update or replace keeps its row's key), else one
// descent to the largest key.
EngineResult<RowKey> new_row_key(vuv::store::Store& store, std::uint32_t root, const std::optional<RowKey>* carried) {
    if (carried != nullptr && carried->has_value()) return **carried;
    return next_row_key(store, root);
}

// After a row was filed under key. At the largest key nothing is carried, so the next row
// asks the tree and fails as a lone insert would.
void carry_row_key(std::optional<RowKey>* carried, RowKey key) {
    if (carried == nullptr) return;
    if (key == std::numeric_limits<RowKey>::max()) {
        carried->reset();
    } else {
        *carried = key + 1;
    }
}

// A new row's stored values from the VALUES as bound, through the target's sources.
// The values are moved from where the column stores them as they are.
EngineResult<std::vector<Value>> plain_payload(const InsertTarget& target, std::vector<Value>& values,
                                               const std::optional<Value>& label, std::string_view table) {
    const std::vector<ColumnMeta>& metas = *target.metas;
    std::vector<Value> payload;
    payload.reserve(metas.size());
    for (size_t j = 0; j < metas.size(); ++j) {
        const std::ptrdiff_t at = target.sources[j];
        Value* given = nullptr;
        if (at >= 0 && static_cast<size_t>(at) < values.size()) given = &values[static_cast<size_t>(at)];
        // A text under TEXT affinity is stored unchanged: its buffer moves, not copied.
        if (given != nullptr && metas[j].affinity == Affinity::Text && kind_of(*given) == ValueKind::Text) {
            payload.push_back(std::move(*given));
            continue;
        }
        payload.push_back(payload_value(metas[j], at == kAutoLabel && label ? &*label : given));
    }
    VUV_CHECK(enforce_not_null(metas, payload, table));
    return payload;
}

// The new row is filed: before its first row an empty table's indexes are built (empty),
// so they never need a scan (a batch did this for all its rows up front); after it the
// indexes that are built take it.
EngineResult<void> file_new_row(const InsertStmt& stmt, const InsertTarget& target, WriteContext ctx,
                                bool in_transaction, IndexUpkeep& upkeep, bool bump_generation,
                                std::optional<RowKey>* carried, RowKey key, std::vector<Value> payload) {
    VUV_CHECK(run_in_transaction(ctx, in_transaction, [&](bool& meta_written) {
        return write_row(ctx, stmt.table, *target.metas, target.root, key, payload, bump_generation, meta_written);
    }));
    carry_row_key(carried, key);
    // The row is only made for the indexes to read; none built, none to keep in step.
    if (upkeep.any_built()) upkeep.inserted(std::move(payload), target.layout, key);
    return {};
}

EngineResult<void> start_indexes_if_first(vuv::store::Store& store, const InsertTarget& target, IndexUpkeep& upkeep,
                                          RowKey key) {
    if (key == RowKey{1} && !upkeep.gathering() && VUV_TRY(table_is_empty(store, target.root)))
        upkeep.start_empty(target.names);
    return {};
}

// One INSERT into target (resolved once per statement: executemany's rows share it).
// bump_generation: raise the table's column generation with the write (the many-row
// INSERT raises it once for all its rows instead).
EngineResult<InsertOutcome> insert_one(const InsertStmt& stmt, const InsertTarget& target, WriteContext ctx,
                                       Binder& binder, bool in_transaction, const WriteIndexes& indexes,
                                       IndexUpkeep& upkeep, bool bump_generation, std::optional<RowKey>* carried) {
    const std::vector<ColumnMeta>& metas = *target.metas;
    vuv::store::Store& store = ctx.store;

    std::vector<Value> values;
    values.reserve(stmt.values.size());
    for (const Expr& e : stmt.values) values.push_back(VUV_TRY(bind_constant(binder, e)));
    // DO UPDATE's values bind here, after VALUES, in the order the text gives them.
    std::vector<Expr> conflict_values;
    conflict_values.reserve(stmt.conflict_sets.size());
    for (const auto& set : stmt.conflict_sets) conflict_values.push_back(VUV_TRY(binder.bind(set.second)));
    if (binder.remaining_positional() > 0) return fail(too_many_bindings_error(binder.remaining_positional()));

    InsertOutcome out;
    if (!has_conflict_clause(stmt)) {
        // No conflict to look for: the row goes in as given, with the steps (and the
        // errors, in their order) of the general path below.
        std::optional<Value> label;
        if (target.adds_label) {
            VUV_CHECK(ctx.meta.peek_vec_label(store, stmt.table));
            const std::int64_t taken = VUV_TRY(ctx.meta.bump_vec_label(store, stmt.table, !in_transaction));
            label = int_value(taken);
            out.result.lastrowid = taken;
        }
        const RowKey key = VUV_TRY(new_row_key(store, target.root, carried));
        VUV_CHECK(start_indexes_if_first(store, target, upkeep, key));
        std::vector<Value> payload = VUV_TRY(plain_payload(target, values, label, stmt.table));
        VUV_CHECK(
            file_new_row(stmt, target, ctx, in_transaction, upkeep, bump_generation, carried, key, std::move(payload)));
        out.result.rowcount = 1;
        out.wrote = true;
        return out;
    }

    std::vector<std::string> columns = stmt.columns;
    const ColumnMeta* label_column = target.label_column;
    // The automatic label is the next one the table would give; it is taken (the mark
    // written) only when a row is stored with it, so an upsert that updates or ignores
    // leaves the mark where it was.
    std::optional<std::int64_t> pending_label;
    if (target.adds_label) {
        const std::int64_t label = VUV_TRY(ctx.meta.peek_vec_label(store, stmt.table));
        pending_label = label;
        // Under the table's own spelling of the name, so the label is stored, not only reported.
        columns.insert(columns.begin(), label_column->name);
        values.insert(values.begin(), int_value(label));
    }

    ValueMap new_values;
    for (size_t i = 0; i < columns.size(); ++i) {
        new_values[columns[i]] = i < values.size() ? values[i] : null_value();
    }
    auto take_label = [&]() -> EngineResult<void> {
        if (!pending_label) return {};
        const std::int64_t label = VUV_TRY(ctx.meta.bump_vec_label(store, stmt.table, !in_transaction));
        new_values[label_column->name] = int_value(label);
        out.result.lastrowid = label;
        return {};
    };

    const std::vector<std::string> conflict_columns = conflict_columns_for(stmt, metas);
    std::optional<Conflict> conflict;
    if (has_conflict_clause(stmt) && !conflict_columns.empty()) {
        const ValueMap stored = stored_values(metas, new_values);
        const std::optional<std::string> ckey = conflict_key_string(conflict_columns, stored);
        conflict = VUV_TRY(
            find_conflict(store, target.root, indexes.conflict, conflict_columns, target.names, stored, ckey));
    }

    if (!conflict) {
        VUV_CHECK(take_label());
        const RowKey key = VUV_TRY(new_row_key(store, target.root, carried));
        VUV_CHECK(start_indexes_if_first(store, target, upkeep, key));
        std::vector<Value> payload = VUV_TRY(build_payload(metas, new_values, stmt.table));
        VUV_CHECK(
            file_new_row(stmt, target, ctx, in_transaction, upkeep, bump_generation, carried, key, std::move(payload)));
        out.result.rowcount = 1;
        out.wrote = true;
        return out;
    }

    const RowKey key = conflict->key;
    const Row& old_row = conflict->row;
    const std::optional<std::string> old_ckey = row_conflict_key(old_row, conflict_columns);
    std::optional<Row> new_row;

    if (stmt.conflict_action == ConflictAction::Update) {
        Row copy = old_row;
        for (size_t i = 0; i < stmt.conflict_sets.size(); ++i) {
            const std::string& column = stmt.conflict_sets[i].first;
            const Expr& e = conflict_values[i];
            Value v;
            if (const auto* ex = e.as<expr::Excluded>()) {
                auto it = new_values.find(ex->column);
                v = it == new_values.end() ? null_value() : it->second;
            } else {
                // Against the row as it was, so SET a = b, b = a swaps.
                v = to_value(eval_expr(e, old_row));
            }
            // Stored values always carry their column's affinity, as INSERT and UPDATE
            // store them; probes of the column index rely on it.
            if (find_column(metas, column) != nullptr) v = coerce_for_column(metas, column, v);
            copy.set(column, std::move(v));
        }
        const std::optional<std::string> new_ckey = row_conflict_key(copy, conflict_columns);
        if (new_ckey && new_ckey != old_ckey) {
            const auto owner = VUV_TRY(existing_owner_of_ckey(store, target.root, indexes.conflict, conflict_columns,
                                                              target.names, *new_ckey, key));
            if (owner) return fail(unique_constraint_error(stmt.table, conflict_columns));
        }
        std::vector<Value> row_values;
        row_values.reserve(target.names.size());
        for (const auto& name : target.names) row_values.push_back(copy.get_or_null(name));
        VUV_CHECK(run_in_transaction(ctx, in_transaction, [&](bool& meta_written) -> EngineResult<void> {
            VUV_CHECK(enforce_not_null(metas, row_values, stmt.table));
            return write_row(ctx, stmt.table, metas, target.root, key, row_values, bump_generation, meta_written);
        }));
        new_row = make_row(std::move(row_values), target.layout, key);
        out.wrote = true;
        // The row updated keeps its label; that is the row this statement wrote.
        const Value* kept = label_column != nullptr ? new_row->get(label_column->name) : nullptr;
        if (kept != nullptr && kept->is_integer()) out.result.lastrowid = kept->as_integer();
    } else if (stmt.or_replace) {
        VUV_CHECK(take_label());
        std::vector<Value> payload = VUV_TRY(build_payload(metas, new_values, stmt.table));
        VUV_CHECK(run_in_transaction(ctx, in_transaction, [&](bool& meta_written) {
            return write_row(ctx, stmt.table, metas, target.root, key, payload, bump_generation, meta_written);
        }));
        new_row = make_row(std::move(payload), target.layout, key);
        out.wrote = true;
    }

    if (new_row) upkeep.replaced(old_row, *new_row, key);
    out.result.rowcount = out.wrote ? 1 : 0;
    return out;
}

}  // namespace

EngineResult<WriteResult> execute_insert(const InsertStmt& stmt, WriteContext ctx, std::vector<Value> positional,
                                         std::optional<Binder::NamedMap> named, bool in_transaction,
                                         WriteIndexes indexes) {
    Binder binder = Binder::of(std::move(positional), std::move(named));
    const InsertTarget target = VUV_TRY(resolve_target(stmt, ctx));
    IndexUpkeep upkeep(indexes);
    return VUV_TRY(
               insert_one(stmt, target, ctx, binder, in_transaction, indexes, upkeep, indexes.col != nullptr, nullptr))
        .result;
}

EngineResult<WriteResult> execute_insert_many(const InsertStmt& stmt, WriteContext ctx, const ParamBatch& param_lists,
                                              WriteIndexes indexes) {
    WriteResult total;
    if (param_lists.empty()) return total;
    IndexUpkeep upkeep(indexes);
    auto batch = [&](bool& meta_written) -> EngineResult<void> {
        // Any row may take a label: the metadata caches are dropped after any failure.
        meta_written = true;
        // The batch writes rows only, so the table and its columns stay as resolved here.
        const InsertTarget target = VUV_TRY(resolve_target(stmt, ctx));
        // Seen inside the batch's transaction: no other writer can fill the table before
        // the batch's own rows are filed.
        if (VUV_TRY(table_is_empty(ctx.store, target.root))) {
            upkeep.start_empty(target.names);
            const std::vector<std::string> conflict_columns = conflict_columns_for(stmt, *target.metas);
            if (indexes.conflict != nullptr && has_conflict_clause(stmt) && !conflict_columns.empty()) {
                indexes.conflict->clear();
                indexes.conflict->mark_built_for(conflict_columns);
            }
        }
        upkeep.gather_inserts(param_lists.size());
        bool wrote = false;
        std::optional<RowKey> carried;
        auto lists = param_lists.reader();
        for (size_t i = 0; i < param_lists.size(); ++i) {
            Binder binder = Binder::of(lists.next(), std::nullopt);
            const InsertOutcome r = VUV_TRY(
                insert_one(stmt, target, ctx, binder, true, indexes, upkeep, false, &carried));
            total.rowcount += r.result.rowcount;
            total.lastrowid = r.result.lastrowid;
            wrote = wrote || r.wrote;
        }
        upkeep.flush();
        // One generation step for the whole batch: readers, shared indexes and count
        // caches compare it.
        if (wrote) VUV_CHECK(ctx.meta.bump_col_generation(ctx.store, stmt.table));
        return {};
    };
    // Nothing of the batch may stay behind a failure: the store is rolled back, the
    // metadata caches (labels bumped inside it) are reloaded, and the indexes (filed inside
    // the transaction, and partly gathered still) are dropped.
    if (auto done = run_in_transaction(ctx, false, batch); !done) {
        upkeep.drop_all();
        return fail(std::move(done).error());
    }
    return total;
}

}  // namespace vuv::engine
