// Pager transactions: begin, commit and rollback in both journal modes, checkpoints, the
// switch to write-ahead mode and closing. The commit order is stated in pager.hpp.
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/invariant.hpp"
#include "store/crash_point.hpp"
#include "store/journal.hpp"
#include "store/reader_mark.hpp"
#include "store/pager.hpp"
#include "store/snapshot.hpp"
#include "store/wal.hpp"

namespace vuv::store {

StoreResult<void> Pager::begin_write() {
    if (read_only_) return vuv::fail(StoreError::integrity("begin_write: pager is read-only"));
    if (closed_.load(std::memory_order_acquire)) return vuv::fail(StoreError::closed());
    const uint32_t dbs = VUV_TRY(db_size());
    std::lock_guard tl(tx_mu_);
    if (tx_.needs_recovery) {
        return vuv::fail(StoreError::io(IoKind::Other,
                                        "begin_write: an earlier rollback could not restore the database file; "
                                        "reopen the store to recover it from its journal"));
    }
    if (tx_.in_tx) return vuv::fail(StoreError::integrity("begin_write: a transaction is already open"));
    tx_.in_tx = true;
    tx_.start_size = dbs;
    tx_.main_file_touched = false;
    tx_.spilled_to_main = false;
    if (!tx_.wal_mode) {
        if (tx_.journal && tx_.journal->is_cold()) {
            // The file a previous commit left cold, reused (journal.hpp).
            tx_.journal->start_transaction();
        } else {
            tx_.journal.reset();
            auto j = Journal::create(path_);
            if (!j) {
                tx_.in_tx = false;
                return vuv::fail(j.error());
            }
            tx_.journal = std::move(*j);
        }
    }
    VUV_ASSERT(tx_.wal_mode || tx_.journal, "a rollback-journal transaction starts with its journal open");
    return {};
}

StoreResult<void> Pager::commit() {
    if (closed_.load(std::memory_order_acquire)) return vuv::fail(StoreError::closed());
    // The dirty pages' buffers are shared, not copied: an edit of one of them while the
    // commit runs would clone it first (own_dirty_locked).
    PageList pages;
    {
        std::unique_lock cl(cache_mu_);
        pages.reserve(inner_.dirty.size());
        for (uint32_t pg : inner_.dirty) {
            CacheEntry& e = inner_.cache.at(pg);
            stamp_if_stale(e);
            pages.emplace_back(pg, e.page);
        }
        // Spilled frames become committed only behind a commit frame: when every changed
        // page went to the log early, the header (never spilled) carries the mark.
        bool need_commit_frame = false;
        if (pages.empty()) {
            std::lock_guard tl(tx_mu_);
            need_commit_frame = tx_.wal && (tx_.wal->has_pending() || tx_.spilled_to_main);
        }
        if (need_commit_frame) {
            CacheEntry* e = VUV_TRY(make_present_locked(cl, 1));
            stamp_if_stale(*e);
            pages.emplace_back(1, e->page);
        }
    }
    // Ascending order: sequential writes, and a deterministic frame order in the log.
    std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const uint32_t dbs = VUV_TRY(db_size());
    {
        std::lock_guard tl(tx_mu_);
        if (!tx_.in_tx) return vuv::fail(StoreError::integrity("commit: no transaction is open"));
        if (tx_.wal_mode) {
            if (!pages.empty()) {
                if (!tx_.wal) return vuv::fail(StoreError::integrity("commit: WAL mode without a writer"));
                std::vector<PageRef> refs;
                refs.reserve(pages.size());
                for (const auto& [pg, buf] : pages) refs.push_back(PageRef{pg, buf->data()});
                if (tx_.spilled_to_main) {
                    // Pages spilled into the main file are part of this commit: they must
                    // be durable before the commit frame is.
                    std::lock_guard fl(file_mu_);
                    VUV_CHECK(durable_fsync(file_));
                }
                VUV_CHECK(tx_.wal->commit_transaction(refs, dbs));
                VUV_ASSERT(!tx_.wal->has_pending(), "a commit frame makes every frame before it committed");
                tx_.durable_db_size = dbs;
                tx_.spilled_to_main = false;
                if (tx_.wal->frame_count() >= WAL_AUTO_CHECKPOINT_FRAMES) {
                    // The transaction is durable in the log whatever happens here. A failed
                    // checkpoint is not reported as a failed commit (the caller would take
                    // a committed transaction for a lost one); the log keeps the pages and
                    // the next commit or an explicit checkpoint tries again.
                    std::lock_guard fl(file_mu_);
                    (void)tx_.wal->checkpoint(file_, refs);
                }
            }
            tx_.in_tx = false;
        } else {
            VUV_CHECK(commit_journal_locked(pages));
            tx_.in_tx = false;
            tx_.durable_db_size = dbs;
            tx_.main_file_touched = false;
            if (tx_.journal) tx_.journal->start_transaction();  // the images are not needed any more
        }
    }
    std::lock_guard cl(cache_mu_);
    for (const auto& [pg, _] : pages) inner_.dirty.erase(pg);
    inner_.spilled.clear();
    inner_.next_spill_at = 0;
    evict_over_budget_locked(std::nullopt);
    return {};
}

StoreResult<void> Pager::commit_journal_locked(const PageList& pages) {
    Journal* j = tx_.journal.get();
    if (j) {
        // Pages changed before begin_write (the auto-commit path of the layer above) have
        // no before-image yet; the main file still holds their committed images, so take
        // them now. Without this such a commit would overwrite pages with no journal
        // behind it and a crash half-way would leave a torn database.
        for (const auto& [pg, _] : pages) {
            if (pg > tx_.durable_db_size || j->has_image(pg)) continue;
            PageImage img(PAGE_SIZE);
            {
                std::lock_guard fl(file_mu_);
                VUV_CHECK(file_.read_exact_at(img, uint64_t(pg - 1) * PAGE_SIZE));
            }
            j->record_before_image(pg, img);
        }
    }
    // With no before-image, no page a reader or a recovery could see changes (every page
    // written lies past the durable size): the journal need not become hot at all.
    const bool journaled = j && !j->records().empty();
    if (journaled) {
        VUV_CHECK(j->flush_pending());
        crash_point(CrashPoint::JournalRecordsWritten);
        VUV_CHECK(j->sync());
        crash_point(CrashPoint::JournalRecordsSynced);
        VUV_CHECK(j->write_count());
        crash_point(CrashPoint::JournalCountWritten);
        VUV_CHECK(j->sync());
        crash_point(CrashPoint::JournalHot);
    }
    {
        std::lock_guard fl(file_mu_);
        if (!file_.is_open()) return vuv::fail(StoreError::closed());
        tx_.main_file_touched = true;
        WritebackPacer pacer(file_);
        const size_t half = pages.size() / 2;
        const std::span<const PageList::value_type> all(pages);
        VUV_CHECK(write_to_main_file(file_, all.first(half), pacer));
        if (half > 0) crash_point(CrashPoint::DbPagesHalfWritten);
        VUV_CHECK(write_to_main_file(file_, all.subspan(half), pacer));
        crash_point(CrashPoint::DbPagesWritten);
        VUV_CHECK(durable_fsync(file_));
        crash_point(CrashPoint::DbSynced);
        // While the journal is still hot: readers fence on the time (snapshot.hpp).
        file_.mark_changed();
    }
    // The commit point: once the zero count is durable, recovery leaves the new pages be.
    if (journaled) VUV_CHECK(j->make_cold());
    return {};
}

StoreResult<void> Pager::write_to_main_file(const File& file, std::span<const PageList::value_type> pages,
                                            WritebackPacer& pacer) {
    // A megabyte at most per call, so that the pacer starts the device between calls.
    constexpr size_t RUN = 128;
    std::vector<std::span<const uint8_t>> pieces;
    pieces.reserve(std::min(pages.size(), RUN));
    for (size_t i = 0; i < pages.size();) {
        size_t j = i + 1;
        while (j < pages.size() && j - i < RUN && pages[j].first == pages[j - 1].first + 1) ++j;
        pieces.clear();
        for (size_t m = i; m < j; ++m) pieces.emplace_back(*pages[m].second);
        const uint64_t at = uint64_t(pages[i].first - 1) * PAGE_SIZE;
        VUV_CHECK(file.write_all_at(std::span<const std::span<const uint8_t>>(pieces), at));
        pacer.wrote(at, uint64_t(j - i) * PAGE_SIZE);
        i = j;
    }
    return {};
}

StoreResult<void> Pager::rollback() {
    std::unique_lock tl(tx_mu_);
    if (!tx_.in_tx) return {};
    VUV_ASSERT(!read_only_, "a read-only pager never opens a transaction");
    // The pages the transaction appended are gone again; the next write looks afresh.
    known_extent_.store(0, std::memory_order_relaxed);
    if (tx_.wal_mode) return rollback_wal_mode(tl);
    return rollback_journal_mode(tl);
}

StoreResult<void> Pager::rollback_wal_mode(std::unique_lock<std::mutex>& tl) {
    if (tx_.wal) {
        tx_.wal->reset_to_committed();
        VUV_ASSERT(!tx_.wal->has_pending(), "a rolled-back transaction leaves no frame for the next commit to cover");
    }
    if (tx_.spilled_to_main) {
        std::lock_guard fl(file_mu_);
        if (file_.is_open()) (void)file_.truncate(uint64_t(tx_.durable_db_size) * PAGE_SIZE);
        tx_.spilled_to_main = false;
    }
    tx_.in_tx = false;
    tl.unlock();
    std::lock_guard cl(cache_mu_);
    drop_changes_locked();
    return {};
}

StoreResult<void> Pager::rollback_journal_mode(std::unique_lock<std::mutex>& tl) {
    std::vector<JournalRecord> records;
    std::string journal_path = journal_path_for(path_);
    if (tx_.journal) records = tx_.journal->records();
    StoreResult<void> result;
    bool keep_journal = false;
    if (tx_.main_file_touched && !records.empty()) {
        // A failed commit got as far as writing the main file, so it no longer holds the
        // images the transaction started from: put them back before the journal goes.
        std::lock_guard fl(file_mu_);
        StoreResult<void> r;
        for (const auto& rec : records) {
            r = file_.write_all_at(rec.image, uint64_t(rec.page_no - 1) * PAGE_SIZE);
            if (!r) break;
        }
        if (r) r = durable_fsync(file_);
        file_.mark_changed();
        if (!r) {
            // The hot journal on disk is now the only good copy; the next open recovers it.
            tx_.needs_recovery = true;
            keep_journal = true;
            result = r;
        }
    }
    // Whatever the journal must keep was flushed before the main file was touched, so a
    // close error here loses nothing.
    if (tx_.journal) (void)tx_.journal->close();
    tx_.journal.reset();
    tx_.in_tx = false;
    tx_.main_file_touched = false;
    const uint64_t keep_len = uint64_t(std::min(tx_.start_size, tx_.durable_db_size)) * PAGE_SIZE;
    tl.unlock();

    {
        std::lock_guard cl(cache_mu_);
        drop_changes_locked();
        for (auto& rec : records) {
            // Only images that verify go back into the cache; a damaged one is left to the
            // next read, which reports it.
            if (stored_page_checksum(rec.image.data()) == page_checksum(rec.image.data())) {
                auto buf = std::make_shared<PageBuf>();
                std::memcpy(buf->data(), rec.image.data(), PAGE_SIZE);
                put_clean_locked(rec.page_no, std::move(buf));
            } else {
                drop_locked(rec.page_no);
            }
        }
        evict_over_budget_locked(std::nullopt);
    }
    if (!keep_journal) {
        {
            std::lock_guard fl(file_mu_);
            if (file_.is_open()) {
                auto len = file_.length();
                if (len && *len > keep_len) (void)file_.truncate(keep_len);
            }
        }
        (void)remove_file(journal_path);
    }
    return result;
}

StoreResult<void> Pager::checkpoint() {
    std::lock_guard tl(tx_mu_);
    if (!tx_.wal) return {};
    std::lock_guard fl(file_mu_);
    if (!file_.is_open()) return vuv::fail(StoreError::closed());
    return tx_.wal->checkpoint(file_);
}

StoreResult<void> Pager::enable_wal_mode() {
    if (read_only_) return vuv::fail(StoreError::integrity("enable_wal_mode: pager is read-only"));
    if (closed_.load(std::memory_order_acquire)) return vuv::fail(StoreError::closed());
    {
        std::lock_guard tl(tx_mu_);
        if (tx_.wal_mode) return {};
        // The header is written straight to the file below; inside a transaction that
        // would put its uncommitted db_size and freelist fields on disk.
        if (tx_.in_tx) return vuv::fail(StoreError::integrity("enable_wal_mode: a transaction is open"));
    }
    PageBuf old_header, header;
    {
        std::unique_lock cl(cache_mu_);
        if (inner_.dirty.contains(1)) {
            return vuv::fail(StoreError::integrity("enable_wal_mode: the header has uncommitted changes"));
        }
        CacheEntry* p1 = VUV_TRY(make_present_locked(cl, 1));
        stamp_if_stale(*p1);
        old_header = *p1->page;
    }
    auto writer = VUV_TRY(WalWriter::open(path_));
    header = old_header;
    header[HDR_JOURNAL_MODE] = JOURNAL_MODE_WAL;
    header[HDR_JOURNAL_MODE_COPY] = JOURNAL_MODE_WAL;
    stamp_page_trailer(header.data());
    {
        std::lock_guard cl(cache_mu_);
        put_clean_locked(1, std::make_shared<PageBuf>(header));
    }
    StoreResult<void> r;
    {
        std::lock_guard fl(file_mu_);
        r = file_.write_all_at(header, 0);
        if (r) r = durable_fsync(file_);
        file_.mark_changed();
        if (!r) {
            // Stay in rollback-journal mode on disk as in memory: a journal-mode database
            // whose header said 2 would have its hot journals ignored after a crash.
            (void)file_.write_all_at(old_header, 0);
            (void)durable_fsync(file_);
        }
    }
    if (!r) {
        std::lock_guard cl(cache_mu_);
        put_clean_locked(1, std::make_shared<PageBuf>(old_header));
        return r;
    }
    std::lock_guard tl(tx_mu_);
    tx_.wal = std::move(writer);
    tx_.wal_mode = true;
    // The cold journal of the last commit is of no further use.
    if (tx_.journal && tx_.journal->is_cold()) (void)tx_.journal->remove();
    tx_.journal.reset();
    return {};
}

StoreResult<void> Pager::unlock() {
    if (read_only_) {
        std::lock_guard fl(file_mu_);
        (void)file_.close();  // nothing was written through a read-only pager
        closed_.store(true, std::memory_order_release);
        return {};
    }
    if (closed_.load(std::memory_order_acquire)) return {};
    // Uncommitted changes of a pager being closed are lost, never half-applied.
    (void)rollback();
    {
        std::lock_guard tl(tx_mu_);
        if (tx_.wal) {
            // A clean close leaves every commit in the main file, where one damaged frame of
            // the log can no longer cost the commits after it; unless a reader's snapshot
            // still stands on the log and the main file as they are. Best effort: what is
            // not copied stays in the log, and the next open recovers it.
            bool copied = false;
            {
                std::lock_guard fl(file_mu_);
                if (ReaderExclusion no_readers(file_); no_readers && file_.is_open())
                    copied = tx_.wal->checkpoint(file_).has_value();
            }
            if (copied) tx_.wal->shrink_to_header();
            tx_.wal->release_space();
        }
        tx_.wal.reset();
        // A cold journal holds nothing; one that may be hot stays for the next open.
        if (tx_.journal && tx_.journal->is_cold() && !tx_.needs_recovery) (void)tx_.journal->remove();
        tx_.journal.reset();
    }
    std::lock_guard fl(file_mu_);
    if (!file_.is_open()) return {};
    if (::flock(file_.fd(), LOCK_UN) != 0) return vuv::fail(StoreError::from_errno(errno));
    // Reported: some file systems (network ones) only show a failed write at close.
    StoreResult<void> closed = file_.close();
    closed_.store(true, std::memory_order_release);
    return closed;
}

}  // namespace vuv::store
