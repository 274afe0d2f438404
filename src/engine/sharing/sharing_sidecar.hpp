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

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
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

// The decoded sidecar, or nullptr when there is none or it cannot be read or decoded.
SharedRecord read_sidecar(const std::string& sidecar_path);

// Failures of steps 1, 2 and 4 are Write, of step 3 Rename; text is the system's message.
struct SidecarWriteError {
    enum class Step { Write, Rename } step;
    std::string text;
};
vuv::Result<void, SidecarWriteError> write_sidecar(const std::string& db_path, std::span<const std::uint8_t> bytes);

}  // namespace vuv::engine::sharing
