// The index file ("TVECIDX1"), little-endian:
//   0   magic "TVECIDX1"
//   8   CRC-32 of the payload (bytes 12 to the end), u32
//   12  payload: dim u64, count u64, count labels (i64), count deleted flags (u8),
//       count * dim floats (the stored, normalised vectors), all in slot order, row-major.
//
// Saving writes a temporary sibling ("<stem>.tmp-vecidx"), flushes it to stable storage,
// renames it over the target and flushes the directory, so a crash leaves either the old
// file or the new one, never a mix. The payload is streamed in one pass: the vectors go
// from their blocks to row-major order a few hundred kilobytes at a time, checksummed
// while the piece is still in cache and written; the checksum field is filled in last.
//
// Loading refuses, in this order: an unreadable file, a file without the magic, a
// checksum mismatch, a payload too short for its header, a length that does not match
// the header's count and dim. Nothing is allocated from the header's figures until they
// agree with the file's length, and nothing is read past the file's end. The vectors are
// read the same way round: a piece of rows, its checksum, then into the blocks.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <tuple>

#include "common/crc32.hpp"
#include "common/full_io.hpp"
#include "common/temp_file.hpp"
#include "common/u128.hpp"
#include "common/worker_pool.hpp"
#include "common/unique_fd.hpp"
#include "vec/exact_index.hpp"

namespace vuv::vec {

static_assert(std::endian::native == std::endian::little,
              "the index file is little-endian and is written straight from memory");

namespace {

constexpr char MAGIC[8] = {'T', 'V', 'E', 'C', 'I', 'D', 'X', '1'};
constexpr size_t HEADER = 12;
constexpr size_t PAYLOAD_HEADER = 16;

// Writes all of data at `offset`, or at the file position when offset is negative.
// Returns 0 or an errno value.
int write_all(int fd, const void* data, size_t len, off_t offset = -1) {
    const std::expected<size_t, int> n = write_full(fd, data, len, offset);
    if (!n) return n.error();
    return *n == len ? 0 : EIO;
}

// Reads exactly len bytes at `offset`, or at the file position when offset is negative.
// Returns 0, an errno value, or -1 when the file ends first.
int read_exact(int fd, void* data, size_t len, off_t offset = -1) {
    const std::expected<size_t, int> n = read_full(fd, data, len, offset);
    if (!n) return n.error();
    return *n == len ? 0 : -1;
}

// "dir/index.bin" -> "dir/index.tmp-vecidx"; a last component without a dot (or whose
// only dot leads it) gets ".tmp-vecidx" appended.
std::string temp_path_for(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= name_start) return path + ".tmp-vecidx";
    return path.substr(0, dot) + ".tmp-vecidx";
}

// How the vectors travel between their blocks and the file's row-major part: in pieces
// of about 256 KiB of rows, each checksummed and moved while it is still in the core's
// cache, grouped into tasks of about 2 MiB that may run on the worker pool. Each task
// checksums its own bytes; the task checksums are joined in file order. Tasks are small
// so that a thread held up (its core shared with another process, or its fresh pages
// slow to come) leaves at most one short task for the end while the other thread takes
// the rest.
struct VectorPieces {
    uint64_t n, dim, blocks, piece_blocks, task_blocks, tasks;

    VectorPieces(uint64_t n_, uint64_t dim_) : n(n_), dim(dim_) {
        const uint64_t block_bytes = BLOCK_SLOTS * dim * sizeof(float);
        blocks = (n + BLOCK_SLOTS - 1) / BLOCK_SLOTS;
        piece_blocks = std::max<uint64_t>(1, (uint64_t{256} << 10) / block_bytes);
        task_blocks = piece_blocks * std::max<uint64_t>(1, (uint64_t{2} << 20) / (piece_blocks * block_bytes));
        tasks = (blocks + task_blocks - 1) / task_blocks;
    }
    // Rows held by blocks [first, first + count), the last block possibly partial.
    uint64_t rows(uint64_t first, uint64_t count) const {
        return std::min<uint64_t>(n, (first + count) * BLOCK_SLOTS) - first * BLOCK_SLOTS;
    }
    uint64_t task_first(size_t t) const { return t * task_blocks; }
    uint64_t task_count(size_t t) const { return std::min<uint64_t>(task_blocks, blocks - task_first(t)); }
    uint64_t task_bytes(size_t t) const { return rows(task_first(t), task_count(t)) * dim * sizeof(float); }

    // Runs step(first_block, block_count, piece, crc_so_far) for every piece, the tasks
    // on the worker pool, and returns the checksum of the whole row-major part, or the
    // error of the earliest failing task. step returns the task's checksum extended over
    // the piece's bytes, or an error. The jobs in `first` run in the same pool call ahead
    // of every piece (they are handed out first, so none waits on a piece), alongside
    // them on the other threads.
    template <class Step>
    Result<uint32_t, VecError> run(const Step& step, const char* what,
                                   std::initializer_list<std::function<void()>> first = {}) const {
        std::vector<std::optional<VecError>> errors(tasks);
        std::vector<uint32_t> crcs(tasks, 0);
        const size_t skip = first.size();
        auto task = [&](size_t i) {
            if (i < skip) {
                first.begin()[i]();
                return;
            }
            const size_t t = i - skip;
            std::vector<float> piece;
            try {
                piece.resize(rows(0, std::min(piece_blocks, blocks)) * dim);
            } catch (const std::bad_alloc&) {
                errors[t] = VecError::out_of_memory(what);
                return;
            }
            const uint64_t end = task_first(t) + task_count(t);
            for (uint64_t b = task_first(t); b < end; b += piece_blocks) {
                auto crc = step(b, std::min<uint64_t>(piece_blocks, end - b), piece.data(), crcs[t]);
                if (!crc) {
                    errors[t] = std::move(crc.error());
                    return;
                }
                crcs[t] = *crc;
            }
        };
        vuv::parallel_for(skip + tasks, task);
        uint32_t crc = 0;
        for (size_t t = 0; t < tasks; ++t) {
            if (errors[t]) return fail(std::move(*errors[t]));
            crc = t == 0 ? crcs[0] : crc32_combine(crc, crcs[t], task_bytes(t));
        }
        return crc;
    }
};

// Faults in the fresh pages of [p, p + len) without writing to them; false where the
// kernel cannot (before Linux 5.14).
bool prefault(char* p, size_t len) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    return ::madvise(reinterpret_cast<void*>(start), reinterpret_cast<uintptr_t>(p) + len - start,
                     MADV_POPULATE_WRITE) == 0;
#else
    (void)p;
    (void)len;
    return false;
#endif
}

}  // namespace

Result<void, VecError> Inner::save(const std::string& path) const {
    const uint64_t n = count();
    uint8_t payload_header[PAYLOAD_HEADER];
    std::memcpy(payload_header, &dim_, 8);
    std::memcpy(payload_header + 8, &n, 8);

    const std::string tmp = temp_path_for(path);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(VecError::io(errno));
    RemovedUnlessKept partial(tmp);
    uint8_t header[HEADER];
    std::memcpy(header, MAGIC, 8);
    std::memset(header + 8, 0, 4);  // the checksum, written once the payload is through
    uint32_t crc = 0;
    auto put = [&](const void* data, size_t len, bool payload) -> int {
        if (len == 0) return 0;
        if (payload) crc = crc32_update(crc, data, len);
        return write_all(fd.get(), data, len);
    };
    for (auto [data, len, payload] : {std::tuple<const void*, size_t, bool>{header, HEADER, false},
                                      {payload_header, PAYLOAD_HEADER, true},
                                      {labels_.data(), n * sizeof(int64_t), true},
                                      {deleted_.data(), static_cast<size_t>(n), true}}) {
        if (int err = put(data, len, payload)) return fail(VecError::io(err));
    }
    if (dim_ != 0 && n != 0) {
        const VectorPieces pieces(n, dim_);
        const off_t rows_at = static_cast<off_t>(HEADER + PAYLOAD_HEADER + 9 * n);
        auto step = [&](uint64_t b, uint64_t count, float* piece, uint32_t piece_crc) -> Result<uint32_t, VecError> {
            const uint64_t rows = pieces.rows(b, count);
            for (uint64_t r = 0; r < rows; r += BLOCK_SLOTS)
                block_to_rows(store_.block(b + r / BLOCK_SLOTS), std::min<uint64_t>(BLOCK_SLOTS, rows - r), dim_,
                              piece + r * dim_);
            const size_t bytes = rows * dim_ * sizeof(float);
            const off_t at = rows_at + static_cast<off_t>(b * BLOCK_SLOTS * dim_ * sizeof(float));
            if (int err = write_all(fd.get(), piece, bytes, at)) return fail(VecError::io(err));
            return crc32_update(piece_crc, piece, bytes);
        };
        // Writes into one file take the file's lock in turn, but while one thread copies
        // a piece into the file the other transposes and checksums the next one: that
        // work is about a third of a save (one more read of every block), now hidden.
        const uint32_t rows_crc = VUV_TRY(pieces.run(step, "saving the index"));
        crc = crc32_combine(crc, rows_crc, static_cast<uint64_t>(n) * dim_ * sizeof(float));
    }
    if (::pwrite(fd.get(), &crc, 4, 8) != 4) return fail(VecError::io(errno == 0 ? EIO : errno));
    if (::fsync(fd.get()) != 0) return fail(VecError::io(errno));
    if (int err = fd.close()) return fail(VecError::io(err));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(VecError::io(errno));
    partial.keep();
    // The rename is durable only once the directory entry is on disk too.
    UniqueFd dir(::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0 && ::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS)
        return fail(VecError::io(errno));
    return {};
}

Result<Inner, VecError> Inner::load(const std::string& path, uint64_t max_elements) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(VecError::read_failed(path, errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(VecError::read_failed(path, errno));
    if (S_ISDIR(st.st_mode)) return fail(VecError::read_failed(path, EISDIR));
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    auto read = [&](void* dst, size_t len) -> Result<void, VecError> {
        int rc = read_exact(fd.get(), dst, len);
        if (rc == -1) return fail(VecError::read_changed(path));
        if (rc != 0) return fail(VecError::read_failed(path, rc));
        return {};
    };

    uint8_t header[HEADER];
    if (size < HEADER) {
        // Still read what is there, so an unreadable short file reports its read error.
        VUV_CHECK(read(header, static_cast<size_t>(size)));
        return fail(VecError::not_index_file());
    }
    VUV_CHECK(read(header, HEADER));
    if (std::memcmp(header, MAGIC, 8) != 0) return fail(VecError::not_index_file());
    uint32_t stored_crc;
    std::memcpy(&stored_crc, header + 8, 4);
    const uint64_t payload_len = size - HEADER;

    uint8_t payload_header[PAYLOAD_HEADER];
    uint64_t dim = 0, n = 0;
    bool consistent = false;
    unsigned __int128 expected = 0;
    if (payload_len >= PAYLOAD_HEADER) {
        VUV_CHECK(read(payload_header, PAYLOAD_HEADER));
        std::memcpy(&dim, payload_header, 8);
        std::memcpy(&n, payload_header + 8, 8);
        expected = PAYLOAD_HEADER + static_cast<unsigned __int128>(n) * 9 + static_cast<unsigned __int128>(n) * dim * 4;
        consistent = expected == payload_len;
    }

    if (!consistent) {
        // The payload cannot be an index; checksum it in pieces to pick the right refusal.
        uint32_t crc = 0;
        uint64_t done = 0;
        if (payload_len >= PAYLOAD_HEADER) {
            crc = crc32_update(crc, payload_header, PAYLOAD_HEADER);
            done = PAYLOAD_HEADER;
        }
        std::vector<uint8_t> buf(std::min<uint64_t>(payload_len - done, uint64_t{1} << 20));
        while (done < payload_len) {
            const size_t len = std::min<uint64_t>(buf.size(), payload_len - done);
            VUV_CHECK(read(buf.data(), len));
            crc = crc32_update(crc, buf.data(), len);
            done += len;
        }
        if (crc != stored_crc) return fail(VecError::crc_mismatch());
        if (payload_len < PAYLOAD_HEADER) return fail(VecError::truncated_header());
        return fail(VecError::length_mismatch(payload_len, u128_to_string(expected)));
    }

    // The figures agree with the file's length, so what follows is bounded by it.
    Inner inner = VUV_TRY(create(dim, std::max(max_elements, n)));
    inner.labels_.resize(n);
    inner.deleted_.resize(n);
    inner.store_.set_size(n);
    VUV_CHECK(read(inner.labels_.data(), n * sizeof(int64_t)));
    VUV_CHECK(read(inner.deleted_.data(), n));
    uint32_t crc = crc32_update(0, payload_header, PAYLOAD_HEADER);
    crc = crc32_update(crc, inner.labels_.data(), n * sizeof(int64_t));
    crc = crc32_update(crc, inner.deleted_.data(), n);
    // The slots' deleted flags are stored as 0 or 1 and the label map is built while
    // the vectors load, on whichever thread is free; a failure is reported only after the
    // checksum, as if they ran last.
    bool map_ok = true;
    auto index_labels = [&] {
        for (uint64_t slot = 0; slot < n; ++slot) {
            inner.deleted_[slot] = inner.deleted_[slot] != 0 ? 1 : 0;
            // Later slots win when a label occurs twice.
            if (!inner.map_.insert_or_assign(inner.labels_[slot], slot)) {
                map_ok = false;
                return;
            }
        }
    };
    if (dim != 0 && n != 0) {
        const VectorPieces pieces(n, dim);
        const off_t rows_at = static_cast<off_t>(HEADER + PAYLOAD_HEADER + 9 * n);
        const int file = fd.get();
        // The blocks are fresh memory, which the system zeroes as it is first touched.
        // While the loaders fill them from the front, one thread faults them in from the
        // back, 2 MiB at a time, until it meets the loaders. It is the first job handed
        // out, so usually the caller's own thread takes it: that core's cache of free
        // pages holds the memory it freed last (a dropped index, say), which the system
        // hands back at once, while pages the other core takes from the common pool may
        // first have to be fetched back from the host by a virtual machine (measured
        // several times slower). Nobody waits for it: a loader that gets ahead faults
        // its own pages, as it would without it.
        char* const fill_at = reinterpret_cast<char*>(inner.store_.block(0));
        const size_t block_bytes = inner.store_.block_floats() * sizeof(float);
        std::atomic<uint64_t> front{0};  // blocks handed to loaders so far
        auto fault_in = [&] {
            constexpr uint64_t STEP = uint64_t{2} << 20;
            const uint64_t step_blocks = std::max<uint64_t>(1, STEP / block_bytes);
            for (uint64_t end = pieces.blocks; end > front.load(std::memory_order_relaxed);) {
                const uint64_t first = end > step_blocks ? end - step_blocks : 0;
                if (!prefault(fill_at + first * block_bytes, (end - first) * block_bytes)) return;
                end = first;
            }
        };
        auto step = [&](uint64_t b, uint64_t count, float* piece, uint32_t piece_crc) -> Result<uint32_t, VecError> {
            front.store(b + count, std::memory_order_relaxed);  // only a hint: no order needed
            const uint64_t rows = pieces.rows(b, count);
            const size_t bytes = rows * dim * sizeof(float);
            const off_t at = rows_at + static_cast<off_t>(b * BLOCK_SLOTS * dim * sizeof(float));
            int rc = read_exact(file, piece, bytes, at);
            if (rc == -1) return fail(VecError::read_changed(path));
            if (rc != 0) return fail(VecError::read_failed(path, rc));
            for (uint64_t r = 0; r < rows; r += BLOCK_SLOTS)
                rows_to_block(piece + r * dim, std::min<uint64_t>(BLOCK_SLOTS, rows - r), dim,
                              inner.store_.block(b + r / BLOCK_SLOTS));
            return crc32_update(piece_crc, piece, bytes);
        };
        // The reads from the page cache take no file lock, so both threads read,
        // checksum and transpose in parallel. A file of one task's size loads in the
        // calling thread alone, faulting its pages as it goes.
        uint32_t rows_crc;
        if (pieces.tasks > 1) {
            rows_crc = VUV_TRY(pieces.run(step, "loading the index", {fault_in, index_labels}));
        } else {
            rows_crc = VUV_TRY(pieces.run(step, "loading the index"));
            index_labels();
        }
        crc = crc32_combine(crc, rows_crc, n * dim * sizeof(float));
    } else {
        index_labels();
    }
    if (crc != stored_crc) return fail(VecError::crc_mismatch());
    if (!map_ok) return fail(VecError::out_of_memory("loading the index"));
    inner.live_ = n - static_cast<uint64_t>(std::count(inner.deleted_.begin(), inner.deleted_.end(), uint8_t{1}));
    return inner;
}

}  // namespace vuv::vec
