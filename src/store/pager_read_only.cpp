// Read-only pagers: opening on a snapshot, the fence around main-file reads, and refresh
// (the snapshot itself: snapshot.hpp).
#include <fcntl.h>

#include <chrono>
#include <thread>

#include "store/journal.hpp"
#include "store/pager.hpp"
#include "store/reader_mark.hpp"
#include "store/snapshot.hpp"
#include "store/wal.hpp"

namespace vuv::store {

StoreResult<std::unique_ptr<Pager>> Pager::open_read_only(const std::string& path) {
    auto file = VUV_TRY(File::open(path, O_RDONLY));
    const uint64_t len = VUV_TRY(file.length());
    if (len == 0) return vuv::fail(StoreError::integrity("open_read_only: store file is empty"));
    std::unique_ptr<Pager> p(new Pager(path, true));
    p->file_ = std::move(file);
    // Before the snapshot is taken: a writer closing after this leaves its log be.
    (void)mark_reader(p->file_);
    const std::string wal_path = wal_path_for(path);
    // A commit or checkpoint under way fences the first read (of the header). There is no
    // view to keep yet, so the open waits for it to pass (about half a second at most,
    // then the fence error: a writer that died with its journal hot has to be recovered
    // by the next read-write open first).
    for (int wait_ms = 1;; wait_ms *= 2) {
        SnapshotReading r;
        // A checkpoint running while the snapshot is taken makes the two readings
        // differ; a few retries avoid a snapshot that fences at its first read.
        for (int attempt = 0; attempt < 5; ++attempt) {
            r = VUV_TRY(read_snapshot(p->file_, p->file_mu_, wal_path));
            if (r.main1 == r.main2 && r.gen1 == r.gen2) break;
        }
        {
            std::lock_guard cl(p->cache_mu_);
            p->fence_ = std::make_shared<const SnapshotFence>(wal_path, journal_path_for(path), r.gen1, r.main2,
                                                              std::move(r.frames));
        }
        auto header = p->read_page(1);
        if (header) return p;
        if (!header.error().is<StoreError::SnapshotFence>() || wait_ms > 256) return vuv::fail(header.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
}

StoreResult<void> Pager::check_fence(const SnapshotFence& snap) {
    // Without a log the database may be in rollback-journal mode, where commits rewrite
    // the main file in place. The journal is looked at before the file's stamp: a commit
    // that had begun changing pages before this point is either still hot here or has
    // already given the file its new time (see snapshot.hpp).
    const bool hot = !snap.generation && journal_is_hot(snap.journal_path);
    File::Stamp now;
    {
        std::shared_lock fl(file_mu_);
        if (!file_.is_open()) return vuv::fail(StoreError::closed());
        now = VUV_TRY(file_.stamp());
    }
    if (now.length != snap.main.length) return vuv::fail(StoreError::snapshot_fence(FENCE_SIZE_CHANGED));
    if (read_checkpoint_generation(snap.wal_path) != snap.generation) {
        return vuv::fail(StoreError::snapshot_fence(FENCE_GENERATION_ADVANCED));
    }
    if (now.mtime_ns != snap.main.mtime_ns) return vuv::fail(StoreError::snapshot_fence(FENCE_MAIN_FILE_CHANGED));
    if (hot) return vuv::fail(StoreError::snapshot_fence(FENCE_COMMIT_IN_PROGRESS));
    return {};
}

StoreResult<void> Pager::validate_ro_snapshot_fence() {
    if (!read_only_) return {};
    std::shared_ptr<const SnapshotFence> snap;
    {
        std::lock_guard cl(cache_mu_);
        snap = fence_;
    }
    if (!snap) return {};
    return check_fence(*snap);
}

StoreResult<bool> Pager::refresh_ro_snapshot() {
    if (!read_only_) return vuv::fail(StoreError::integrity("refresh_ro_snapshot: pager is not read-only"));
    std::shared_ptr<const SnapshotFence> old;
    {
        std::lock_guard cl(cache_mu_);
        old = fence_;
    }
    if (!old) return vuv::fail(StoreError::integrity("refresh_ro_snapshot: read-only pager has no snapshot fence"));
    if (closed_.load(std::memory_order_acquire)) return vuv::fail(StoreError::closed());

    // As at open: a checkpoint running meanwhile makes the two readings differ, and a
    // snapshot taken then would fence at its first main-file read.
    SnapshotReading r;
    for (int attempt = 0; attempt < 5; ++attempt) {
        r = VUV_TRY(read_snapshot(file_, file_mu_, old->wal_path));
        if (r.main1 == r.main2 && r.gen1 == r.gen2) break;
    }
    const bool same_main = r.main1 == old->main && r.main1 == r.main2;
    const bool gens_present_equal = r.gen1 && old->generation && *r.gen1 == *old->generation && r.gen2 &&
                                    *r.gen2 == *r.gen1;
    const bool no_log_but_frames = !r.gen1 && !r.gen2 && !old->generation &&
                                   (!r.frames.empty() || !old->frames.empty());
    const bool stable = same_main && (gens_present_equal || no_log_but_frames);

    if (stable && r.frames == old->frames) return false;

    std::lock_guard cl(cache_mu_);
    if (stable) {
        // Same generation, same main file: only pages whose logged image changed (or that
        // were logged for the first time) can be stale in the cache.
        for (const auto& [pg, img] : r.frames) {
            auto it = old->frames.find(pg);
            if (it == old->frames.end() || it->second != img) drop_locked(pg);
        }
    } else {
        inner_.cache.clear();
        inner_.lru.clear();
        inner_.dirty.clear();
    }
    fence_ = std::make_shared<const SnapshotFence>(old->wal_path, old->journal_path, r.gen1, r.main2,
                                                   std::move(r.frames));
    return true;
}

}  // namespace vuv::store
