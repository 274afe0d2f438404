// The snapshot a read-only pager works on: the main file's length, the log's committed
// frames and its checkpoint generation, all taken together when the pager opens or
// refreshes. Pages come from the frames first; every main-file read is fenced: when the
// length or the generation differs from the snapshot's (a checkpoint has rewritten the
// main file), the read fails instead of mixing two committed states.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/wal.hpp"

namespace vuv::store {

inline constexpr char FENCE_SIZE_CHANGED[] =
    "read-only snapshot invalidated: main file size changed under a concurrent checkpoint";
inline constexpr char FENCE_GENERATION_ADVANCED[] =
    "read-only snapshot invalidated: checkpoint generation advanced under a concurrent checkpoint";

struct SnapshotFence {
    std::string wal_path;
    std::optional<CheckpointGeneration> generation;
    uint64_t main_len = 0;
    FrameMap frames;
};

}  // namespace vuv::store
