#include "store/page_run.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "store/pager.hpp"
#include "store/snapshot.hpp"
#include "store/wal.hpp"

namespace vuv::store {

PageRunReader::PageRunReader(Pager& pager) : pager_(pager) {}

PageRunReader::~PageRunReader() = default;

bool PageRunReader::run_holds(uint32_t page_no) const {
    return run_len_ != 0 && page_no >= run_first_ && page_no - run_first_ < run_len_;
}

StoreResult<bool> PageRunReader::from_cache_or_log(uint32_t page_no, uint32_t& db_size) {
    if (!scratch_) scratch_ = std::make_unique_for_overwrite<PageBuf>();
    {
        std::unique_lock cl(pager_.cache_mu_);
        db_size = VUV_TRY(pager_.db_size_locked(cl));
        if (page_no == 0 || page_no > db_size) return vuv::fail(StoreError::out_of_bounds(page_no, db_size));
        if (auto it = pager_.inner_.cache.find(page_no); it != pager_.inner_.cache.end()) {
            Pager::stamp_if_stale(it->second);
            *scratch_ = *it->second.page;
            return true;
        }
        if (pager_.fence_ != snap_) {
            // A refreshed snapshot: what was read on the old one belongs to another state.
            snap_ = pager_.fence_;
            run_len_ = 0;
            checked_.reset();
        }
    }
    if (pager_.read_only_) {
        if (snap_) {
            if (auto it = snap_->frames.find(page_no); it != snap_->frames.end()) {
                std::memcpy(scratch_->data(), it->second.data(), PAGE_SIZE);
                return true;
            }
        }
        return false;
    }
    std::lock_guard tl(pager_.tx_mu_);
    if (pager_.tx_.wal) return pager_.tx_.wal->read_page_into(page_no, scratch_->data());
    return false;
}

StoreResult<void> PageRunReader::read_run(uint32_t page_no, uint32_t db_size) {
    // No run reaches past db_size, nor past the main file's end as the snapshot saw it (a
    // writer's file may be shorter than db_size too: a run is cut at its end, and a page
    // not wholly in the file fails as a single read does).
    uint64_t limit = db_size;
    if (snap_) limit = std::min<uint64_t>(limit, snap_->main.length / PAGE_SIZE);
    const uint32_t len = page_no <= limit ? uint32_t(std::min<uint64_t>(next_len_, limit - page_no + 1)) : 1;
    if (len > run_capacity_) {
        const uint32_t cap = std::max(len, std::min(MAX_RUN_PAGES, run_capacity_ * 2));
        run_ = std::make_unique_for_overwrite<uint8_t[]>(size_t(cap) * PAGE_SIZE);
        run_capacity_ = cap;
    }
    run_len_ = 0;
    if (snap_ && checked_ != snap_) {
        checked_.reset();
        VUV_CHECK(pager_.check_fence(*snap_));
    }
    checked_.reset();
    StoreResult<size_t> read;
    {
        std::shared_lock fl(pager_.file_mu_);
        if (!pager_.file_.is_open()) return vuv::fail(StoreError::closed());
        run_file_changes_ = pager_.file_.changes();
        read = pager_.file_.read_at(std::span<uint8_t>(run_.get(), size_t(len) * PAGE_SIZE),
                                    uint64_t(page_no - 1) * PAGE_SIZE);
    }
    // A file cut short under the snapshot fails its fence check, which names the cause.
    if (snap_) VUV_CHECK(pager_.check_fence(*snap_));
    const size_t got = VUV_TRY(std::move(read));
    if (got < PAGE_SIZE) return vuv::fail(StoreError::short_read());
    checked_ = snap_;
    run_first_ = page_no;
    run_len_ = uint32_t(got / PAGE_SIZE);
    ++runs_read_;
    next_len_ = std::min(MAX_RUN_PAGES, next_len_ * 2);
    return {};
}

StoreResult<std::span<const uint8_t>> PageRunReader::page(uint32_t page_no) {
    VUV_CHECK(pager_.check_open());
    uint32_t db_size = 0;
    if (VUV_TRY(from_cache_or_log(page_no, db_size))) {
        VUV_CHECK(verify_page(page_no, scratch_->data()));
        return std::span<const uint8_t>(*scratch_);
    }
    // The writer may have written the main file since the run was read (a commit or a
    // checkpoint made by the walk's caller): its bytes may be old.
    if (run_len_ != 0 && pager_.file_.changes() != run_file_changes_) run_len_ = 0;
    if (!run_holds(page_no)) {
        // A walk that jumped elsewhere instead of going on past the run may not be laid out
        // in order: the next runs start small again.
        if (run_len_ != 0 && page_no != run_first_ + run_len_) next_len_ = FIRST_RUN_PAGES;
        VUV_CHECK(read_run(page_no, db_size));
    }
    const uint8_t* img = run_.get() + size_t(page_no - run_first_) * PAGE_SIZE;
    VUV_CHECK(verify_page(page_no, img));
    return std::span<const uint8_t>(img, PAGE_SIZE);
}

}  // namespace vuv::store
