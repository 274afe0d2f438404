// DELETE: the rows found as SELECT finds them (row_finder.hpp), one transaction removes
// them, then the indexes follow.
#include "common/quoted.hpp"
#include "engine/exec/eval.hpp"
#include "engine/index/index_upkeep.hpp"
#include "engine/exec/recognise.hpp"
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
    const WriteTable table = VUV_TRY(write_table(ctx, "delete", stmt.table));
    Binder binder = Binder::of(std::move(positional), std::move(named));
    const std::optional<Expr> where = VUV_TRY(bind_where(binder, stmt.where_clause));

    IndexUpkeep upkeep(indexes);
    // Only what WHERE reads and what the index upkeep reads is decoded.
    std::vector<std::string> needed = upkeep.read_columns();
    if (where) referenced_columns(*where, needed);
    const std::vector<bool> mask = column_mask(table.columns, needed);
    const std::vector<Row> found = VUV_TRY(find_write_rows(ctx, table, indexes, where, &mask));
    WriteResult result;
    // An IN list may name a row twice; it goes once.
    std::vector<RowKey> keys;
    keys.reserve(found.size());
    std::unordered_set<RowKey> seen;
    std::vector<const Row*> gone;
    for (const Row& row : found) {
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
            VUV_CHECK(ctx.meta.bump_col_generation(store, stmt.table));
        }
        auto tree = store.tree(table.root);
        for (RowKey key : keys) VUV_CHECK(from_store(tree.remove(key)));
        return {};
    });
    VUV_CHECK(std::move(w));

    // A statement that removed every row leaves its indexes simply empty: cheaper than
    // taking a large table's rows out one by one. (Should the check itself fail, the
    // committed rows still go one by one.)
    constexpr size_t EMPTY_CHECK_FROM = 64;
    if (keys.size() >= EMPTY_CHECK_FROM && upkeep.any_built()) {
        if (const auto empty = table_is_empty(store, table.root); empty && *empty) {
            upkeep.start_empty(table.columns);
            result.rowcount = static_cast<std::int64_t>(keys.size());
            return result;
        }
    }
    for (size_t i = 0; i < keys.size(); ++i) upkeep.deleted(*gone[i], keys[i]);
    result.rowcount = static_cast<std::int64_t>(keys.size());
    return result;
}

}  // namespace vuv::engine
