// DELETE: the rows found as SELECT finds them (row_finder.hpp), one transaction removes
// them, then the indexes follow.
#include "common/quoted.hpp"
#include "engine/exec/eval.hpp"
#include "engine/index/index_upkeep.hpp"
#include "engine/exec/recognise.hpp"
#include "engine/exec/row_finder.hpp"
#include "engine/exec/select.hpp"
#include "engine/exec/select_internal.hpp"
#include "engine/exec/write.hpp"
#include "engine/exec/write_rows.hpp"
#include "store/store.hpp"

#include <unordered_set>

namespace vuv::engine {

EngineResult<WriteResult> execute_delete(const DeleteStmt& stmt, WriteContext ctx, std::vector<Value> positional,
                                         std::optional<Binder::NamedMap> named, bool in_transaction,
                                         WriteIndexes indexes) {
    vuv::store::Store& store = ctx.store;
    auto table = write_table(ctx, "delete", stmt.table);
    if (!table) return fail(std::move(table).error());
    const std::uint32_t root = table->root;
    const std::vector<std::string>& columns = table->columns;

    Binder binder = Binder::of(std::move(positional), std::move(named));
    std::optional<Expr> where;
    if (stmt.where_clause) {
        auto bound = binder.bind(*stmt.where_clause);
        if (!bound) return fail(std::move(bound).error());
        where = std::move(*bound);
    }
    if (binder.remaining_positional() > 0) return fail(too_many_bindings_error(binder.remaining_positional()));

    const auto metas = ctx.catalog.get(stmt.table);
    IndexUpkeep upkeep(indexes);
    // Only what WHERE reads and what the index upkeep reads is decoded.
    std::vector<std::string> needed = upkeep.read_columns();
    if (where) referenced_columns(*where, needed);
    const std::vector<bool> mask = column_mask(columns, needed);
    const TableAccess access{
        store,        root, columns, metas ? *metas : nullptr, indexes.id, indexes.col, table_row_layout(columns),
        indexes.label};
    auto found = find_rows(access, where ? &*where : nullptr, &mask);
    if (!found) return fail(std::move(found).error());
    WriteResult result;
    // An IN list may name a row twice; it goes once.
    std::vector<RowKey> keys;
    keys.reserve(found->size());
    std::unordered_set<RowKey> seen;
    std::vector<const Row*> gone;
    for (const Row& row : *found) {
        const RowKey key = row.get_or_null(ROWKEY_COLUMN).as_integer();
        if (!seen.insert(key).second) continue;
        keys.push_back(key);
        gone.push_back(&row);
    }
    if (keys.empty()) return result;

    const bool bump = indexes.col != nullptr;
    auto w = run_in_transaction(ctx, in_transaction, [&](bool& meta_written) -> EngineResult<void> {
        if (bump) {
            meta_written = true;
            if (auto r = ctx.meta.bump_col_generation(store, stmt.table); !r) return r;
        }
        auto tree = store.tree(root);
        for (RowKey key : keys) {
            if (auto r = tree.remove(key); !r) return fail(EngineError::from_store(r.error()));
        }
        return {};
    });
    if (!w) return fail(std::move(w).error());

    for (size_t i = 0; i < keys.size(); ++i) upkeep.deleted(*gone[i], keys[i]);
    result.rowcount = static_cast<std::int64_t>(keys.size());
    return result;
}

}  // namespace vuv::engine
