/*
 * Builds StoreError values through named constructors, each wrapping one of the six variant
 * alternatives, and renders them as display text. from_errno pairs the system's text with a coarse
 * IoKind. message() visits the variant with one lambda per alternative, and equality compares the
 * variant index and that text.
 */
#include "store/store_error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vuv::store {

namespace {

// Zero-pads to eight lowercase hex digits, so 1 becomes "0x00000001"; the 10 characters and
// terminator fit the 16-byte buffer.
std::string hex8(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Only these four codes get a specific kind; every other errno becomes Other.
IoKind kind_of_errno(int err) {
    switch (err) {
        case ENOENT: return IoKind::NotFound;
        case EWOULDBLOCK: return IoKind::WouldBlock;
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        default: return IoKind::Other;
    }
}

// Merges the lambdas into one callable, so std::visit calls the one whose parameter matches the
// held alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

StoreError StoreError::io(IoKind kind, std::string error, int os_code) {
    return StoreError(Io{kind, os_code, std::move(error)});
}

StoreError StoreError::from_errno(int err) {
    // strerror_r (GNU flavour) may return a static string instead of filling the buffer.
    char buf[256];
    // Using the returned pointer rather than buf covers both the filled-buffer and static-string
    // cases, and the std::string copy is taken before buf goes out of scope.
    const char* text = strerror_r(err, buf, sizeof buf);
    return StoreError(Io{kind_of_errno(err), err, std::string(text)});
}

StoreError StoreError::closed() { return StoreError(Io{IoKind::NotConnected, ENOTCONN, "pager file already closed"}); }

// The code is 0 because a short read is detected by the store, not reported by the system.
StoreError StoreError::short_read() { return StoreError(Io{IoKind::UnexpectedEof, 0, "failed to fill whole buffer"}); }

StoreError StoreError::crc_mismatch(uint32_t page_no, uint32_t expected, uint32_t actual) {
    return StoreError(CrcMismatch{page_no, expected, actual});
}

StoreError StoreError::freelist(std::string detail) { return StoreError(FreelistCorruption{std::move(detail)}); }

StoreError StoreError::integrity(std::string detail) { return StoreError(Integrity{std::move(detail)}); }

StoreError StoreError::out_of_bounds(uint32_t page_no, uint32_t db_size) {
    return StoreError(PageOutOfBounds{page_no, db_size});
}

StoreError StoreError::snapshot_fence(std::string detail) { return StoreError(SnapshotFence{std::move(detail)}); }

std::string StoreError::message() const {
    return std::visit(Overloaded{
                          [](const Io& e) { return "io error: " + e.error; },
                          [](const CrcMismatch& e) {
                              return "checksum mismatch on page " + std::to_string(e.page_no) + " (expected " +
                                     hex8(e.expected) + ", got " + hex8(e.actual) + ")";
                          },
                          [](const FreelistCorruption& e) { return "freelist corruption: " + e.detail; },
                          [](const Integrity& e) { return "integrity violation: " + e.detail; },
                          [](const PageOutOfBounds& e) {
                              return "page " + std::to_string(e.page_no) +
                                     " out of bounds (db_size=" + std::to_string(e.db_size) + ")";
                          },
                          [](const SnapshotFence& e) { return e.detail; },
                      },
                      v_);
}

bool StoreError::operator==(const StoreError& other) const {
    // Two Io errors with the same text but different os_code compare equal, since only index and
    // text are checked.
    return v_.index() == other.v_.index() && message() == other.message();
}

std::string to_string(const StoreError& e) { return e.message(); }

}  // namespace vuv::store
