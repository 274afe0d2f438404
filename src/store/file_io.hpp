// Thin layer over POSIX files for the pager, journal and log: positioned reads and
// writes that retry short transfers and EINTR, the one durable flush routine, and the
// directory flush that makes a create, delete or rename durable. The descriptor itself is
// owned by a UniqueFd, closed on every early return.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "common/unique_fd.hpp"
#include "store/store_error.hpp"

namespace vuv::store {

class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(std::move(other.fd_)), changes_(other.changes()) {}
    File& operator=(File&& other) noexcept {
        fd_ = std::move(other.fd_);
        changes_.store(other.changes(), std::memory_order_relaxed);
        return *this;
    }

    // flags as for open(2); mode is used only when the file is created.
    static StoreResult<File> open(const std::string& path, int flags, unsigned mode = 0666);

    bool is_open() const { return fd_.get() >= 0; }
    int fd() const { return fd_.get(); }
    // Closes now; the error close(2) reports (a deferred write error on some file
    // systems) is returned for the callers that wrote through this file. Closing a file
    // that is not open does nothing.
    [[nodiscard]] StoreResult<void> close();

    // Reads exactly buf.size() bytes at offset; a short read is an UnexpectedEof error.
    StoreResult<void> read_exact_at(std::span<uint8_t> buf, uint64_t offset) const;
    // Reads up to buf.size() bytes; returns the count (less only at end of file).
    StoreResult<size_t> read_at(std::span<uint8_t> buf, uint64_t offset) const;
    StoreResult<void> write_all_at(std::span<const uint8_t> buf, uint64_t offset) const;
    // Writes the pieces back to back from offset, in as few system calls as the system
    // allows (pwritev), retrying short transfers and EINTR.
    StoreResult<void> write_all_at(std::span<const std::span<const uint8_t>> pieces, uint64_t offset) const;
    StoreResult<uint64_t> length() const;
    // Length and modification time (nanoseconds) from one fstat.
    struct Stamp {
        uint64_t length = 0;
        int64_t mtime_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    StoreResult<Stamp> stamp() const;
    // Moves the modification time forward to a value no earlier stamp of this file had, at
    // nanosecond resolution. Read-only snapshots of a rollback-journal database fence on it
    // (snapshot.hpp): the time the kernel sets on a write is coarse, so two commits within
    // one clock tick could otherwise leave the same stamp. Best effort: where the time
    // cannot be set exactly (a file owned by another user), it is set to "now".
    void mark_changed() const;
    StoreResult<void> truncate(uint64_t length) const;
    // Asks the system to start writing the range's dirty pages to the device now, without
    // waiting for them (sync_file_range with SYNC_FILE_RANGE_WRITE on Linux; nothing
    // elsewhere). It makes nothing durable: no metadata, no flush of the device's cache, no
    // order; durable_fsync must still follow, and only it counts. What it buys is time:
    // the device writes while the caller is still copying the rest, so the final flush
    // finds little left to do. Best effort; a write error shows at the flush.
    void start_writeback(uint64_t offset, uint64_t length) const;
    // Permission bits; callers ignore failures where a best effort is enough.
    StoreResult<void> set_mode(unsigned mode) const;
    // Counts the writes and truncations made through this object: a copy of its bytes
    // taken earlier is known unchanged while the count stays the same.
    uint64_t changes() const { return changes_.load(std::memory_order_relaxed); }

private:
    UniqueFd fd_;
    mutable std::atomic<uint64_t> changes_{0};
};

// Follows a long series of writes to one file and starts writeback of what they wrote
// (File::start_writeback) each time WRITEBACK_STEP bytes have piled up since the last
// start. A series shorter than that, such as an ordinary small commit, never makes the
// call, so the flush that ends it stays the only request the device sees.
inline constexpr uint64_t WRITEBACK_STEP = uint64_t{4} << 20;

class WritebackPacer {
public:
    explicit WritebackPacer(const File& file) : file_(file) {}
    // Records a write of length bytes at offset.
    void wrote(uint64_t offset, uint64_t length);

private:
    const File& file_;
    uint64_t lo_ = UINT64_MAX;  // the range written since the last start
    uint64_t hi_ = 0;
    uint64_t bytes_ = 0;  // bytes written since the last start
};

// The durable flush: reads TORVO_FSYNC_MODE on every call. Exactly "fast" means a plain
// fsync; anything else asks for a full flush to stable storage (F_FULLFSYNC where the
// system has it, fdatasync on Linux, falling back to fsync).
StoreResult<void> durable_fsync(const File& file);
StoreResult<void> durable_fsync(int fd);
// Flushes the directory holding path ("." when it has no parent).
StoreResult<void> fsync_parent_directory(const std::string& path);

// unlink; NotFound is reported as such so callers can ignore it.
StoreResult<void> remove_file(const std::string& path);
// true when the path exists (false also when it cannot be examined).
bool path_exists(const std::string& path);

}  // namespace vuv::store
