// TxnGuard: the statement's own write transaction, or a pass-through inside the caller's.
#include "engine/exec/write.hpp"

#include "store/store.hpp"

namespace vuv::engine {

EngineResult<TxnGuard> TxnGuard::begin(vuv::store::Store& store, bool in_transaction) {
    if (!in_transaction) {
        if (auto r = store.begin_write(); !r) return fail(EngineError::from_store(r.error()));
    }
    return TxnGuard(store, in_transaction);
}

EngineResult<void> TxnGuard::commit() {
    if (done_) return {};
    auto r = store_->commit();
    done_ = true;
    if (r) return {};
    // A failed commit leaves the transaction open; discard it so the store is as it was.
    (void)store_->rollback();
    return fail(EngineError::from_store(r.error()));
}

TxnGuard::TxnGuard(TxnGuard&& other) noexcept : store_(other.store_), outer_(other.outer_), done_(other.done_) {
    other.done_ = true;
}

TxnGuard::~TxnGuard() {
    if (!done_) (void)store_->rollback();
}

}  // namespace vuv::engine
