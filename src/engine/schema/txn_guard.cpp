#include "engine/schema/txn_guard.hpp"

#include "store/store.hpp"

namespace vuv::engine {

EngineResult<TxnGuard> TxnGuard::begin(vuv::store::Store& store, bool in_transaction, ConvertError convert) {
    if (!in_transaction) VUV_CHECK(from_store(store.begin_write(), convert));
    return TxnGuard(store, in_transaction, convert);
}

EngineResult<void> TxnGuard::commit() {
    if (done_) return {};
    auto r = store_->commit();
    done_ = true;
    if (r) return {};
    // A failed commit leaves the transaction open; discard it so the store is as it was.
    (void)store_->rollback();
    return fail(convert_(r.error()));
}

TxnGuard::TxnGuard(TxnGuard&& other) noexcept
    : store_(other.store_), convert_(other.convert_), outer_(other.outer_), done_(other.done_) {
    other.done_ = true;
}

TxnGuard::~TxnGuard() {
    if (!done_) (void)store_->rollback();
}

}  // namespace vuv::engine
