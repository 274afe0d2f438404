// DELETE: one scan picks the rows, one transaction removes them, then the indexes follow.
#include "common/quoted.hpp"
#include "engine/eval.hpp"
#include "engine/select.hpp"
#include "engine/write.hpp"
#include "engine/write_rows.hpp"
#include "store/store.hpp"

#include <deque>

namespace vuv::engine {

EngineResult<WriteResult> execute_delete(const DeleteStmt& stmt, WriteContext ctx, std::vector<Value> positional,
                                         std::optional<Binder::NamedMap> named, bool in_transaction,
                                         WriteIndexes indexes) {
    vuv::store::Store& store = ctx.store;
    auto table = write_table(ctx, "delete", stmt.table);
    if (!table) return fail(std::move(table).error());
    const std::uint32_t root = table->root;
    const std::vector<std::string>& columns = table->columns;

    // WHERE is the only expression that takes parameters. Any positional value left over after
    // binding it means too many were supplied, and the statement fails before a row is read.
    Binder binder = Binder::of(std::move(positional), std::move(named));
    std::optional<Expr> where;
    if (stmt.where_clause) {
        auto bound = binder.bind(*stmt.where_clause);
        if (!bound) return fail(std::move(bound).error());
        where = std::move(*bound);
    }
    if (binder.remaining_positional() > 0) return fail(too_many_bindings_error(binder.remaining_positional()));

    // Whole rows are kept only when a built column or ordered index must drop their entries after
    // the commit. Otherwise only keys and ids are collected.
    const bool keep_rows = (indexes.col != nullptr && indexes.col->built()) ||
                           (indexes.ordered != nullptr && indexes.ordered->built());
    // Only what the index upkeep reads is decoded besides WHERE's columns: the id, and the
    // built indexes' columns of the rows that go.
    std::vector<std::string> needed{"id"};
    if (indexes.col != nullptr && indexes.col->built()) {
        needed.insert(needed.end(), indexes.col->columns().begin(), indexes.col->columns().end());
    }
    if (indexes.ordered != nullptr && indexes.ordered->built()) needed.push_back(indexes.ordered->column());
    std::vector<RowKey> keys;
    // The id index files every holder of an id, so each row that goes leaves exactly its own
    // entry behind and the other holders stay found.
    std::vector<std::pair<std::string, RowKey>> deleted_ids;
    std::vector<std::pair<Row, RowKey>> deleted_rows;
    auto scanned = scan_where(store, root, columns, where ? &*where : nullptr, needed,
                              [&](Row& row, std::span<const std::uint8_t>, bool matched) -> EngineResult<void> {
                                  const RowKey key = row.get_or_null(ROWKEY_COLUMN).as_integer();
                                  if (!matched) return {};
                                  keys.push_back(key);
                                  if (auto id = id_text_of(row)) deleted_ids.emplace_back(std::move(*id), key);
                                  // The row is moved out here, so nothing later in the callback
                                  // may read it.
                                  if (keep_rows) deleted_rows.emplace_back(std::move(row), key);
                                  return {};
                              });
    if (!scanned) return fail(std::move(scanned).error());
    WriteResult result;
    // When nothing matches, no transaction is opened, no generation is bumped, and rowcount stays
    // 0.
    if (keys.empty()) return result;

    // The generation is bumped whenever a column index object is passed, built or not, and the
    // bump happens inside the same transaction as the removals.
    const bool bump = indexes.col != nullptr;
    auto w = run_in_transaction(ctx, in_transaction, [&](bool& meta_written) -> EngineResult<void> {
        if (bump) {
            meta_written = true;
            if (auto r = ctx.meta.bump_col_generation(store, stmt.table); !r) return r;
        }
        auto tree = store.tree(root);
        for (RowKey key : keys) {
            // A failed removal returns from the transaction body, so run_in_transaction fails and
            // none of the index upkeep below runs.
            if (auto r = tree.remove(key); !r) return fail(EngineError::from_store(r.error()));
        }
        return {};
    });
    if (!w) return fail(std::move(w).error());

    if (indexes.id != nullptr && indexes.id->built()) {
        // Only a built id index is edited. Each entry is removed by id and key together.
        for (const auto& [id, key] : deleted_ids) indexes.id->remove(id, key);
    }
    // deleted_rows is filled only when keep_rows is true, so this loop runs only for a built
    // column or ordered index. The null checks still skip whichever one is absent.
    for (const auto& [row, key] : deleted_rows) {
        if (indexes.col != nullptr) indexes.col->remove_row(row, key);
        if (indexes.ordered != nullptr) indexes.ordered->remove_row(row, key);
    }
    // The conflict index is cleared wholesale rather than edited per row.
    if (indexes.conflict != nullptr) indexes.conflict->clear();
    // rowcount counts the matched keys; for example, three matching rows give 3.
    result.rowcount = static_cast<std::int64_t>(keys.size());
    return result;
}

}  // namespace vuv::engine
