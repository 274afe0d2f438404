// UPDATE: constant SET values, the rows found as SELECT finds them (row_finder.hpp), every
// row rewritten inside one transaction, then the indexes brought in step.
#include "common/quoted.hpp"
#include "engine/exec/eval.hpp"
#include "engine/index/index_upkeep.hpp"
#include "engine/exec/write.hpp"
#include "engine/exec/write_rows.hpp"
#include "store/codec.hpp"
#include "store/store.hpp"

#include <unordered_set>

namespace vuv::engine {

EngineResult<WriteResult> execute_update(const UpdateStmt& stmt, WriteContext ctx, std::vector<Value> positional,
                                         std::optional<Binder::NamedMap> named, bool in_transaction,
                                         WriteIndexes indexes) {
    vuv::store::Store& store = ctx.store;
    const WriteTable table = VUV_TRY(write_table(ctx, "update", stmt.table));
    const std::vector<std::string>& columns = table.columns;
    const std::vector<ColumnMeta>& metas = *table.metas;

    Binder binder = Binder::of(std::move(positional), std::move(named));
    // SET values are constants, evaluated once before any row is read, each already under
    // its column's affinity.
    std::vector<std::pair<std::string, Value>> sets;
    for (const auto& [column, e] : stmt.assignments) {
        const Value v = VUV_TRY(bind_constant(binder, e));
        sets.emplace_back(column, coerce_for_column(metas, column, v));
    }
    const std::optional<Expr> where = VUV_TRY(bind_where(binder, stmt.where_clause));
    std::vector<Row> found = VUV_TRY(find_write_rows(ctx, table, indexes, where, nullptr));
    WriteResult result;
    if (found.empty()) return result;

    const ColumnMeta* label_column = auto_label_column(metas);
    bool sets_label = false;
    for (const auto& [column, v] : sets) {
        if (label_column != nullptr && column == label_column->name) sets_label = true;
    }

    struct Change {
        Row old_row;
        Row new_row;
        RowKey key;
    };
    IndexUpkeep upkeep(indexes);
    const bool keep_rows = upkeep.any_built();
    std::vector<Change> changes;
    // Every row is computed before the first write, so a failure part-way can only be the
    // store's own (which refuses to commit a transaction it failed inside). Rows are taken
    // once each.
    std::vector<std::pair<RowKey, std::vector<Value>>> records;
    records.reserve(found.size());
    std::unordered_set<RowKey> seen;
    for (Row& row : found) {
        const RowKey key = row.get_or_null(ROWKEY_COLUMN).as_integer();
        if (!seen.insert(key).second) continue;
        Row copy = row;
        for (const auto& [column, v] : sets) copy.set(column, v);
        std::vector<Value> values;
        values.reserve(columns.size());
        for (const auto& name : columns) values.push_back(copy.get_or_null(name));
        records.emplace_back(key, std::move(values));
        if (keep_rows) changes.push_back(Change{std::move(row), std::move(copy), key});
    }

    // The generation moves with every rewrite of an indexed table, not only when an indexed
    // column changes: count caches with a WHERE on any column, the id index of readers and
    // the shared indexes all compare it.
    const bool bump = indexes.col != nullptr;
    // Metadata first, rows last (see write_row in write_insert.cpp).
    auto w = run_in_transaction(ctx, in_transaction, [&](bool& meta_written) -> EngineResult<void> {
        if (sets_label) {
            for (const auto& [key, values] : records) {
                VUV_CHECK(keep_label_mark(ctx, stmt.table, metas, values, meta_written));
            }
        }
        if (bump) {
            meta_written = true;
            VUV_CHECK(ctx.meta.bump_col_generation(store, stmt.table));
        }
        auto tree = store.tree(table.root);
        for (const auto& [key, values] : records)
            VUV_CHECK(from_store(tree.insert(key, vuv::store::encode_record(values))));
        return {};
    });
    VUV_CHECK(std::move(w));

    for (const Change& c : changes) upkeep.replaced(c.old_row, c.new_row, c.key);
    result.rowcount = static_cast<std::int64_t>(records.size());
    return result;
}

}  // namespace vuv::engine
