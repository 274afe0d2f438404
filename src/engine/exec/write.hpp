// INSERT (with OR IGNORE, OR REPLACE, ON CONFLICT DO NOTHING / DO UPDATE and automatic
// vec_label), UPDATE, DELETE and the many-row INSERT of executemany.
//
// Every statement either completes its whole write (rows written, generation bumped,
// committed) or leaves the store as it was: a TxnGuard rolls back a transaction the
// statement opened itself on any early return, and never touches a caller's transaction.
// In-memory indexes change only after a successful commit, so a failed statement never
// leaves them ahead of the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sql/ast.hpp"
#include "engine/sql/binder.hpp"
#include "engine/schema/catalog.hpp"
#include "engine/types/error.hpp"
#include "engine/index/index_upkeep.hpp"
#include "engine/index/indexes.hpp"
#include "engine/schema/meta.hpp"
#include "engine/schema/txn_guard.hpp"
#include "engine/sql/param_batch.hpp"
#include "engine/types/row.hpp"
#include "engine/schema/rowcodec.hpp"
#include "engine/types/value.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

struct WriteResult {
    std::optional<std::int64_t> lastrowid;
    std::int64_t rowcount = 0;
};

struct WriteContext {
    vuv::store::Store& store;
    MetaTable& meta;
    const Catalog& catalog;
    const RootsMap& roots;
};

EngineResult<WriteResult> execute_insert(const InsertStmt& stmt, WriteContext ctx, std::vector<Value> positional,
                                         std::optional<Binder::NamedMap> named, bool in_transaction,
                                         WriteIndexes indexes);
EngineResult<WriteResult> execute_insert_many(const InsertStmt& stmt, WriteContext ctx, const ParamBatch& param_lists,
                                              WriteIndexes indexes);
EngineResult<WriteResult> execute_update(const UpdateStmt& stmt, WriteContext ctx, std::vector<Value> positional,
                                         std::optional<Binder::NamedMap> named, bool in_transaction,
                                         WriteIndexes indexes);
EngineResult<WriteResult> execute_delete(const DeleteStmt& stmt, WriteContext ctx, std::vector<Value> positional,
                                         std::optional<Binder::NamedMap> named, bool in_transaction,
                                         WriteIndexes indexes);

// The row whose conflict key over the columns equals the one the new values give, as (row
// key, decoded row with _rowkey); none when the new values give no key. new_values are the
// values as they would be stored (affinity and defaults applied), and the last such row in
// key order owns the key, so this agrees with the conflict index whichever of the two
// answers.
EngineResult<std::optional<std::pair<RowKey, Row>>> scan_conflict(vuv::store::Store& store, std::uint32_t root,
                                                                  const std::vector<std::string>& conflict_columns,
                                                                  const ValueMap& new_values,
                                                                  const std::vector<std::string>& table_columns);
// The latest row other than other_than that holds the conflict key: a lookup when the
// conflict index is built over these columns, otherwise a full scan.
EngineResult<std::optional<RowKey>> existing_owner_of_ckey(vuv::store::Store& store, std::uint32_t root,
                                                           const ConflictIndex* conflict,
                                                           const std::vector<std::string>& conflict_columns,
                                                           const std::vector<std::string>& table_columns,
                                                           std::string_view conflict_key,
                                                           std::optional<RowKey> other_than = std::nullopt);
EngineError unique_constraint_error(std::string_view table, const std::vector<std::string>& conflict_columns);

}  // namespace vuv::engine
