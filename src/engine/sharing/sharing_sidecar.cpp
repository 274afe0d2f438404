#include "engine/sharing/sharing_sidecar.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/crc32.hpp"
#include "common/temp_file.hpp"
#include "common/unique_fd.hpp"
#include "store/file_io.hpp"

namespace vuv::engine::sharing {

namespace {

std::string in_dir_of(const std::string& path, const char* name) {
    std::string dir = parent_dir(path);
    if (dir.back() != '/') dir.push_back('/');
    return dir + name;
}

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    return std::string(strerror_r(err, buf, sizeof buf));
}

// Memory for a whole sidecar, taken straight from the kernel: a vector would first fill
// it with zeros, page by page, only for read() to overwrite every byte. Large pages (where
// the system grants them for the asking) cut the page faults of a 100 MB file from tens of
// thousands to a few dozen.
class FileBuffer {
public:
    static std::shared_ptr<FileBuffer> make(size_t capacity) {
        void* at = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (at == MAP_FAILED) return nullptr;
        return std::shared_ptr<FileBuffer>(new FileBuffer(static_cast<std::uint8_t*>(at), capacity));
    }
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;
    ~FileBuffer() { ::munmap(data_, capacity_); }

    std::uint8_t* data() const { return data_; }
    size_t capacity() const { return capacity_; }

private:
    static constexpr size_t LARGE_PAGE = size_t{2} << 20;
    FileBuffer(std::uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
    std::uint8_t* data_;
    size_t capacity_;
};

// Bytes read per call: small enough that a piece is still in the cache when its checksum
// is taken right after, so the file crosses memory once rather than twice.
constexpr size_t READ_PIECE = size_t{1} << 20;
// The tail left out of the running checksum: the record's own "crc32" entry sits there and
// is not covered by it (the decoder continues the sum up to that entry).
constexpr size_t CRC_TAIL = 16;

// The whole file, read into a buffer sized from the expected length and checksummed as it
// arrives; nullopt when reading fails, or the file is not the expected length any more (it
// is being rewritten in place, which is not how sidecars are replaced), or it passes the
// size bound.
std::optional<SidecarBytes> read_whole(int fd, std::uint64_t expected) {
    if (expected > MAX_SIDECAR_BYTES) return std::nullopt;
    // One byte more than expected, to notice a file that grew.
    auto buffer = FileBuffer::make(static_cast<size_t>(expected) + 1);
    if (!buffer) return std::nullopt;
    std::uint8_t* const data = buffer->data();
    size_t filled = 0;
    size_t summed = 0;
    std::uint32_t crc = 0;
    while (filled < buffer->capacity()) {
        const size_t want = std::min(READ_PIECE, buffer->capacity() - filled);
        const ssize_t n = ::read(fd, data + filled, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
        if (filled > summed + CRC_TAIL) {
            crc = vuv::crc32_update(crc, data + summed, filled - CRC_TAIL - summed);
            summed = filled - CRC_TAIL;
        }
    }
    if (filled != expected) return std::nullopt;
    return SidecarBytes{std::span<const std::uint8_t>(data, filled), std::move(buffer), summed, crc};
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return 0;
}

vuv::Result<void, SidecarWriteError> write_error(int err) {
    return vuv::fail(SidecarWriteError{SidecarWriteError::Step::Write, errno_text(err)});
}

}  // namespace

std::string sidecar_path_for(const std::string& db_path) { return in_dir_of(db_path, SIDECAR_NAME); }

std::string sidecar_temp_path_for(const std::string& db_path) { return in_dir_of(db_path, SIDECAR_TEMP_NAME); }

std::optional<std::string> file_identity(const std::string& path) {
    struct statx st;
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
    if (!(st.stx_mask & STATX_INO)) return std::nullopt;
    // File systems without birth times fall back to device and inode alone.
    const bool born = st.stx_mask & STATX_BTIME;
    return std::to_string(st.stx_dev_major) + ":" + std::to_string(st.stx_dev_minor) + ":" +
           std::to_string(st.stx_ino) + ":" + std::to_string(born ? st.stx_btime.tv_sec : 0) + "." +
           std::to_string(born ? st.stx_btime.tv_nsec : 0);
}

bool sidecar_present(const std::string& sidecar_path) {
    struct stat st;
    if (::stat(sidecar_path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= MAX_SIDECAR_BYTES;
}

SharedRecord read_sidecar(const std::string& sidecar_path) {
    UniqueFd fd(::open(sidecar_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return nullptr;
    struct stat st;
    std::optional<FileStamp> stamp;
    if (::fstat(fd.get(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return nullptr;
        if (static_cast<std::uint64_t>(st.st_size) > MAX_SIDECAR_BYTES) return nullptr;
        stamp = FileStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                          static_cast<std::uint64_t>(st.st_ino)};
        if (auto hit = sidecar_cache_find(sidecar_path, *stamp)) return hit;
    }
    std::uint64_t size = 0;
    if (stamp) {
        size = stamp->size;
    } else {
        const off_t end = ::lseek(fd.get(), 0, SEEK_END);
        if (end < 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) return nullptr;
        size = static_cast<std::uint64_t>(end);
    }
    auto bytes = read_whole(fd.get(), size);
    if (!bytes) return nullptr;
    auto record = open_sidecar(*bytes);
    if (!record) return nullptr;
    auto shared = std::make_shared<const PersistedColIndexes>(std::move(*record));
    // Without a modification time the cache is neither consulted nor filled.
    if (stamp) sidecar_cache_store(sidecar_path, *stamp, shared);
    return shared;
}

vuv::Result<void, SidecarWriteError> write_sidecar(const std::string& db_path, std::span<const std::uint8_t> bytes) {
    const std::string tmp = sidecar_temp_path_for(db_path);
    const std::string target = sidecar_path_for(db_path);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return write_error(errno);
    RemovedUnlessKept partial(tmp);
    int err = write_all(fd.get(), bytes);
    if (err == 0) {
        auto synced = vuv::store::durable_fsync(fd.get());
        if (!synced) {
            const auto* io = synced.error().get_if<vuv::store::StoreError::Io>();
            err = io && io->os_code ? io->os_code : EIO;
        }
    }
    if (err == 0) err = fd.close();
    if (err != 0) return write_error(err);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        return vuv::fail(SidecarWriteError{SidecarWriteError::Step::Rename, errno_text(errno)});
    }
    partial.keep();
    // The rename is durable only once the directory entry is on disk too. Some file
    // systems cannot flush a directory (EINVAL) or are read-only for it (EROFS): the file
    // itself is in place, which is all a reader needs.
    UniqueFd dir(::open(parent_dir(db_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0 && ::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) return write_error(errno);
    return {};
}

}  // namespace vuv::engine::sharing
