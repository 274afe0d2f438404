// The pager owns one database file: a file of 8192-byte pages, each ending with a CRC-32
// trailer, page 1 being the header. It takes the one-writer lock, verifies every page it
// reads, keeps a bounded LRU cache of page images, collects the pages changed by the open
// write transaction and makes a transaction durable through the rollback journal
// (journal.hpp) or the write-ahead log (wal.hpp). Read-only pagers serve other processes
// from a fenced snapshot of the file and its log (snapshot.hpp).
//
// Durability protocol, rollback-journal mode (the order is what makes a crash safe):
//   1. every page that existed when the transaction began gets its before-image captured
//      (eagerly at write_page, and at commit for any dirty page that still lacks one);
//   2. the before-images and their checksum are written to "<db>.journal" and flushed;
//   3. the record count is written at journal offset 12 and flushed: the journal is hot;
//   4. the new page images are written into the database and the database is flushed;
//   5. the journal is deleted and its directory flushed: the transaction is committed.
// A crash before 3 leaves a cold journal (discarded at the next open); a crash after 3 and
// before 5 leaves a hot journal, whose images the next read-write open writes back.
//
// Write-ahead mode: a commit appends the dirty pages as frames to "<db>-wal" and flushes
// the log once; the main file changes only at a checkpoint.
//
// Threads: all state sits behind three mutexes (the file's shared by reads). Lock order: cache lock, then transaction
// lock, then file lock; the transaction lock is never held while taking the cache lock.
// The three statistics counters are atomics. Whole operations of the layers above are
// serialised by those layers.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "store/file_io.hpp"
#include "store/page_set.hpp"
#include "store/page_bytes.hpp"
#include "store/store_error.hpp"

namespace vuv::store {

class Journal;
class PageRunReader;
class WalWriter;
struct SnapshotFence;

// Checks an image read from a file against its trailer (a CrcMismatch error naming page_no).
StoreResult<void> verify_page(uint32_t page_no, const uint8_t* img);

// A pager starts with no cache budget: every page it reads or writes stays in memory until
// set_cache_pages gives it one. With a budget, clean pages past it are dropped (read again
// from the operating system's file cache) and a transaction that changes more pages than it
// allows spills them before commit.
// A transaction keeps at least this many changed pages in memory before it spills any.
inline constexpr size_t MIN_DIRTY_BEFORE_SPILL = 128;

class Pager {
public:
    // Opens or creates a database read-write: takes the exclusive lock, recovers a hot
    // journal or a log left by a crash, attaches the log writer in write-ahead mode.
    static StoreResult<std::unique_ptr<Pager>> open(const std::string& path);
    // Opens an existing database for reading on a snapshot; no lock, no recovery.
    static StoreResult<std::unique_ptr<Pager>> open_read_only(const std::string& path);

    Pager(const Pager&) = delete;
    Pager& operator=(const Pager&) = delete;
    // Releases the lock and the file; an open transaction is rolled back.
    ~Pager();

    // ---- pages ----
    // Bounds-checked, cached read of a verified page; a private copy. Counts one read.
    StoreResult<PageImage> read_page(uint32_t page_no);
    // The same read without the copy: fn(std::span<const uint8_t>) sees the cached image and
    // returns a StoreResult, which with_page returns. fn runs under the cache lock, so it
    // must not call the pager; the trailer bytes of a page changed in place may be stale.
    template <class F>
    auto with_page(uint32_t page_no, F&& fn) -> std::invoke_result_t<F&, std::span<const uint8_t>>;
    // read_page_scan without the copy along a chain of pages that each name the next:
    // step(page_no, image) sees the cached image under the cache lock, or an uncached page
    // loaded into a buffer of its own (not entering the cache) with no lock held, and
    // returns the next page number (0 ends the walk) or an error, which walk_scan returns.
    // The bound is one db_size read for the whole walk (the layers above serialise whole
    // operations, so it cannot change meanwhile), and cached pages are seen under one hold
    // of the cache lock: a chain of many pages pays for neither at every page. Same
    // locking rule for step as for with_page.
    template <class F>
    StoreResult<void> walk_scan(uint32_t first, F&& step);
    // Changes a page in place: the before-image is captured as for write_page, then
    // fn(std::span<uint8_t>) edits the cached image (bytes 0..8187; the trailer is
    // recomputed before the page leaves the cache) and the page counts as changed whatever
    // fn returns, so fn should refuse before it writes. Same locking rule as with_page.
    template <class F>
    auto modify_page(uint32_t page_no, F&& fn) -> std::invoke_result_t<F&, std::span<uint8_t>>;
    // Same check, but a page not cached is read without entering the cache; not counted.
    StoreResult<PageImage> read_page_scan(uint32_t page_no);
    // Big-endian 32-bit field of page 1.
    StoreResult<uint32_t> read_header_u32(size_t offset);
    // Rewrites one 32-bit field of page 1 as a changed page.
    StoreResult<void> update_header_u32(size_t offset, uint32_t value);
    // Records a changed page image (exactly PAGE_SIZE bytes; the trailer is recomputed).
    StoreResult<void> write_page(uint32_t page_no, std::span<const uint8_t> image);
    // write_page without the caller's copy: fill(uint8_t* image) writes the new image
    // straight into the cache's buffer, and must write every byte of 0..8187 (the buffer
    // holds whatever it held before; the trailer is recomputed). Same checks and
    // before-image as write_page; fill runs under the cache lock, so it must not call the
    // pager.
    template <class F>
    StoreResult<void> write_page_with(uint32_t page_no, F&& fill);
    // Appends one zero page (only in the cache until commit); returns its number.
    StoreResult<uint32_t> extend_file();
    // Appends one page whose whole image fill(uint8_t* image, uint32_t page_no) writes
    // (bytes 0..8187, as for write_page_with): a page about to be overwritten whole is not
    // zeroed first. Same checks as extend_file; fill runs under the cache lock.
    template <class F>
    StoreResult<uint32_t> extend_file_with(F&& fill);
    // Main file length / PAGE_SIZE.
    StoreResult<uint32_t> physical_page_count();
    // The highest page number with anything behind it: the main file's whole pages, the
    // log's frames (the writer's, or the reader's snapshot) and the changed pages only the
    // cache holds. A damaged header may claim any db_size; walks and the integrity check
    // bound their work and memory by this instead, since no page past it can be read.
    StoreResult<uint32_t> page_extent();
    // The header's db_size (offset 28).
    StoreResult<uint32_t> db_size() { return read_header_u32(HDR_DB_SIZE); }

    // ---- transactions ----
    StoreResult<void> begin_write();
    StoreResult<void> commit();
    StoreResult<void> rollback();
    // Copies the committed log frames into the main file and resets the log; nothing
    // outside write-ahead mode.
    StoreResult<void> checkpoint();
    // Switches the database to write-ahead mode for good (refused inside a transaction).
    StoreResult<void> enable_wal_mode();
    // Closes the pager: drops the log writer, releases the lock, closes the file.
    StoreResult<void> unlock();

    // ---- cache ----
    // nullopt = unbounded. Evicts at once.
    void set_cache_pages(std::optional<size_t> pages);

    // ---- read-only snapshots ----
    StoreResult<void> validate_ro_snapshot_fence();
    StoreResult<void> revalidate_ro_snapshot_fence() { return validate_ro_snapshot_fence(); }
    // Takes a fresh snapshot; true when anything changed (the cache was invalidated).
    StoreResult<bool> refresh_ro_snapshot();

    // ---- counters ----
    void note_cells_visited(uint64_t n) { cells_visited_.fetch_add(n, std::memory_order_relaxed); }
    void note_full_scan() { full_scans_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t read_count() const { return reads_.load(std::memory_order_relaxed); }
    uint64_t full_scan_count() const { return full_scans_.load(std::memory_order_relaxed); }
    uint64_t cells_visited_count() const { return cells_visited_.load(std::memory_order_relaxed); }
    void reset_read_count() { reads_.store(0, std::memory_order_relaxed); }
    void reset_full_scan_count() { full_scans_.store(0, std::memory_order_relaxed); }
    void reset_cells_visited_count() { cells_visited_.store(0, std::memory_order_relaxed); }

    // ---- state ----
    const std::string& path() const { return path_; }
    bool is_read_only() const { return read_only_; }
    bool is_open() const { return !closed_.load(std::memory_order_acquire); }
    bool in_transaction();
    bool is_wal_mode();
    // Diagnostics for tests and the integrity check.
    size_t cached_page_count();
    bool is_cached(uint32_t page_no);
    size_t dirty_page_count();
    // Frames in the log since its last reset (0 outside write-ahead mode).
    uint64_t wal_frame_count();

private:
    friend class PageRunReader;

    explicit Pager(std::string path, bool read_only);

    struct CacheEntry {
        std::shared_ptr<PageBuf> page;
        uint64_t tick = 0;
        std::list<uint32_t>::iterator lru_pos;  // position in Inner::lru
        // Changed in place since its trailer was computed; stamped before the image is
        // handed out whole or written anywhere.
        bool trailer_stale = false;
    };
    struct Inner {
        std::optional<size_t> budget;  // none: unbounded
        std::unordered_map<uint32_t, CacheEntry> cache;
        // Pages in order of last use, oldest first; the order of the entries' ticks, kept
        // as a list so a hit and an eviction are O(1) instead of a sort of the cache.
        std::list<uint32_t> lru;
        PageSet dirty;
        // Pages of the open transaction written out early (spill_locked): a copy read back
        // into the cache holds uncommitted bytes, so rollback drops them too.
        PageSet spilled;
        // After a spill that found too few pages it may write out, the next attempt waits
        // until the changed pages have grown past this (0: no wait).
        size_t next_spill_at = 0;
        uint64_t tick = 0;
    };
    struct TxState {
        std::unique_ptr<Journal> journal;
        std::unique_ptr<WalWriter> wal;
        uint32_t start_size = 0;
        bool in_tx = false;
        bool wal_mode = false;
        // db_size of the header as last made durable; pages up to it exist in the file
        // with committed contents, so a missing before-image can be read at commit.
        uint32_t durable_db_size = 0;
        // Set once a journal-mode commit has started writing the main file; a rollback
        // after that must write the before-images back (the file no longer holds them).
        bool main_file_touched = false;
        // Pages of the open transaction past the durable size were spilled into the main
        // file: in write-ahead mode they must be flushed before the commit frame, and a
        // rollback cuts them off.
        bool spilled_to_main = false;
        // A rollback could not restore the main file: the hot journal on disk is the
        // only good copy, so no further transaction may start until a reopen recovers.
        bool needs_recovery = false;
    };
    using PageList = std::vector<std::pair<uint32_t, std::shared_ptr<const PageBuf>>>;

    StoreResult<void> init_fresh_file();
    StoreResult<void> check_open() const;
    // Helpers that need the cache lock held (their lock argument documents it).
    StoreResult<CacheEntry*> make_present_locked(std::unique_lock<std::mutex>& cl, uint32_t page_no);
    StoreResult<uint32_t> db_size_locked(std::unique_lock<std::mutex>& cl);
    // make_present_locked after the bounds check of read_page.
    StoreResult<CacheEntry*> present_in_bounds_locked(std::unique_lock<std::mutex>& cl, uint32_t page_no);
    void evict_over_budget_locked(std::optional<uint32_t> protect);
    // When the open transaction holds more changed pages than the cache budget allows (and
    // at least MIN_DIRTY_BEFORE_SPILL), writes the least recently used ones out early and
    // lets them leave the cache. Pages past the durable size belong to no committed state,
    // so they go to the main file in either mode (no journal image needed, nothing reads
    // them before the commit, rollback cuts them off, the next open trims them after a
    // crash). In write-ahead mode other pages (never the header) go to the log as frames
    // without a commit mark; in journal mode they stay, since overwriting them would need
    // their images in a hot journal first. Takes the transaction and file locks. A failed
    // write leaves the pages changed in the cache, for the commit to meet again. keep is
    // never chosen.
    void spill_locked(uint32_t keep);
    // Rollback's share of the cache: forgets the changed and the spilled pages.
    void drop_changes_locked();
    // Enters a whole new image as changed: fill(uint8_t*) writes it into the page's buffer
    // (its own, or a new one when the page is not cached or its buffer is shared). Its
    // trailer is left stale, as after an edit in place: a page written again before the
    // commit (a new page is first entered as zeros) costs no checksum for its passing
    // images.
    template <class Fill>
    void store_dirty_locked(uint32_t page_no, Fill&& fill);
    // write_page's checks and its before-image, ahead of the cache lock.
    StoreResult<void> prepare_page_write(uint32_t page_no);
    // Refuses to write page_no when no page up to it exists (see known_extent_).
    StoreResult<void> check_page_exists(uint32_t page_no, const char* op);
    // The entry's buffer, cloned first when a commit or another holder shares it, ready to
    // be changed in place; marks the page changed.
    PageBuf& own_dirty_locked(uint32_t page_no, CacheEntry& e);
    CacheEntry& put_clean_locked(uint32_t page_no, std::shared_ptr<PageBuf> page);
    void drop_locked(uint32_t page_no);
    void touch_locked(CacheEntry& e);
    static void stamp_if_stale(CacheEntry& e);

    // Loading from disk into dst (takes the transaction and file locks as needed).
    StoreResult<void> load_and_verify(uint32_t page_no, const std::shared_ptr<const SnapshotFence>& snap, uint8_t* dst);
    StoreResult<void> load_from_main_file(uint32_t page_no, uint8_t* dst);
    StoreResult<void> check_fence(const SnapshotFence& snap);

    StoreResult<void> capture_before_image(uint32_t page_no);
    // Writes the pages (in ascending order) into the main file, a run of consecutive page
    // numbers with one call, and reports each write to pacer. On failure a prefix of them
    // may have been written.
    static StoreResult<void> write_to_main_file(const File& file, std::span<const PageList::value_type> pages,
                                                WritebackPacer& pacer);
    // Journal-mode commit steps, transaction lock held.
    StoreResult<void> commit_journal_locked(const PageList& pages);
    StoreResult<void> rollback_journal_mode(std::unique_lock<std::mutex>& txl);
    StoreResult<void> rollback_wal_mode(std::unique_lock<std::mutex>& txl);

    // Immutable after open.
    std::string path_;
    bool read_only_;

    // Reads of the file (pread and fstat, safe from several threads at once) share it;
    // writes, truncation and closing take it alone, so no read meets a closed descriptor.
    std::shared_mutex file_mu_;
    File file_;  // guarded by file_mu_

    std::mutex cache_mu_;
    Inner inner_;  // guarded by cache_mu_
    // Read-only pagers: the snapshot, immutable between refreshes; replaced (not changed)
    // by refresh_ro_snapshot, so a reader can keep using the one it copied under the lock.
    std::shared_ptr<const SnapshotFence> fence_;  // guarded by cache_mu_

    std::mutex tx_mu_;
    TxState tx_;  // guarded by tx_mu_

    // A page number known to have every page up to it behind it (main file, log, or pages
    // this pager appended); 0 until a write first asks. Only a damaged header or freelist
    // asks for a page past it: writing there would grow the file to that page, a sparse
    // file of up to 32 TiB, and every later walk and integrity check would run to its end.
    std::atomic<uint32_t> known_extent_{0};

    std::atomic<bool> closed_{false};
    std::atomic<uint64_t> reads_{0};
    std::atomic<uint64_t> full_scans_{0};
    std::atomic<uint64_t> cells_visited_{0};
};

template <class F>
auto Pager::with_page(uint32_t page_no, F&& fn) -> std::invoke_result_t<F&, std::span<const uint8_t>> {
    VUV_CHECK(check_open());
    reads_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock cl(cache_mu_);
    CacheEntry* e = VUV_TRY(present_in_bounds_locked(cl, page_no));
    return fn(std::span<const uint8_t>(*e->page));
}

template <class F>
StoreResult<void> Pager::walk_scan(uint32_t page_no, F&& step) {
    VUV_CHECK(check_open());
    std::unique_lock cl(cache_mu_);
    const uint32_t dbs = VUV_TRY(db_size_locked(cl));
    while (page_no != 0) {
        if (page_no > dbs) return vuv::fail(StoreError::out_of_bounds(page_no, dbs));
        if (auto it = inner_.cache.find(page_no); it != inner_.cache.end()) {
            page_no = VUV_TRY(step(page_no, std::span<const uint8_t>(*it->second.page)));
            continue;
        }
        std::shared_ptr<const SnapshotFence> snap = fence_;
        cl.unlock();
        PageBuf buf;
        VUV_CHECK(load_and_verify(page_no, snap, buf.data()));
        page_no = VUV_TRY(step(page_no, std::span<const uint8_t>(buf)));
        cl.lock();
    }
    return {};
}

template <class Fill>
void Pager::store_dirty_locked(uint32_t page_no, Fill&& fill) {
    CacheEntry* e;
    if (auto it = inner_.cache.find(page_no); it != inner_.cache.end() && it->second.page.use_count() == 1) {
        e = &it->second;
        fill(e->page->data());
        touch_locked(*e);
    } else {
        // fill writes every byte before the trailer: no need to zero the buffer first. The
        // trailer stays stale until it is stamped, but never undefined.
        auto buf = std::make_shared_for_overwrite<PageBuf>();
        put_be32(buf->data() + TRAILER_OFFSET, 0);
        fill(buf->data());
        e = &put_clean_locked(page_no, std::move(buf));
    }
    e->trailer_stale = true;
    if (inner_.dirty.insert(page_no)) spill_locked(page_no);
    evict_over_budget_locked(std::nullopt);
}

template <class F>
StoreResult<void> Pager::write_page_with(uint32_t page_no, F&& fill) {
    VUV_CHECK(prepare_page_write(page_no));
    std::lock_guard cl(cache_mu_);
    store_dirty_locked(page_no, fill);
    return {};
}

template <class F>
StoreResult<uint32_t> Pager::extend_file_with(F&& fill) {
    // A reader never changes pages: an image kept in its cache would look committed to it.
    if (read_only_) return vuv::fail(StoreError::integrity("extend_file: pager is read-only"));
    VUV_CHECK(check_open());
    // The new page goes right after the last one; a header claiming more pages than exist
    // would put it far past the end of the file.
    VUV_CHECK(check_page_exists(VUV_TRY(db_size()), "extend_file"));
    VUV_CHECK(capture_before_image(1));
    std::unique_lock cl(cache_mu_);
    const uint32_t dbs = VUV_TRY(db_size_locked(cl));
    if (dbs == UINT32_MAX) return vuv::fail(StoreError::integrity("extend_file: database is full"));
    const uint32_t new_page = dbs + 1;
    store_dirty_locked(new_page, [&](uint8_t* image) { fill(image, new_page); });
    CacheEntry* p1 = VUV_TRY(make_present_locked(cl, 1));
    put_be32(own_dirty_locked(1, *p1).data() + HDR_DB_SIZE, new_page);
    if (new_page > known_extent_.load(std::memory_order_relaxed))
        known_extent_.store(new_page, std::memory_order_relaxed);
    return new_page;
}

template <class F>
auto Pager::modify_page(uint32_t page_no, F&& fn) -> std::invoke_result_t<F&, std::span<uint8_t>> {
    if (read_only_) return vuv::fail(StoreError::integrity("modify_page: pager is read-only"));
    VUV_CHECK(check_open());
    VUV_CHECK(capture_before_image(page_no));
    std::unique_lock cl(cache_mu_);
    CacheEntry* e = VUV_TRY(present_in_bounds_locked(cl, page_no));
    PageBuf& buf = own_dirty_locked(page_no, *e);
    return fn(std::span<uint8_t>(buf));
}

}  // namespace vuv::store
