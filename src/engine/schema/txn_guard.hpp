// TxnGuard: "in the caller's transaction or our own", the one way the engine runs a write.
// Begun inside the caller's transaction it passes everything through; begun outside, it
// opens the store's write transaction, commits it on commit() and rolls it back when it
// goes out of scope uncommitted (an early return, a failed step). A failed commit is rolled
// back too, so the store is as it was. A caller's transaction is never touched.
#pragma once

#include "engine/types/error.hpp"

namespace vuv::store {
class Store;
class StoreError;
}  // namespace vuv::store

namespace vuv::engine {

class TxnGuard {
public:
    // How a store error of begin and commit becomes the engine's error.
    using ConvertError = EngineError (*)(const vuv::store::StoreError&);

    static EngineResult<TxnGuard> begin(vuv::store::Store& store, bool in_transaction,
                                        ConvertError convert = &EngineError::from_store);
    EngineResult<void> commit();

    // Runs work() under a guard and commits when it succeeds: every write of the engine
    // that is not a connection's explicit transaction goes through here.
    template <class Work>
    static EngineResult<void> run(vuv::store::Store& store, bool in_transaction, Work&& work,
                                  ConvertError convert = &EngineError::from_store) {
        auto guard = VUV_TRY(begin(store, in_transaction, convert));
        VUV_CHECK(work());
        return guard.commit();
    }

    TxnGuard(TxnGuard&& other) noexcept;
    TxnGuard& operator=(TxnGuard&&) = delete;
    TxnGuard(const TxnGuard&) = delete;
    ~TxnGuard();  // rolls back (ignoring errors) unless done

private:
    TxnGuard(vuv::store::Store& store, bool outer, ConvertError convert)
        : store_(&store), convert_(convert), outer_(outer), done_(outer) {}
    vuv::store::Store* store_;
    ConvertError convert_;
    bool outer_;
    bool done_;
};

}  // namespace vuv::engine
