/*
 * Wraps one POSIX descriptor with positioned, EINTR-retrying reads and writes, size and timestamp
 * queries, truncation and flushes, and turns every failure into a StoreError. Each operation first
 * checks for a closed descriptor and fails with closed(), except close, which succeeds, and the
 * two void helpers, which do nothing. Writes and truncations bump the changes_ counter.
 * WritebackPacer gathers the ranges a caller has written and hands them to start_writeback in
 * batches. durable_fsync and fsync_parent_directory are the flush points that make data and
 * directory entries last.
 */
#include "store/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <vector>

#include "common/env.hpp"
#include "common/full_io.hpp"
#include "common/temp_file.hpp"

namespace vuv::store {

StoreResult<void> File::close() {
    if (fd_.get() < 0) return {};
    if (int err = fd_.close(); err != 0) return vuv::fail(StoreError::from_errno(err));
    return {};
}

StoreResult<File> File::open(const std::string& path, int flags, unsigned mode) {
    // The system reads the name only up to a NUL byte; opening the shorter name would put
    // the data in some other file.
    if (path.find('\0') != std::string::npos)
        return vuv::fail(StoreError::io(IoKind::Other, "path contains a NUL byte", EINVAL));
    int fd;
    do {
        // O_CLOEXEC is always added, so the descriptor does not leak into child processes started
        // by exec.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return vuv::fail(StoreError::from_errno(errno));
    return File(fd);
}

StoreResult<size_t> File::read_at(std::span<uint8_t> buf, uint64_t offset) const {
    if (fd_.get() < 0) return vuv::fail(StoreError::closed());
    // off_t is signed, so offsets above INT64_MAX would become negative and are rejected with
    // EINVAL.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return vuv::fail(StoreError::from_errno(EINVAL));
    const std::expected<size_t, int> n = read_full(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (!n) return vuv::fail(StoreError::from_errno(n.error()));
    return *n;
}

StoreResult<void> File::read_exact_at(std::span<uint8_t> buf, uint64_t offset) const {
    size_t n = VUV_TRY(read_at(buf, offset));
    if (n != buf.size()) return vuv::fail(StoreError::short_read());
    return {};
}

StoreResult<void> File::write_all_at(std::span<const uint8_t> buf, uint64_t offset) const {
    if (fd_.get() < 0) return vuv::fail(StoreError::closed());
    // The counter goes up before the offset check, so every attempt on an open file counts, even
    // one that then fails.
    changes_.fetch_add(1, std::memory_order_relaxed);
    if (offset > static_cast<uint64_t>(INT64_MAX)) return vuv::fail(StoreError::from_errno(EINVAL));
    const std::expected<size_t, int> n = write_full(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (!n) return vuv::fail(StoreError::from_errno(n.error()));
    if (*n != buf.size()) return vuv::fail(StoreError::io(IoKind::Other, "failed to write whole buffer"));
    return {};
}

StoreResult<void> File::write_all_at(std::span<const std::span<const uint8_t>> pieces, uint64_t offset) const {
    if (fd_.get() < 0) return vuv::fail(StoreError::closed());
    changes_.fetch_add(1, std::memory_order_relaxed);
    constexpr size_t MAX_IOV = 1024;  // IOV_MAX on Linux
    std::vector<iovec> iov;
    iov.reserve(std::min(pieces.size(), MAX_IOV));
    size_t next = 0;  // first piece not yet handed to the system
    size_t skip = 0;  // bytes of pieces[next] already written
    while (next < pieces.size()) {
        iov.clear();
        for (size_t i = next; i < pieces.size() && iov.size() < MAX_IOV; ++i) {
            const size_t from = i == next ? skip : 0;
            iov.push_back(iovec{const_cast<uint8_t*>(pieces[i].data() + from), pieces[i].size() - from});
        }
        ssize_t n = ::pwritev(fd_.get(), iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return vuv::fail(StoreError::from_errno(errno));
        }
        // A zero-byte write would leave next and skip unchanged and repeat forever, so it is
        // treated as a failure.
        if (n == 0) return vuv::fail(StoreError::io(IoKind::Other, "failed to write whole buffer"));
        offset += static_cast<uint64_t>(n);
        size_t left = static_cast<size_t>(n);
        // Consumes whole pieces, then records the leftover as skip. Example: pieces of 10 and 20
        // bytes and n = 15 leave next = 1 and skip = 5, so the next call starts 5 bytes into the
        // second piece at offset + 15.
        while (next < pieces.size() && left >= pieces[next].size() - skip) {
            left -= pieces[next].size() - skip;
            skip = 0;
            ++next;
        }
        skip += left;
    }
    return {};
}

StoreResult<uint64_t> File::length() const {
    if (fd_.get() < 0) return vuv::fail(StoreError::closed());
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return vuv::fail(StoreError::from_errno(errno));
    return static_cast<uint64_t>(st.st_size);
}

StoreResult<File::Stamp> File::stamp() const {
    if (fd_.get() < 0) return vuv::fail(StoreError::closed());
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return vuv::fail(StoreError::from_errno(errno));
    // The modification time is folded into nanoseconds so that two stamps compare as single
    // numbers together with the size.
    return Stamp{static_cast<uint64_t>(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void File::mark_changed() const {
    if (fd_.get() < 0) return;
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t current = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // The new mtime is the later of now and current + 1 ns, so it always moves forward even when
    // the clock is coarse or behind. Example: current and now both at 5 s give 5 s + 1 ns.
    const int64_t t = std::max(int64_t(now.tv_sec) * 1000000000 + now.tv_nsec, current + 1);
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(t / 1000000000), long(t % 1000000000)}};
    // Only mtime is set, since UTIME_OMIT keeps atime. If that fails, both are set to the current
    // time instead, with no strict-increase guarantee; errors are ignored.
    if (::futimens(fd_.get(), times) != 0) (void)::futimens(fd_.get(), nullptr);
}

StoreResult<void> File::truncate(uint64_t length) const {
    if (fd_.get() < 0) return vuv::fail(StoreError::closed());
    changes_.fetch_add(1, std::memory_order_relaxed);
    int rc;
    do {
        rc = ::ftruncate(fd_.get(), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return vuv::fail(StoreError::from_errno(errno));
    return {};
}

void File::start_writeback(uint64_t offset, uint64_t length) const {
#if defined(__linux__)
    // Only starts writeback without waiting and gives no durability; on other platforms it does
    // nothing.
    if (fd_.get() >= 0 && length > 0)
        (void)::sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                                SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
}

void WritebackPacer::wrote(uint64_t offset, uint64_t length) {
    lo_ = std::min(lo_, offset);
    // The range is the hull of all writes since the last flush, so gaps between writes are
    // included in the writeback span.
    hi_ = std::max(hi_, offset + length);
    bytes_ += length;
    if (bytes_ < WRITEBACK_STEP) return;
    file_.start_writeback(lo_, hi_ - lo_);
    // After each batch the range is reset to an empty state, with lo above hi, so the next write
    // sets both ends.
    lo_ = UINT64_MAX;
    hi_ = 0;
    bytes_ = 0;
}

StoreResult<void> File::set_mode(unsigned mode) const {
    if (fd_.get() < 0) return vuv::fail(StoreError::closed());
    if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) return vuv::fail(StoreError::from_errno(errno));
    return {};
}

namespace {

int plain_fsync(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

[[maybe_unused]] int data_sync(int fd) {
    int rc;
    do {
        rc = ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

StoreResult<void> durable_fsync(int fd) {
    if (fd < 0) return vuv::fail(StoreError::closed());
    // Setting the variable to "fast" skips the stronger flush below and uses only fsync.
    auto mode = vuv::env_get("TORVO_FSYNC_MODE");
    const bool fast = mode && *mode == "fast";
    if (!fast) {
#if defined(F_FULLFSYNC)
        // macOS: fsync only reaches the drive's cache; F_FULLFSYNC asks it to flush.
        if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#elif defined(__linux__)
        // Linux: fdatasync reaches stable storage as fsync does (the drive's write cache
        // included) with the data and every piece of metadata needed to read it back, the
        // length among them; it only skips the timestamps, which nothing here needs to
        // survive a crash. Skipping them spares a file-system journal commit per flush.
        if (data_sync(fd) == 0) return {};
#endif
    }
    // Reached in fast mode, when the stronger call fails, or on platforms with neither; in each
    // case plain fsync is the final attempt, and its error is the one reported.
    if (plain_fsync(fd) != 0) return vuv::fail(StoreError::from_errno(errno));
    return {};
}

StoreResult<void> durable_fsync(const File& file) { return durable_fsync(file.fd()); }

// Flushes the directory so that a newly created, renamed or removed entry for path survives a
// crash; the file's own data needs its own flush.
StoreResult<void> fsync_parent_directory(const std::string& path) {
    auto f = VUV_TRY(File::open(parent_dir(path), O_RDONLY | O_DIRECTORY));
    if (plain_fsync(f.fd()) != 0) return vuv::fail(StoreError::from_errno(errno));
    return {};
}

StoreResult<void> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return vuv::fail(StoreError::from_errno(errno));
    return {};
}

bool path_exists(const std::string& path) {
    struct stat st;
    // Any stat failure, permission errors included, counts as the path not existing.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vuv::store
