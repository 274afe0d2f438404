// The write-ahead log, "<db>-wal". All integers big-endian u32.
//   header (32 bytes): magic 0x377F0683, version 3007000, page size, checkpoint sequence,
//                      salt 1, salt 2, checksum s0, s1 (over bytes 0..23, from 0)
//   frame i at 32 + 8216·i: page number, db_size on a transaction's last frame (else 0),
//                      salt 1, salt 2, checksum s0, s1, then the 8192-byte page image
// A frame's checksum covers its bytes 0..7 and its image and continues from the previous
// frame's (the header's for the first), so the frames since the last reset form one
// chain: a torn or stale tail fails the chain or the salts and is ignored. Only frames up
// to the last commit frame (non-zero db_size) count.
//
// A checkpoint copies the newest frame of every page into the main file and resets the
// log with a new generation (sequence + 1, new salt 2), which is what read-only snapshots
// in other processes fence on. The reset writes the new header and leaves the old frames
// in place for the next ones to overwrite: carrying an older salt 2 they fail every scan.
// The log keeps its length until the store closes (see WAL_KEEP_BYTES).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/file_io.hpp"
#include "store/page_bytes.hpp"
#include "store/store_error.hpp"

namespace vuv::store {

inline constexpr uint32_t WAL_MAGIC = 0x377F0683;
inline constexpr uint32_t WAL_VERSION = 3007000;
inline constexpr size_t WAL_HEADER_SIZE = 32;
inline constexpr size_t WAL_FRAME_HEADER_SIZE = 24;
inline constexpr size_t WAL_FRAME_SIZE = WAL_FRAME_HEADER_SIZE + PAGE_SIZE;
// The pager checkpoints after a commit that leaves this many frames or more.
inline constexpr uint64_t WAL_AUTO_CHECKPOINT_FRAMES = 1000;
// A checkpoint keeps the log file at its length (the next frames overwrite the old ones);
// when the store closes, a log grown past this is cut back to it (release_space).
inline constexpr uint64_t WAL_KEEP_BYTES = uint64_t{16} << 20;
// The log grows by this much at a time, zero-filled past the frames: a commit whose
// frames land inside the file changes no length, so its flush carries no metadata. The
// frames themselves are never written over zeros first: a big transaction that appends
// hundreds of megabytes writes them once.
inline constexpr uint64_t WAL_GROW_BYTES = uint64_t{1} << 20;

struct WalChecksum {
    uint32_t s0 = 0;
    uint32_t s1 = 0;
    bool operator==(const WalChecksum&) const = default;
};

// Continues (s0, s1) over data taken as pairs of big-endian words:
// s0 += x0 + s1; s1 += x1 + s0. data.size() must be a multiple of 8.
WalChecksum wal_checksum(WalChecksum start, std::span<const uint8_t> data);

// (checkpoint sequence, salt 1, salt 2) of the log header.
struct CheckpointGeneration {
    uint32_t sequence = 0;
    uint32_t salt1 = 0;
    uint32_t salt2 = 0;
    bool operator==(const CheckpointGeneration&) const = default;
};

using FrameMap = std::unordered_map<uint32_t, PageImage>;

std::string wal_path_for(const std::string& db_path);

// The generation of the log at path; nullopt when the log is missing, unreadable, shorter
// than its header or has another magic. The header checksum is not checked.
std::optional<CheckpointGeneration> read_checkpoint_generation(const std::string& wal_path);

// The newest committed image of every page in the log; empty for a missing or invalid log.
FrameMap read_committed_wal_frames(const std::string& wal_path, uint32_t page_size = PAGE_SIZE);

// After a crash: writes the committed frames into the database file, flushes it and
// deletes the log. A log without committed frames or with an invalid header is deleted.
StoreResult<void> recover_wal_on_open(const std::string& db_path, const std::string& wal_path,
                                      uint32_t page_size = PAGE_SIZE);

// Makes a page-copy into the main file visible to read-only snapshots before it starts:
// the file is first grown by one page beyond what the copy needs (readers fence on the
// file length) and brought back to that length only after `finish` is called, which the
// caller does once the log generation has changed. Between the two, every reader holding
// an older snapshot fails its fence check instead of mixing old and new pages.
class MainFileCopyFence {
public:
    static StoreResult<MainFileCopyFence> begin(const File& db, uint32_t max_page);
    StoreResult<void> finish(const File& db) const;

private:
    uint64_t target_len_ = 0;
};

// A page handed to the log: its number and its PAGE_SIZE image (trailer stamped).
struct PageRef {
    uint32_t page_no;
    const uint8_t* image;
};

// The writer's bookkeeping of the frames after the last commit, put back when an append
// fails so that the call leaves nothing behind.
struct AppendMark {
    uint64_t end;
    WalChecksum running;
    std::unordered_map<uint32_t, uint64_t> pending;
    uint32_t max_page;
};

class WalWriter {
public:
    // Creates a fresh, empty log (truncating any old one) with new salts.
    static StoreResult<std::unique_ptr<WalWriter>> open(const std::string& db_path);

    StoreResult<void> write_header();
    // Appends pages of the open transaction as frames without a commit mark (db_size 0)
    // and without a flush, so that a large transaction need not hold all its pages in
    // memory. Only this writer reads them (read_page_into) until commit_transaction's
    // commit frame covers them; reset_to_committed cuts them off. On failure nothing of
    // the call counts.
    StoreResult<void> spill(std::span<const PageRef> pages);
    bool has_pending() const { return !pending_.empty(); }
    // Appends the pages as frames (db_size on the last) and flushes the log once: the
    // frames spilled before and these become committed. The frame index changes only
    // after the flush succeeded; on failure the writer is as before the call (spilled
    // frames included), so the commit can be retried.
    StoreResult<void> commit_transaction(std::span<const PageRef> pages, uint32_t db_size);
    // Reads the newest image of the page this writer logged (a spilled frame of the open
    // transaction first, else the newest committed one) into dst, unverified; false when
    // the log has none.
    StoreResult<bool> read_page_into(uint32_t page_no, uint8_t* dst) const;
    // Copies every logged page into db, flushes it and resets the log. While spilled
    // frames wait for their commit it does nothing: resetting the log would lose them.
    // just_committed, in ascending page order, may hold the pages of the last commit_transaction
    // (their images are their newest frames): those are copied from memory, not read back.
    StoreResult<void> checkpoint(const File& db, std::span<const PageRef> just_committed = {});
    // Forgets frames written after the last commit (spilled ones included) so the next
    // commit overwrites them.
    void reset_to_committed();
    // Cuts a log grown past WAL_KEEP_BYTES back to that length, or to the end of its
    // committed frames if they reach further; best effort, for when the store closes.
    void release_space();
    // After a checkpoint, when no frame waits: cuts the log back to its header, so a store
    // closed with everything in its main file leaves no old frames behind. Best effort.
    void shrink_to_header();

    uint64_t frame_count() const { return frame_count_; }
    CheckpointGeneration generation() const { return {sequence_, salt1_, salt2_}; }
    const std::string& path() const { return path_; }
    // The highest page number with a frame (0 when the log is empty).
    uint32_t max_page() const { return max_page_; }

private:
    WalWriter(std::string path, File file) : path_(std::move(path)), file_(std::move(file)) {}
    // Writes the header of the current generation over the old one; the old frames no
    // longer count (their salts differ). See WAL_KEEP_BYTES.
    StoreResult<void> reset_log();
    AppendMark mark_append() const;
    // The frame maps agree with the log's extent: committed frames lie before the committed
    // end, frames waiting for a commit between it and the end offset, max_page_ bounds
    // both maps' pages and frame_count_ no more than the committed frames. Checked as an
    // invariant (linear in the maps; never evaluated in the shipped build).
    bool frame_maps_consistent() const;
    // Makes the frames from offset on unreachable by zeroing the first one's header (no
    // scan passes a frame whose salts differ), or cuts the file there if that write fails.
    void invalidate_from(uint64_t offset);
    // After frames that end at `end`: when they reached past the file's old end, zeros
    // from there to the next multiple of WAL_GROW_BYTES. Best effort (the frames are
    // written; the zeros only spare later commits a change of length).
    void pad_after(uint64_t end);
    // Writes frames at end_offset_ in bounded batches, moving end_offset_, running_ and
    // pending_ as each batch lands; the last frame carries last_db_size. half_point runs
    // after the first half (the crash tests stop there).
    StoreResult<void> append_frames(std::span<const PageRef> pages, uint32_t last_db_size, bool half_point);

    std::string path_;
    File file_;
    uint32_t salt1_ = 0;
    uint32_t salt2_ = 0;
    uint32_t sequence_ = 0;
    std::unordered_map<uint32_t, uint64_t> index_;    // page -> newest committed frame
    std::unordered_map<uint32_t, uint64_t> pending_;  // page -> newest frame after the last commit
    uint32_t max_page_ = 0;                           // largest key of index_ and pending_
    uint64_t frame_count_ = 0;
    uint64_t end_offset_ = WAL_HEADER_SIZE;
    uint64_t committed_end_ = WAL_HEADER_SIZE;
    uint64_t file_len_ = 0;  // the log's length as this writer left it
    WalChecksum running_;
    WalChecksum committed_;
    bool needs_reset_ = false;  // a checkpoint copied everything but could not reset the log
    bool log_synced_ = false;   // nothing written to the log since its last successful flush
};

// Fresh pseudo-random 32-bit value (clock, process id and a process-wide counter).
uint32_t wal_random_u32();

}  // namespace vuv::store
