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
#include <vector>

#include "engine/ast.hpp"
#include "engine/binder.hpp"
#include "engine/catalog.hpp"
#include "engine/error.hpp"
#include "engine/indexes.hpp"
#include "engine/meta.hpp"
#include "engine/value.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

struct WriteResult {
    std::optional<std::int64_t> lastrowid;
    std::int64_t rowcount = 0;
};

// The indexes a data change keeps in step; each may be null (absent).
struct WriteIndexes {
    IdIndex* id = nullptr;
    ConflictIndex* conflict = nullptr;
    ColIndex* col = nullptr;
    OrderedColIndex* ordered = nullptr;
};

class TxnGuard {
public:
    static EngineResult<TxnGuard> begin(vuv::store::Store& store, bool in_transaction);
    EngineResult<void> commit();
    TxnGuard(TxnGuard&& other) noexcept;
    TxnGuard& operator=(TxnGuard&&) = delete;
    TxnGuard(const TxnGuard&) = delete;
    ~TxnGuard();  // rolls back (ignoring errors) unless done

private:
    TxnGuard(vuv::store::Store& store, bool outer) : store_(&store), outer_(outer), done_(outer) {}
    vuv::store::Store* store_;
    bool outer_;
    bool done_;
};

struct WriteContext {
    vuv::store::Store& store;
    MetaTable& meta;
    const Catalog& catalog;
    const RootsMap& roots;
};

EngineResult<WriteResult> execute_insert(const InsertStmt& stmt, WriteContext ctx,
                                         std::vector<Value> positional,
                                         std::optional<Binder::NamedMap> named,
                                         bool in_transaction, WriteIndexes indexes);
EngineResult<WriteResult> execute_insert_many(const InsertStmt& stmt, WriteContext ctx,
                                              std::vector<std::vector<Value>> param_lists,
                                              WriteIndexes indexes);
EngineResult<WriteResult> execute_update(const UpdateStmt& stmt, WriteContext ctx,
                                         std::vector<Value> positional,
                                         std::optional<Binder::NamedMap> named,
                                         bool in_transaction, WriteIndexes indexes);
EngineResult<WriteResult> execute_delete(const DeleteStmt& stmt, WriteContext ctx,
                                         std::vector<Value> positional,
                                         std::optional<Binder::NamedMap> named,
                                         bool in_transaction, WriteIndexes indexes);

EngineError unique_constraint_error(std::string_view table,
                                    const std::vector<std::string>& conflict_columns);

}  // namespace vuv::engine
