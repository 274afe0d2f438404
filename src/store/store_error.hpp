// The error of every page-store operation. The variant order is part of the contract:
// the SQL engine converts a StoreError by its index, so new variants may only be appended
// (and none are planned).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace vuv::store {

// Coarse classification of an I/O failure, kept next to the system's message so callers
// (and tests) can tell lock contention or a closed pager from a disk error.
enum class IoKind : uint8_t {
    Other,
    NotFound,
    WouldBlock,     // the one-writer lock is held elsewhere
    NotConnected,   // the pager's file is already closed
    UnexpectedEof,  // a short read of a page or header
    PermissionDenied,
};

class StoreError {
public:
    struct Io {
        IoKind kind = IoKind::Other;
        int os_code = 0;    // errno when the failure came from the system, else 0
        std::string error;  // the system's message (or a fixed sentence)
    };
    struct CrcMismatch {
        uint32_t page_no = 0;
        uint32_t expected = 0;  // the checksum stored in the page trailer
        uint32_t actual = 0;    // the checksum computed over the page
    };
    struct FreelistCorruption {
        std::string detail;
    };
    struct Integrity {
        std::string detail;
    };
    struct PageOutOfBounds {
        uint32_t page_no = 0;
        uint32_t db_size = 0;
    };
    struct SnapshotFence {
        std::string detail;
    };

    using Variant = std::variant<Io, CrcMismatch, FreelistCorruption, Integrity, PageOutOfBounds, SnapshotFence>;

    // Same order as Variant; the value is the variant index.
    enum class Kind : uint8_t {
        Io = 0,
        CrcMismatch = 1,
        FreelistCorruption = 2,
        Integrity = 3,
        PageOutOfBounds = 4,
        SnapshotFence = 5,
    };

    StoreError(Io v) : v_(std::move(v)) {}
    StoreError(CrcMismatch v) : v_(v) {}
    StoreError(FreelistCorruption v) : v_(std::move(v)) {}
    StoreError(Integrity v) : v_(std::move(v)) {}
    StoreError(PageOutOfBounds v) : v_(v) {}
    StoreError(SnapshotFence v) : v_(std::move(v)) {}

    // Constructors by name.
    static StoreError io(IoKind kind, std::string error, int os_code = 0);
    // From an errno value: the message is the system's text for it.
    static StoreError from_errno(int err);
    static StoreError closed();  // "pager file already closed"
    static StoreError short_read();
    static StoreError crc_mismatch(uint32_t page_no, uint32_t expected, uint32_t actual);
    static StoreError freelist(std::string detail);
    static StoreError integrity(std::string detail);
    static StoreError out_of_bounds(uint32_t page_no, uint32_t db_size);
    static StoreError snapshot_fence(std::string detail);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    size_t index() const { return v_.index(); }
    const Variant& variant() const { return v_; }

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v_);
    }

    // The display text, e.g. "checksum mismatch on page 7 (expected 0x00000001, got 0xdeadbeef)".
    std::string message() const;

    bool operator==(const StoreError& other) const;

private:
    Variant v_;
};

// Alias used across the store.
template <class T>
using StoreResult = vuv::Result<T, StoreError>;

std::string to_string(const StoreError& e);

}  // namespace vuv::store
