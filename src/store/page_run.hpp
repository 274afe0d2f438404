// Reads the pages of a walk that mostly moves forward through the file (the leaves of a
// scan, whose pages a bulk load lays out one after another): a page not cached is read
// together with the pages after it, as one run, and the pages the walk asks for next are
// handed out of that run. One read call per run instead of one per page and, on a
// read-only pager, one snapshot fence check per run instead of two per page.
//
// What a page handed out promises is what a fenced single read promises (snapshot.hpp):
// a run is read between two passing fence checks (the check after one run serves as the
// check before the next: nothing this reader reads falls between them), so every page in
// it is as safe as one read alone. Pages the cache holds, and on a read-only pager pages
// of the snapshot's log frames (on a writer, of the log), are taken from there first, as a
// single read takes them; a run is dropped when the snapshot is refreshed or the writer
// has written the main file since the run was read. Every page is checked against its
// checksum when it is handed out.
//
// One reader serves one walk on one thread; walks on other threads use readers of their
// own. Not counted as reads and never entering the cache, like Pager::read_page_scan.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "store/page_bytes.hpp"
#include "store/store_error.hpp"

namespace vuv::store {

class Pager;
struct SnapshotFence;

class PageRunReader {
public:
    // The first run is this many pages; each run that follows grows twofold up to
    // MAX_RUN_PAGES, so a walk that stops after a few leaves reads little more than them.
    static constexpr uint32_t FIRST_RUN_PAGES = 4;
    static constexpr uint32_t MAX_RUN_PAGES = 64;

    explicit PageRunReader(Pager& pager);
    PageRunReader(const PageRunReader&) = delete;
    PageRunReader& operator=(const PageRunReader&) = delete;
    ~PageRunReader();

    // The verified image of page_no, bounds-checked as Pager::read_page_scan does. The
    // span stays valid until the next call.
    StoreResult<std::span<const uint8_t>> page(uint32_t page_no);
    // The number of runs read from the main file so far.
    uint64_t runs_read() const { return runs_read_; }

private:
    // Where page_no comes from when no run holds it: the cache or the log copy it into
    // scratch_ and answer true; false leaves it to a run. db_size is the bound.
    StoreResult<bool> from_cache_or_log(uint32_t page_no, uint32_t& db_size);
    StoreResult<void> read_run(uint32_t page_no, uint32_t db_size);
    bool run_holds(uint32_t page_no) const;

    Pager& pager_;
    // The snapshot of the last look at the pager (read-only pagers): a run read on another
    // snapshot is dropped.
    std::shared_ptr<const SnapshotFence> snap_;
    // The snapshot against which this reader's last fence check passed with no main-file
    // read of its own since: the check before the next run.
    std::shared_ptr<const SnapshotFence> checked_;

    std::unique_ptr<uint8_t[]> run_;
    uint32_t run_capacity_ = 0;  // pages run_ can hold
    uint32_t run_first_ = 0;
    uint32_t run_len_ = 0;  // 0: no run
    uint64_t run_file_changes_ = 0;
    uint32_t next_len_ = FIRST_RUN_PAGES;
    uint64_t runs_read_ = 0;

    std::unique_ptr<PageBuf> scratch_;  // a page from the cache or the log
};

}  // namespace vuv::store
