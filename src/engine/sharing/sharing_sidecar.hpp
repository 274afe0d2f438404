// The sidecar file beside a database: where it lives, how it is replaced and how it is read.
//
// Replacing (write_sidecar), in order, and what a crash at each step leaves:
//   1. write "records.colindex.tmp" (created or truncated)  the old sidecar, intact
//   2. flush the temporary file to stable storage             the old sidecar, intact
//   3. rename it over "records.colindex"                      old or new, never a torn one
//   4. flush the directory                                    the rename is durable
// Without step 2 a crash soon after the rename could leave an empty or partial file under
// the sidecar's name, because the rename may reach the disk before the data does.
//
// Reading (read_sidecar) goes through the process-wide sidecar cache, keyed by the file's
// size, modification time and inode, so a sidecar is decoded at most once per process per
// version. A file larger than MAX_SIDECAR_BYTES is not read at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "engine/sharing/sharing_registry.hpp"

namespace vuv::engine::sharing {

inline constexpr const char* SIDECAR_NAME = "records.colindex";
inline constexpr const char* SIDECAR_TEMP_NAME = "records.colindex.tmp";
// About 60 bytes per row for an id, one indexed column and its ordered index: room for
// tables of several million rows, while a hostile file cannot make the decoder hold more
// than a bounded multiple of this.
inline constexpr std::uint64_t MAX_SIDECAR_BYTES = std::uint64_t{256} << 20;

// The directory of a database path ("." when the path has none), with the file name joined.
std::string sidecar_path_for(const std::string& db_path);
std::string sidecar_temp_path_for(const std::string& db_path);

// Device, inode and birth time of the file at path, as text; nullopt when it cannot be
// examined. Two databases in one folder, or a database deleted and created again at the
// same path, differ in it; a database reopened under another spelling of its path does not.
std::optional<std::string> file_identity(const std::string& path);

// Whether a regular file of a size read_sidecar takes is at the path: without one, nothing
// about the database needs to be examined for it.
bool sidecar_present(const std::string& sidecar_path);

class FileBuffer;

// Reading a sidecar in pieces that several threads may read at once, beside other work of
// their own, while one of them walks the bytes already in: construct (opens the file and
// looks in the sidecar cache), read_piece(i) for any i below pieces() on any threads, and
// finish() on one. finish() walks the record as its pieces arrive, reading itself the next
// piece it needs that no thread has started, so the walk follows the reading instead of
// waiting for all of it, and no piece needs to be handed to it.
class SidecarReading {
public:
    explicit SidecarReading(std::string sidecar_path);
    SidecarReading(const SidecarReading&) = delete;
    SidecarReading& operator=(const SidecarReading&) = delete;
    ~SidecarReading();

    // 0 when the record came from the cache or there is nothing to read.
    size_t pieces() const { return piece_count_; }
    // Distinct pieces may be read on different threads at the same time; a piece already
    // taken by another thread (or finish()) is left to it.
    void read_piece(size_t i);
    // Returns the decoded record, or nullptr when there is none or it cannot be read or
    // decoded. Pieces still being read by other threads are waited for.
    SharedRecord finish();

private:
    class Arrival;
    enum State : int { UNCLAIMED, READING, READ, FAILED };
    struct Piece {
        std::atomic<int> state{UNCLAIMED};
        std::uint32_t crc = 0;  // of the piece's bytes before the file's last few
    };
    // Reads piece i, which the caller has claimed.
    void read_claimed(size_t i);
    // Waits until piece i is read (reading it here when no thread has taken it); false
    // when it could not be read.
    bool await_piece(size_t i);

    std::string path_;
    UniqueFd fd_;
    std::optional<FileStamp> stamp_;
    SharedRecord hit_;
    std::uint64_t size_ = 0;
    std::shared_ptr<FileBuffer> buffer_;
    size_t piece_count_ = 0;
    std::unique_ptr<Piece[]> pieces_;
};

// The decoded sidecar, or nullptr when there is none or it cannot be read or decoded.
SharedRecord read_sidecar(const std::string& sidecar_path);

// Failures of steps 1, 2 and 4 are Write, of step 3 Rename; text is the system's message.
struct SidecarWriteError {
    enum class Step { Write, Rename } step;
    std::string text;
};
vuv::Result<void, SidecarWriteError> write_sidecar(const std::string& db_path, std::span<const std::uint8_t> bytes);

}  // namespace vuv::engine::sharing
