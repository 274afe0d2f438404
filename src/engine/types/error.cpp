/*
 * Turns store errors into engine errors and renders an engine error as the text users see, both
 * from the error's kind and message alone.
 */
#include "engine/types/error.hpp"

#include "store/store_error.hpp"

namespace vuv::engine {

EngineError EngineError::from_store(const vuv::store::StoreError& error) {
    using K = vuv::store::StoreError::Kind;
    // The message is copied once and moved into whichever constructor the store kind selects.
    std::string text = error.message();
    switch (error.kind()) {
        case K::Io: return io(std::move(text));
        case K::CrcMismatch: return corruption(CorruptionKind::CrcMismatch, std::move(text));
        case K::FreelistCorruption: return corruption(CorruptionKind::FreelistCorruption, std::move(text));
        case K::Integrity: return corruption(CorruptionKind::Integrity, std::move(text));
        case K::PageOutOfBounds: return corruption(CorruptionKind::PageOutOfBounds, std::move(text));
        case K::SnapshotFence: return snapshot_fence(std::move(text));
    }
    // Reached only for a kind value outside the listed enumerators; such an error is reported as
    // Io.
    return io(std::move(text));
}

std::string EngineError::render() const {
    switch (kind_) {
        case Kind::Corruption: return "storage corruption: " + message_;
        case Kind::Io: return "storage io error: " + message_;
        default: return message_;
    }
}

}  // namespace vuv::engine
