// EngineError: the one error type of every SQL-engine operation. The binding raises
// General and Io as OperationalError, Binding as ProgrammingError, Corruption as
// DatabaseError and SnapshotFence as SnapshotFenceError. A store error keeps its text and
// takes the kind its variant maps to (from_store).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.hpp"

namespace vuv::store {
class StoreError;
}

namespace vuv::engine {

// Which store corruption produced a Corruption error, in the store's variant order.
enum class CorruptionKind : std::uint8_t {
    CrcMismatch = 0,
    FreelistCorruption = 1,
    Integrity = 2,
    PageOutOfBounds = 3,
};

class EngineError {
public:
    enum class Kind : std::uint8_t { General, Binding, Corruption, Io, SnapshotFence };

    static EngineError general(std::string message) { return EngineError(Kind::General, std::move(message)); }
    static EngineError binding(std::string message) { return EngineError(Kind::Binding, std::move(message)); }
    static EngineError corruption(CorruptionKind sub, std::string message) {
        EngineError e(Kind::Corruption, std::move(message));
        e.corruption_ = sub;
        return e;
    }
    static EngineError io(std::string message) { return EngineError(Kind::Io, std::move(message)); }
    static EngineError snapshot_fence(std::string message) {
        return EngineError(Kind::SnapshotFence, std::move(message));
    }
    // The store error rendered with its own text, under the kind its variant maps to.
    static EngineError from_store(const vuv::store::StoreError& error);

    Kind kind() const { return kind_; }
    // Meaningful only for Kind::Corruption.
    CorruptionKind corruption_kind() const { return corruption_; }
    // The bare message, without the kind's prefix.
    const std::string& message() const { return message_; }
    // The text shown to users: "storage corruption: ..." and "storage io error: ..." for
    // the store-made kinds, the message alone for the others.
    std::string render() const;

    bool operator==(const EngineError&) const = default;

private:
    EngineError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    CorruptionKind corruption_ = CorruptionKind::CrcMismatch;
    std::string message_;
};

template <class T>
using EngineResult = vuv::Result<T, EngineError>;

// A store result as an engine result, its error turned into an engine error by convert
// (by default the kind its variant maps to, EngineError::from_store). The one way a store
// error crosses into the engine.
template <class T, class StoreErr, class Convert>
EngineResult<T> from_store(std::expected<T, StoreErr>&& r, Convert&& convert) {
    if (!r) return fail(std::forward<Convert>(convert)(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

template <class T, class StoreErr>
EngineResult<T> from_store(std::expected<T, StoreErr>&& r) {
    return from_store(std::move(r), [](const StoreErr& e) { return EngineError::from_store(e); });
}

}  // namespace vuv::engine
