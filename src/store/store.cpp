/*
 * Gives one Pager a transactional face, with trees named by their root pages, and keeps a cache of
 * each tree's cell count. Every Tree write goes through Store::auto_commit, which either joins the
 * open transaction or wraps the work in one of its own. Reads build a fresh btree::Cursor on the
 * pager for each call. The count cache counts_ has its own mutex; begin_write copies it into
 * counts_snapshot_, rollback restores that copy, and commit drops it. tx_write_failed_ links a
 * failed write inside a transaction to Store::commit's refusal.
 */
#include "store/store.hpp"

#include "store/check.hpp"

#include <algorithm>
#include <limits>

namespace vuv::store {

StoreResult<std::unique_ptr<Store>> Store::open(const std::string& path) {
    std::unique_ptr<Pager> pager = VUV_TRY(Pager::open(path));
    return from_pager(std::move(pager));
}

StoreResult<std::unique_ptr<Store>> Store::open_read_only(const std::string& path) {
    std::unique_ptr<Pager> pager = VUV_TRY(Pager::open_read_only(path));
    return from_pager(std::move(pager));
}

std::unique_ptr<Store> Store::from_pager(std::unique_ptr<Pager> pager) {
    return std::unique_ptr<Store>(new Store(std::move(pager)));
}

template <class T, class Work>
StoreResult<T> Store::auto_commit(Work&& work, uint32_t root) {
    // No rollback here: the pages belong to the caller's transaction, so the failure is only
    // recorded and commit will refuse until the caller rolls back.
    if (pager_->in_transaction()) {
        StoreResult<T> r = work();
        if (!r) tx_write_failed_ = true;
        return r;
    }
    VUV_CHECK(pager_->begin_write());
    StoreResult<T> r = work();
    if (r) {
        auto c = pager_->commit();
        if (c) return r;
        // A failed commit turns a successful result into its error, then falls through to the same
        // rollback as a failed work.
        r = fail(std::move(c).error());
    }
    // Nothing of a failed single operation may survive: drop its changed pages now, or a
    // later commit would write half an operation. The cached count of its tree may have
    // moved with it.
    (void)pager_->rollback();
    forget_count(root);
    return r;
}

StoreResult<uint32_t> Store::create_tree() {
    return auto_commit<uint32_t>(
        [&]() -> StoreResult<uint32_t> {
            uint32_t page = VUV_TRY(pager_->extend_file());
            VUV_CHECK(btree::init_root_leaf(*pager_, page));
            return page;
        },
        0);
}

StoreResult<void> Store::begin_write() {
    VUV_CHECK(pager_->begin_write());
    tx_write_failed_ = false;
    // The copy is taken under counts_mu_ and stored under snapshot_mu_, one after the other;
    // neither here nor in rollback are both locks held at once.
    std::map<uint32_t, uint64_t> copy;
    {
        std::lock_guard lock(counts_mu_);
        copy = counts_;
    }
    std::lock_guard lock(snapshot_mu_);
    counts_snapshot_ = std::move(copy);
    return {};
}

StoreResult<void> Store::commit() {
    if (tx_write_failed_ && pager_->in_transaction())
        return fail(StoreError::integrity("commit: a write of this transaction failed part-way; roll it back"));
    VUV_CHECK(pager_->commit());
    tx_write_failed_ = false;
    std::lock_guard lock(snapshot_mu_);
    // After a commit the live cache matches the committed pages, so the snapshot is no longer
    // needed.
    counts_snapshot_.reset();
    return {};
}

StoreResult<void> Store::rollback() {
    tx_write_failed_ = false;
    std::optional<std::map<uint32_t, uint64_t>> snap;
    {
        std::lock_guard lock(snapshot_mu_);
        snap.swap(counts_snapshot_);
    }
    {
        std::lock_guard lock(counts_mu_);
        if (snap) {
            counts_ = std::move(*snap);
        } else {
            // Without a snapshot there is nothing to restore to, so every cached count is dropped
            // and will be recounted from the pages.
            counts_.clear();
        }
    }
    return pager_->rollback();
}

StoreResult<void> Store::flush() {
    // Inside a transaction the pending pages belong to it, so they are left for its own commit.
    if (pager_->in_transaction()) return {};
    VUV_CHECK(pager_->begin_write());
    auto c = pager_->commit();
    if (!c) {
        (void)pager_->rollback();
        return c;
    }
    return {};
}

StoreResult<void> Store::enable_wal_mode() { return pager_->enable_wal_mode(); }
StoreResult<void> Store::checkpoint() { return pager_->checkpoint(); }
void Store::set_cache_pages(std::optional<size_t> pages) { pager_->set_cache_pages(pages); }

StoreResult<bool> Store::refresh_read_only() {
    bool changed = VUV_TRY(pager_->refresh_ro_snapshot());
    // A new snapshot may hold other trees' contents, so every cached count could be stale.
    if (changed) {
        std::lock_guard lock(counts_mu_);
        counts_.clear();
    }
    return changed;
}

StoreResult<uint32_t> Store::db_size() { return pager_->read_header_u32(HDR_DB_SIZE); }
StoreResult<uint32_t> Store::free_page_count() { return pager_->read_header_u32(HDR_FREELIST_COUNT); }

StoreResult<std::vector<std::string>> Store::check_integrity(uint32_t root) {
    std::vector<uint32_t> reserved;
    // Pages 2 and 3 are passed as reserved, except whichever of them is the root being checked.
    for (uint32_t p : {2u, 3u})
        if (p != root) reserved.push_back(p);
    return check_integrity_with_reserved(*pager_, root, reserved);
}

StoreResult<void> Store::unlock() { return pager_->unlock(); }

void Store::adjust_count(uint32_t root, int64_t delta) {
    std::lock_guard lock(counts_mu_);
    auto it = counts_.find(root);
    // Uncached counts stay uncached; count_cells will walk the leaves for them later.
    if (it == counts_.end()) return;
    if (delta < 0) {
        // Negating delta + 1 avoids overflow at INT64_MIN: delta −1 gives 0 + 1 = 1, INT64_MIN
        // gives 2^63 − 1 + 1 = 2^63. The result is clamped at zero.
        uint64_t d = static_cast<uint64_t>(-(delta + 1)) + 1;
        it->second = it->second < d ? 0 : it->second - d;
    } else {
        uint64_t d = static_cast<uint64_t>(delta);
        // Adding saturates at the uint64_t maximum instead of wrapping.
        it->second = std::numeric_limits<uint64_t>::max() - it->second < d ? std::numeric_limits<uint64_t>::max()
                                                                           : it->second + d;
    }
}

void Store::forget_count(uint32_t root) {
    std::lock_guard lock(counts_mu_);
    counts_.erase(root);
}

// ---- Tree ----

StoreResult<void> Tree::insert(int64_t key, std::span<const uint8_t> value) {
    return store_.auto_commit<void>(
        [&]() -> StoreResult<void> {
            btree::Cursor c(*store_.pager_, root_);
            bool inserted = VUV_TRY(c.insert(key, value));
            if (inserted) store_.adjust_count(root_, 1);
            return {};
        },
        root_);
}

StoreResult<uint64_t> Tree::insert_many(const KeyValueSource& next) {
    // Saved so that, if only the source failed, the flag can be put back to what it was before
    // this batch.
    const bool failed_before = store_.tx_write_failed_;
    bool source_failed = false;
    auto r = store_.auto_commit<uint64_t>(
        [&]() -> StoreResult<uint64_t> {
            btree::Cursor c(*store_.pager_, root_);
            uint64_t written = 0;
            std::vector<uint32_t> order;
            for (;;) {
                auto run = next();
                if (!run) {
                    source_failed = true;
                    return fail(std::move(run).error());
                }
                // An empty run ends the batch; the count includes every pair of every earlier run.
                if (run->empty()) return written;
                // A stable sort keeps the pairs of one key in their given order.
                order.resize(run->size());
                // Indices are sorted rather than the pairs because the run is a read-only span.
                for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
                std::stable_sort(order.begin(), order.end(),
                                 [&](uint32_t a, uint32_t b) { return (*run)[a].first < (*run)[b].first; });
                for (uint32_t i : order) {
                    bool inserted = VUV_TRY(c.insert((*run)[i].first, (*run)[i].second));
                    if (inserted) store_.adjust_count(root_, 1);
                    // Every pair is counted, whether it added a key or replaced one; only
                    // additions move the cached count.
                    ++written;
                }
            }
        },
        root_);
    // Inside a transaction, a source that fails between two pairs leaves every insert
    // before it whole: unlike a write that failed part-way, it does not bar the commit.
    if (!r && source_failed && store_.pager_->in_transaction()) store_.tx_write_failed_ = failed_before;
    return r;
}

StoreResult<void> Tree::remove(int64_t key) {
    return store_.auto_commit<void>(
        [&]() -> StoreResult<void> {
            btree::Cursor c(*store_.pager_, root_);
            bool removed = VUV_TRY(c.remove(key));
            if (removed) store_.adjust_count(root_, -1);
            return {};
        },
        root_);
}

// Reads open no transaction and leave the count cache alone.
StoreResult<std::optional<Bytes>> Tree::get(int64_t key) { return btree::Cursor(*store_.pager_, root_).get(key); }

StoreResult<std::vector<KeyValue>> Tree::get_many(std::span<const int64_t> keys) {
    return btree::Cursor(*store_.pager_, root_).get_many(keys);
}

StoreResult<std::vector<KeyValue>> Tree::get_each(std::span<const int64_t> keys) {
    return btree::Cursor(*store_.pager_, root_).get_each(keys);
}

StoreResult<std::optional<int64_t>> Tree::max_key() { return btree::Cursor(*store_.pager_, root_).max_key(); }

StoreResult<std::vector<KeyValue>> Tree::full_scan() { return btree::Cursor(*store_.pager_, root_).full_scan(); }

StoreResult<std::vector<KeyValue>> Tree::range_scan(int64_t lo, int64_t hi) {
    return btree::Cursor(*store_.pager_, root_).range_scan(lo, hi);
}

StoreResult<void> Tree::scan_cells_with(const CellVisitor& visit) {
    return btree::Cursor(*store_.pager_, root_).scan_cells_with(visit);
}

StoreResult<void> Tree::full_scan_with(const CellVisitor& visit, const ValuePlacer& place) {
    // The scan is counted before the walk starts, so a scan that fails is counted too.
    store_.pager_->note_full_scan();
    return btree::Cursor(*store_.pager_, root_).scan_cells_with(visit, place);
}

StoreResult<void> Tree::range_scan_with(int64_t lo, int64_t hi, const CellVisitor& visit, const ValuePlacer& place) {
    return btree::Cursor(*store_.pager_, root_).range_scan_with(lo, hi, visit, place);
}

StoreResult<uint64_t> Tree::count_cells() {
    {
        std::lock_guard lock(store_.counts_mu_);
        auto it = store_.counts_.find(root_);
        if (it != store_.counts_.end()) return it->second;
    }
    // On a cache miss, the count is found by walking the leaf chain from the leftmost leaf.
    uint32_t first = VUV_TRY(btree::Cursor(*store_.pager_, root_).leftmost_leaf());
    uint64_t n = VUV_TRY(btree::count_leaf_cells(*store_.pager_, first));
    std::lock_guard lock(store_.counts_mu_);
    // The result is cached for later calls; inserts and removes keep it in step from then on.
    store_.counts_[root_] = n;
    return n;
}

}  // namespace vuv::store
