// The snapshot a read-only pager works on: the main file's length and modification time,
// the log's committed frames and its checkpoint generation, all taken together when the
// pager opens or refreshes. Pages come from the frames first; every main-file read is
// fenced before and after: when the length, the generation or the modification time
// differs from the snapshot's, or a rollback journal is hot, the main file is no longer
// the one the snapshot saw (a checkpoint or a commit has rewritten it, or is rewriting
// it), and the read fails instead of mixing two committed states.
//
// Why this is enough in rollback-journal mode: the writer changes pages a reader can see
// only while the journal is hot, and gives the file a fresh modification time
// (File::mark_changed) before the journal goes. A read that overlapped such a change
// therefore finds, at its second check, either the hot journal (looked at first) or the
// new time.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <optional>
#include <string>

#include "store/file_io.hpp"
#include "store/wal.hpp"

namespace vuv::store {

inline constexpr char FENCE_SIZE_CHANGED[] =
    "read-only snapshot invalidated: main file size changed under a concurrent checkpoint";
inline constexpr char FENCE_GENERATION_ADVANCED[] =
    "read-only snapshot invalidated: checkpoint generation advanced under a concurrent checkpoint";
inline constexpr char FENCE_MAIN_FILE_CHANGED[] =
    "read-only snapshot invalidated: main file rewritten by a concurrent commit";
inline constexpr char FENCE_COMMIT_IN_PROGRESS[] =
    "read-only snapshot invalidated: a commit is in progress (hot journal)";

struct SnapshotFence {
    SnapshotFence(std::string wal_path, std::string journal_path, std::optional<CheckpointGeneration> generation,
                  File::Stamp main, FrameMap frames);

    std::string wal_path;
    std::string journal_path;
    std::optional<CheckpointGeneration> generation;
    File::Stamp main;  // length and modification time of the main file
    FrameMap frames;
    uint32_t max_frame_page = 0;  // largest page number in frames
};

// One reading of what a snapshot is made of: the main file's stamp and the log's
// generation before and after its committed frames. The two readings differ when a
// checkpoint ran meanwhile; the caller reads again or lets the first fenced read tell.
struct SnapshotReading {
    File::Stamp main1;
    std::optional<CheckpointGeneration> gen1;
    FrameMap frames;
    File::Stamp main2;
    std::optional<CheckpointGeneration> gen2;
};

// file_mu guards the main file's descriptor (taken shared for the stamps).
StoreResult<SnapshotReading> read_snapshot(const File& db, std::shared_mutex& file_mu, const std::string& wal_path);

}  // namespace vuv::store
