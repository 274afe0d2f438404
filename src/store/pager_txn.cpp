// Pager transactions: begin, commit and rollback in both journal modes, checkpoints, the
// switch to write-ahead mode and closing. The commit order is stated in pager.hpp.
#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "store/crash_point.hpp"
#include "store/journal.hpp"
#include "store/pager.hpp"
#include "store/snapshot.hpp"
#include "store/wal.hpp"

namespace vuv::store {

namespace {

bool is_not_found(const StoreError& e) {
    const auto* io = e.get_if<StoreError::Io>();
    return io && io->kind == IoKind::NotFound;
}

}  // namespace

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
    if (!tx_.wal_mode) {
        tx_.journal.reset();
        auto j = Journal::create(path_);
        if (!j) {
            tx_.in_tx = false;
            return vuv::fail(j.error());
        }
        tx_.journal = std::move(*j);
    }
    return {};
}

StoreResult<void> Pager::commit() {
    if (closed_.load(std::memory_order_acquire)) return vuv::fail(StoreError::closed());
    PageList pages;
    {
        std::lock_guard cl(cache_mu_);
        pages.reserve(inner_.dirty.size());
        for (uint32_t pg : inner_.dirty) pages.emplace_back(pg, inner_.cache.at(pg).image);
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
                if (auto r = tx_.wal->commit_transaction(pages, dbs); !r) {
                    tx_.wal->reset_to_committed();
                    return r;
                }
                if (tx_.wal->frame_count() >= WAL_AUTO_CHECKPOINT_FRAMES) {
                    // The transaction is durable in the log whatever happens here. A failed
                    // checkpoint is not reported as a failed commit (the caller would take
                    // a committed transaction for a lost one); the log keeps the pages and
                    // the next commit or an explicit checkpoint tries again.
                    std::lock_guard fl(file_mu_);
                    (void)tx_.wal->checkpoint(file_);
                }
            }
            tx_.in_tx = false;
        } else {
            VUV_CHECK(commit_journal_locked(pages));
            tx_.in_tx = false;
            tx_.durable_db_size = dbs;
            tx_.main_file_touched = false;
            tx_.journal.reset();
        }
    }
    std::lock_guard cl(cache_mu_);
    for (const auto& [pg, _] : pages) inner_.dirty.erase(pg);
    evict_over_budget_locked(std::nullopt);
    return {};
}

StoreResult<void> Pager::commit_journal_locked(const PageList& pages) {
    Journal* j = tx_.journal.get();
    if (j && !j->is_removed()) {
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
        size_t i = 0;
        for (const auto& [pg, img] : pages) {
            VUV_CHECK(file_.write_all_at(img, uint64_t(pg - 1) * PAGE_SIZE));
            if (++i == pages.size() / 2) crash_point(CrashPoint::DbPagesHalfWritten);
        }
        crash_point(CrashPoint::DbPagesWritten);
        VUV_CHECK(durable_fsync(file_));
        crash_point(CrashPoint::DbSynced);
        // While the journal is still hot: readers fence on the time (snapshot.hpp).
        file_.mark_changed();
    }
    if (j && !j->is_removed()) {
        if (auto rm = j->remove(); !rm && !is_not_found(rm.error())) return rm;
        crash_point(CrashPoint::JournalDeleted);
    }
    return fsync_parent_directory(path_);
}

StoreResult<void> Pager::rollback() {
    std::unique_lock tl(tx_mu_);
    if (!tx_.in_tx) return {};
    if (tx_.wal_mode) return rollback_wal_mode(tl);
    return rollback_journal_mode(tl);
}

StoreResult<void> Pager::rollback_wal_mode(std::unique_lock<std::mutex>& tl) {
    if (tx_.wal) tx_.wal->reset_to_committed();
    tx_.in_tx = false;
    tl.unlock();
    std::lock_guard cl(cache_mu_);
    for (uint32_t pg : inner_.dirty) drop_locked(pg);
    inner_.dirty.clear();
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
    if (tx_.journal) tx_.journal->close();
    tx_.journal.reset();
    tx_.in_tx = false;
    tx_.main_file_touched = false;
    const uint64_t keep_len = uint64_t(std::min(tx_.start_size, tx_.durable_db_size)) * PAGE_SIZE;
    tl.unlock();

    {
        std::lock_guard cl(cache_mu_);
        for (uint32_t pg : inner_.dirty) drop_locked(pg);
        inner_.dirty.clear();
        for (auto& rec : records) {
            // Only images that verify go back into the cache; a damaged one is left to the
            // next read, which reports it.
            if (stored_page_checksum(rec.image.data()) == page_checksum(rec.image.data())) {
                put_clean_locked(rec.page_no, std::move(rec.image));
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
    PageImage old_header, header;
    {
        std::unique_lock cl(cache_mu_);
        if (inner_.dirty.contains(1)) {
            return vuv::fail(StoreError::integrity("enable_wal_mode: the header has uncommitted changes"));
        }
        CacheEntry* p1 = VUV_TRY(make_present_locked(cl, 1));
        old_header = p1->image;
    }
    auto writer = VUV_TRY(WalWriter::open(path_));
    header = old_header;
    header[HDR_JOURNAL_MODE] = JOURNAL_MODE_WAL;
    header[HDR_JOURNAL_MODE_COPY] = JOURNAL_MODE_WAL;
    stamp_page_trailer(header.data());
    {
        std::lock_guard cl(cache_mu_);
        put_clean_locked(1, header);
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
        put_clean_locked(1, old_header);
        return r;
    }
    std::lock_guard tl(tx_mu_);
    tx_.wal = std::move(writer);
    tx_.wal_mode = true;
    return {};
}

StoreResult<void> Pager::unlock() {
    if (read_only_) {
        std::lock_guard fl(file_mu_);
        file_.close();
        closed_.store(true, std::memory_order_release);
        return {};
    }
    if (closed_.load(std::memory_order_acquire)) return {};
    // Uncommitted changes of a pager being closed are lost, never half-applied.
    (void)rollback();
    {
        std::lock_guard tl(tx_mu_);
        tx_.wal.reset();
        tx_.journal.reset();
    }
    std::lock_guard fl(file_mu_);
    if (!file_.is_open()) return {};
    if (::flock(file_.fd(), LOCK_UN) != 0) return vuv::fail(StoreError::from_errno(errno));
    file_.close();
    closed_.store(true, std::memory_order_release);
    return {};
}

}  // namespace vuv::store
