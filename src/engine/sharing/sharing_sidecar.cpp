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

// Memory for a whole sidecar, taken straight from the kernel: a vector would first fill
// it with zeros, page by page, only for read() to overwrite every byte.
class FileBuffer {
public:
    static std::shared_ptr<FileBuffer> make(size_t capacity) {
        void* at = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return nullptr;
        return std::shared_ptr<FileBuffer>(new FileBuffer(static_cast<std::uint8_t*>(at), capacity));
    }
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;
    ~FileBuffer() { ::munmap(data_, capacity_); }

    std::uint8_t* data() const { return data_; }

private:
    FileBuffer(std::uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
    std::uint8_t* data_;
    size_t capacity_;
};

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

// A piece is what one thread reads at a time; within it, bytes are read a chunk at a
// time, small enough that the chunk is still in the cache when its checksum is taken right
// after, so the file crosses memory once rather than twice.
constexpr size_t PIECE = size_t{8} << 20;
constexpr size_t CHUNK = size_t{1} << 20;
// The tail left out of the running checksum: the record's own "crc32" entry sits there and
// is not covered by it (the decoder continues the sum up to that entry).
constexpr size_t CRC_TAIL = 16;

// Reads [from, to) of the file at the same offsets of data, checksumming what lies before
// crc_end; false when reading fails or the file ends early.
bool read_range(int fd, std::uint8_t* data, size_t from, size_t to, size_t crc_end, std::uint32_t& crc) {
    // Page tables for the whole piece in one call, not a fault per page as read() fills
    // it. Only a hint: without it the pages fault in as before.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t first_page = from / page * page;
    ::madvise(data + first_page, to - first_page, MADV_POPULATE_WRITE);
    crc = 0;
    for (size_t at = from; at < to;) {
        const ssize_t n = ::pread(fd, data + at, std::min(CHUNK, to - at), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        const size_t end = at + static_cast<size_t>(n);
        if (at < crc_end) crc = vuv::crc32_update(crc, data + at, std::min(end, crc_end) - at);
        at = end;
    }
    return true;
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

// What the walk of the record waits on: the pieces in order, each read by whichever
// thread took it, and by the walk itself when no thread has.
class SidecarReading::Arrival final : public ByteArrival {
public:
    explicit Arrival(SidecarReading& reading) : r_(reading) {}

    size_t wait_for(size_t want) override {
        while (in_ < r_.piece_count_ && in_ * PIECE < want) {
            if (!r_.await_piece(in_)) break;
            ++in_;
        }
        return std::min(static_cast<size_t>(r_.size_), in_ * PIECE);
    }

    bool whole_crc(size_t& crc_len, std::uint32_t& crc) override {
        const size_t size = static_cast<size_t>(r_.size_);
        if (wait_for(size) < size) return false;
        crc_len = size - std::min(size, CRC_TAIL);
        crc = 0;
        for (size_t i = 0; i < r_.piece_count_; ++i) {
            const size_t from = i * PIECE;
            if (from >= crc_len) continue;
            const size_t len = std::min(crc_len, from + PIECE) - from;
            crc = i == 0 ? r_.pieces_[i].crc : vuv::crc32_combine(crc, r_.pieces_[i].crc, len);
        }
        return true;
    }

private:
    SidecarReading& r_;
    size_t in_ = 0;  // the pieces before it are read
};

SidecarReading::SidecarReading(std::string sidecar_path) : path_(std::move(sidecar_path)) {
    fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd_.get() < 0) return;
    struct stat st;
    if (::fstat(fd_.get(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return;
        stamp_ = FileStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                           static_cast<std::uint64_t>(st.st_ino)};
        if ((hit_ = sidecar_cache_find(path_, *stamp_))) return;
        size_ = stamp_->size;
    } else {
        const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
        if (end < 0) return;
        size_ = static_cast<std::uint64_t>(end);
    }
    if (size_ == 0 || size_ > MAX_SIDECAR_BYTES) return;
    buffer_ = FileBuffer::make(static_cast<size_t>(size_));
    if (!buffer_) return;
    piece_count_ = (static_cast<size_t>(size_) + PIECE - 1) / PIECE;
    pieces_ = std::make_unique<Piece[]>(piece_count_);
}

SidecarReading::~SidecarReading() = default;

void SidecarReading::read_piece(size_t i) {
    int unclaimed = UNCLAIMED;
    if (pieces_[i].state.compare_exchange_strong(unclaimed, READING, std::memory_order_acq_rel)) read_claimed(i);
}

void SidecarReading::read_claimed(size_t i) {
    const size_t size = static_cast<size_t>(size_);
    const size_t from = i * PIECE;
    const size_t to = std::min(size, from + PIECE);
    Piece& piece = pieces_[i];
    const bool ok = read_range(fd_.get(), buffer_->data(), from, to, size - std::min(size, CRC_TAIL), piece.crc);
    piece.state.store(ok ? READ : FAILED, std::memory_order_release);
    piece.state.notify_all();
}

bool SidecarReading::await_piece(size_t i) {
    read_piece(i);
    auto& state = pieces_[i].state;
    for (int s = state.load(std::memory_order_acquire); s != READ; s = state.load(std::memory_order_acquire)) {
        if (s == FAILED) return false;
        state.wait(s, std::memory_order_acquire);
    }
    return true;
}

SharedRecord SidecarReading::finish() {
    if (hit_ || !buffer_) return hit_;
    const size_t size = static_cast<size_t>(size_);
    Arrival arrival(*this);
    auto record = open_sidecar(
        SidecarBytes{std::span<const std::uint8_t>(buffer_->data(), size), buffer_, 0, 0, &arrival});
    // A walk may end without reading the last bytes (a string stepped over): the record
    // keeps the buffer, so every piece must be in it first.
    if (!record || arrival.wait_for(size) < size) return nullptr;
    // A file that grew after it was examined is being written in place, which is not how
    // sidecars are replaced: no record.
    std::uint8_t beyond = 0;
    if (::pread(fd_.get(), &beyond, 1, static_cast<off_t>(size)) != 0) return nullptr;
    auto shared = std::make_shared<const PersistedColIndexes>(std::move(*record));
    // Without a modification time the cache is neither consulted nor filled.
    if (stamp_) sidecar_cache_store(path_, *stamp_, shared);
    return shared;
}

SharedRecord read_sidecar(const std::string& sidecar_path) {
    SidecarReading reading(sidecar_path);
    for (size_t i = 0; i < reading.pieces(); ++i) reading.read_piece(i);
    return reading.finish();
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
