// Placeholder bodies: replaced by the real data changes.
#include "engine/write.hpp"

#include "store/store.hpp"

namespace vuv::engine {

EngineResult<TxnGuard> TxnGuard::begin(vuv::store::Store&, bool) { return fail(EngineError::general("not implemented yet")); }
EngineResult<void> TxnGuard::commit() { return fail(EngineError::general("not implemented yet")); }
// Takes over the other guard's store, outer flag and done state, then marks the source done so
// that the moved-from guard no longer answers for the transaction. The private constructor sets
// done_ to outer, so a guard made inside a caller's transaction starts done and never acts on it.
TxnGuard::TxnGuard(TxnGuard&& other) noexcept : store_(other.store_), outer_(other.outer_), done_(other.done_) { other.done_ = true; }
TxnGuard::~TxnGuard() = default;

EngineResult<WriteResult> execute_insert(const InsertStmt&, WriteContext, std::vector<Value>, std::optional<Binder::NamedMap>, bool, WriteIndexes) { return fail(EngineError::general("not implemented yet")); }
EngineResult<WriteResult> execute_insert_many(const InsertStmt&, WriteContext, std::vector<std::vector<Value>>, WriteIndexes) { return fail(EngineError::general("not implemented yet")); }
EngineResult<WriteResult> execute_update(const UpdateStmt&, WriteContext, std::vector<Value>, std::optional<Binder::NamedMap>, bool, WriteIndexes) { return fail(EngineError::general("not implemented yet")); }
EngineResult<WriteResult> execute_delete(const DeleteStmt&, WriteContext, std::vector<Value>, std::optional<Binder::NamedMap>, bool, WriteIndexes) { return fail(EngineError::general("not implemented yet")); }
EngineError unique_constraint_error(std::string_view, const std::vector<std::string>&) { return EngineError::general("not implemented yet"); }

}  // namespace vuv::engine
