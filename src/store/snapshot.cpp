#include "store/snapshot.hpp"

#include <algorithm>

#include "store/page_bytes.hpp"

namespace vuv::store {

SnapshotFence::SnapshotFence(std::string wal_path_, std::string journal_path_,
                             std::optional<CheckpointGeneration> generation_, File::Stamp main_, FrameMap frames_)
    : wal_path(std::move(wal_path_)),
      journal_path(std::move(journal_path_)),
      generation(generation_),
      main(main_),
      frames(std::move(frames_)) {
    for (const auto& [pg, _] : frames) max_frame_page = std::max(max_frame_page, pg);
}

// Stamp, generation, frames, stamp, generation: the frames belong to the generation read
// before them unless a checkpoint intervened, and then the second readings differ. The
// snapshot installed is (frames, first generation, second stamp); should a checkpoint
// have slipped in, that generation is already stale and the first main-file read fences.
StoreResult<SnapshotReading> read_snapshot(const File& db, std::shared_mutex& file_mu, const std::string& wal_path) {
    SnapshotReading r;
    {
        std::shared_lock fl(file_mu);
        r.main1 = VUV_TRY(db.stamp());
    }
    r.gen1 = read_checkpoint_generation(wal_path);
    r.frames = read_committed_wal_frames(wal_path, PAGE_SIZE);
    {
        std::shared_lock fl(file_mu);
        r.main2 = VUV_TRY(db.stamp());
    }
    r.gen2 = read_checkpoint_generation(wal_path);
    return r;
}

}  // namespace vuv::store
