// Pager: opening, the page cache, verified reads and recorded writes. Transactions are in
// pager_txn.cpp and the read-only snapshot in snapshot.cpp.
#include "store/pager.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/crc32.hpp"
#include "common/invariant.hpp"
#include "store/journal.hpp"
#include "store/snapshot.hpp"
#include "store/wal.hpp"

namespace vuv::store {

uint32_t page_checksum(const uint8_t* page) { return vuv::crc32(page, USABLE_SIZE); }

void stamp_page_trailer(uint8_t* page) { put_be32(page + TRAILER_OFFSET, page_checksum(page)); }

StoreResult<void> verify_page(uint32_t page_no, const uint8_t* img) {
    const uint32_t expected = stored_page_checksum(img);
    const uint32_t actual = page_checksum(img);
    if (expected != actual) return vuv::fail(StoreError::crc_mismatch(page_no, expected, actual));
    return {};
}

namespace {

// Byte 18 straight from the file (nullopt when it cannot be read).
std::optional<uint8_t> read_mode_byte(const File& f) {
    uint8_t b = 0;
    auto r = f.read_exact_at(std::span<uint8_t>(&b, 1), HDR_JOURNAL_MODE);
    if (!r) return std::nullopt;
    return b;
}

// Pages past db_size belong to no committed state: a transaction that appended pages and
// was killed, or a checkpoint or log replay cut short after growing the file, leaves them.
// Nothing reads them, but the integrity check would call the file damaged, so the writer
// cuts them off at every open (after recovery, which brings db_size back to the committed
// value). A header that fails its checksum or claims fewer pages than a new database has
// is damage, not a leftover: it is left for the open and the check to report.
StoreResult<void> trim_past_db_size(const File& db) {
    PageImage p1(PAGE_SIZE);
    if (!db.read_exact_at(p1, 0)) return {};
    if (stored_page_checksum(p1.data()) != page_checksum(p1.data())) return {};
    const uint32_t dbs = get_be32(p1.data() + HDR_DB_SIZE);
    if (dbs < FRESH_DB_PAGES) return {};
    const uint64_t keep = uint64_t(dbs) * PAGE_SIZE;
    const uint64_t len = VUV_TRY(db.length());
    if (len <= keep) return {};
    VUV_CHECK(db.truncate(keep));
    VUV_CHECK(durable_fsync(db));
    db.mark_changed();
    return {};
}

}  // namespace

Pager::Pager(std::string path, bool read_only) : path_(std::move(path)), read_only_(read_only) {}

Pager::~Pager() {
    if (!closed_.load()) (void)unlock();
}

StoreResult<std::unique_ptr<Pager>> Pager::open(const std::string& path) {
    auto file = VUV_TRY(File::open(path, O_RDWR | O_CREAT, 0666));
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            return vuv::fail(StoreError::io(
                IoKind::WouldBlock, "store is locked: the lock attempt would block (another handle holds the database)",
                err));
        }
        StoreError e = StoreError::from_errno(err);
        auto io = *e.get_if<StoreError::Io>();
        return vuv::fail(StoreError::io(io.kind, "store is locked: " + io.error, err));
    }
    (void)file.set_mode(0600);
    const uint64_t len = VUV_TRY(file.length());

    std::unique_ptr<Pager> p(new Pager(path, false));
    if (len == 0) {
        p->file_ = std::move(file);
        VUV_CHECK(p->init_fresh_file());
        return p;
    }
    // Recovery runs before anything is cached: it may rewrite any page, page 1 included.
    if (auto mode = read_mode_byte(file)) {
        if (*mode == JOURNAL_MODE_WAL) {
            VUV_CHECK(recover_wal_on_open(path, wal_path_for(path)));
        } else {
            VUV_CHECK(recover_journal_on_open(path, journal_path_for(path)));
        }
    }
    VUV_CHECK(trim_past_db_size(file));
    p->file_ = std::move(file);
    VUV_CHECK(p->read_page(1));
    const uint32_t dbs = VUV_TRY(p->db_size());
    auto mode = read_mode_byte(p->file_);
    std::lock_guard tl(p->tx_mu_);
    p->tx_.durable_db_size = dbs;
    if (mode && *mode == JOURNAL_MODE_WAL) {
        p->tx_.wal = VUV_TRY(WalWriter::open(path));
        p->tx_.wal_mode = true;
    }
    return p;
}

StoreResult<void> Pager::init_fresh_file() {
    PageImage p1(PAGE_SIZE, 0);
    std::memcpy(p1.data() + HDR_MAGIC, DB_MAGIC, 16);
    put_be16(p1.data() + HDR_PAGE_SIZE, PAGE_SIZE);
    p1[HDR_JOURNAL_MODE] = JOURNAL_MODE_ROLLBACK;
    p1[HDR_JOURNAL_MODE_COPY] = JOURNAL_MODE_ROLLBACK;
    put_be32(p1.data() + HDR_DB_SIZE, FRESH_DB_PAGES);
    const PageImage zero(PAGE_SIZE, 0);
    known_extent_.store(FRESH_DB_PAGES, std::memory_order_relaxed);  // the pages created here
    VUV_CHECK(write_page(1, p1));
    VUV_CHECK(write_page(2, zero));
    VUV_CHECK(write_page(3, zero));
    if (!in_transaction()) {
        VUV_CHECK(begin_write());
        VUV_CHECK(commit());
    }
    return {};
}

// ---- cache ----

StoreResult<void> Pager::check_open() const {
    if (closed_.load(std::memory_order_acquire)) return vuv::fail(StoreError::closed());
    return {};
}

void Pager::touch_locked(CacheEntry& e) {
    e.tick = ++inner_.tick;
    inner_.lru.splice(inner_.lru.end(), inner_.lru, e.lru_pos);
}

void Pager::stamp_if_stale(CacheEntry& e) {
    if (!e.trailer_stale) return;
    stamp_page_trailer(e.page->data());
    e.trailer_stale = false;
}

void Pager::drop_locked(uint32_t page_no) {
    auto it = inner_.cache.find(page_no);
    if (it == inner_.cache.end()) return;
    inner_.lru.erase(it->second.lru_pos);
    inner_.cache.erase(it);
}

Pager::CacheEntry& Pager::put_clean_locked(uint32_t page_no, std::shared_ptr<PageBuf> page) {
    auto it = inner_.cache.find(page_no);
    if (it == inner_.cache.end()) {
        inner_.lru.push_back(page_no);
        it = inner_.cache.emplace(page_no, CacheEntry{std::move(page), 0, std::prev(inner_.lru.end()), false}).first;
    } else {
        it->second.page = std::move(page);
        it->second.trailer_stale = false;
    }
    touch_locked(it->second);
    return it->second;
}

PageBuf& Pager::own_dirty_locked(uint32_t page_no, CacheEntry& e) {
    // A commit in progress (or a caller of this pager on another thread) may hold the
    // buffer; it keeps the image it took and the change goes to a private clone.
    if (e.page.use_count() > 1) e.page = std::make_shared<PageBuf>(*e.page);
    e.trailer_stale = true;
    touch_locked(e);
    if (inner_.dirty.insert(page_no)) {
        spill_locked(page_no);
        evict_over_budget_locked(page_no);
    }
    return *e.page;
}

void Pager::spill_locked(uint32_t keep) {
    if (!inner_.budget) return;
    const size_t limit = std::max(*inner_.budget, MIN_DIRTY_BEFORE_SPILL);
    if (inner_.dirty.size() <= std::max(limit, inner_.next_spill_at)) return;
    std::lock_guard tl(tx_mu_);  // cache lock, then transaction lock: the allowed order
    if (!tx_.in_tx || (tx_.wal_mode && !tx_.wal)) return;
    // Down to three quarters of the limit, so that spills come in batches.
    const size_t want = inner_.dirty.size() - limit * 3 / 4;
    PageList out;
    for (auto it = inner_.lru.begin(); it != inner_.lru.end() && out.size() < want; ++it) {
        const uint32_t pg = *it;
        if (pg == 1 || pg == keep || !inner_.dirty.contains(pg)) continue;
        // Journal mode: a page the main file holds committed needs its before-image in a
        // hot journal before it may be overwritten; only pages past the durable size are
        // free to go (rollback truncates them, recovery and the next open trim them).
        if (!tx_.wal_mode && pg <= tx_.durable_db_size) continue;
        CacheEntry& e = inner_.cache.at(pg);
        stamp_if_stale(e);
        out.emplace_back(pg, e.page);
    }
    inner_.next_spill_at = out.size() < want ? inner_.dirty.size() + limit / 4 : 0;
    if (out.empty()) return;
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // New pages (past the durable size, so last in the sorted list) to the main file,
    // where a page spilled again is simply overwritten; the rest to the log.
    auto first_new = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first > tx_.durable_db_size; });
    StoreResult<void> r;
    if (first_new != out.begin()) {
        std::vector<PageRef> refs;
        for (auto it = out.begin(); it != first_new; ++it) refs.push_back(PageRef{it->first, it->second->data()});
        r = tx_.wal->spill(refs);
        if (!r) out.erase(out.begin(), out.end());  // none of them counts
    }
    if (r && first_new != out.end()) {
        std::lock_guard fl(file_mu_);
        if (!file_.is_open()) return;
        tx_.spilled_to_main = true;
        WritebackPacer pacer(file_);
        const size_t from = size_t(first_new - out.begin());
        r = write_to_main_file(file_, std::span<const PageList::value_type>(out).subspan(from), pacer);
        // None of them counts (they stay changed in the cache); the log part, if any, does.
        if (!r) out.erase(first_new, out.end());
    }
    for (const auto& [pg, _] : out) {
        inner_.dirty.erase(pg);
        inner_.spilled.insert(pg);
        drop_locked(pg);
    }
}

void Pager::drop_changes_locked() {
    for (uint32_t pg : inner_.dirty) drop_locked(pg);
    for (uint32_t pg : inner_.spilled) drop_locked(pg);
    inner_.dirty.clear();
    inner_.spilled.clear();
    inner_.next_spill_at = 0;
}

void Pager::evict_over_budget_locked(std::optional<uint32_t> protect) {
    if (!inner_.budget || inner_.cache.size() <= *inner_.budget) return;
    size_t excess = inner_.cache.size() - *inner_.budget;
    // Oldest first; dirty pages, page 1 and the protected page are skipped, so the cache
    // may stay above budget while a transaction holds many changed pages.
    for (auto it = inner_.lru.begin(); it != inner_.lru.end() && excess > 0;) {
        const uint32_t pg = *it;
        if (pg == 1 || (protect && pg == *protect) || inner_.dirty.contains(pg)) {
            ++it;
            continue;
        }
        it = inner_.lru.erase(it);
        inner_.cache.erase(pg);
        --excess;
    }
}

StoreResult<Pager::CacheEntry*> Pager::make_present_locked(std::unique_lock<std::mutex>&, uint32_t page_no) {
    auto it = inner_.cache.find(page_no);
    if (it != inner_.cache.end()) {
        touch_locked(it->second);
        return &it->second;
    }
    // A successful load writes the whole page: the buffer need not be zeroed first.
    auto buf = std::make_shared_for_overwrite<PageBuf>();
    VUV_CHECK(load_and_verify(page_no, fence_, buf->data()));
    CacheEntry& e = put_clean_locked(page_no, std::move(buf));
    evict_over_budget_locked(page_no);
    // References into an unordered_map survive rehashing, and the page was protected.
    return &e;
}

StoreResult<uint32_t> Pager::db_size_locked(std::unique_lock<std::mutex>& cl) {
    // Every bounded read asks for db_size first. Page 1 is never evicted, so a hit need not
    // move it in the LRU order: one lookup instead of a lookup and a list splice.
    auto it = inner_.cache.find(1);
    const CacheEntry* e = it != inner_.cache.end() ? &it->second : VUV_TRY(make_present_locked(cl, 1));
    return get_be32(e->page->data() + HDR_DB_SIZE);
}

StoreResult<Pager::CacheEntry*> Pager::present_in_bounds_locked(std::unique_lock<std::mutex>& cl, uint32_t page_no) {
    const uint32_t dbs = VUV_TRY(db_size_locked(cl));
    if (page_no == 0 || page_no > dbs) return vuv::fail(StoreError::out_of_bounds(page_no, dbs));
    return make_present_locked(cl, page_no);
}

void Pager::set_cache_pages(std::optional<size_t> pages) {
    std::lock_guard cl(cache_mu_);
    inner_.budget = pages;
    evict_over_budget_locked(std::nullopt);
}

size_t Pager::cached_page_count() {
    std::lock_guard cl(cache_mu_);
    return inner_.cache.size();
}

bool Pager::is_cached(uint32_t page_no) {
    std::lock_guard cl(cache_mu_);
    return inner_.cache.contains(page_no);
}

size_t Pager::dirty_page_count() {
    std::lock_guard cl(cache_mu_);
    return inner_.dirty.size();
}

// ---- loading ----

StoreResult<void> Pager::load_from_main_file(uint32_t page_no, uint8_t* dst) {
    std::shared_lock fl(file_mu_);
    if (!file_.is_open()) return vuv::fail(StoreError::closed());
    return file_.read_exact_at(std::span<uint8_t>(dst, PAGE_SIZE), uint64_t(page_no - 1) * PAGE_SIZE);
}

StoreResult<void> Pager::load_and_verify(uint32_t page_no, const std::shared_ptr<const SnapshotFence>& snap,
                                         uint8_t* dst) {
    bool have = false;
    if (read_only_) {
        if (snap) {
            if (auto it = snap->frames.find(page_no); it != snap->frames.end()) {
                std::memcpy(dst, it->second.data(), PAGE_SIZE);
                have = true;
            }
        }
        if (!have) {
            if (snap) VUV_CHECK(check_fence(*snap));
            VUV_CHECK(load_from_main_file(page_no, dst));
            // Checking again after the read closes the window in which a checkpoint or a
            // commit could start between the first check and the read (see snapshot.hpp).
            if (snap) VUV_CHECK(check_fence(*snap));
            have = true;
        }
    } else {
        std::lock_guard tl(tx_mu_);
        if (tx_.wal) have = VUV_TRY(tx_.wal->read_page_into(page_no, dst));
    }
    if (!have) VUV_CHECK(load_from_main_file(page_no, dst));
    return verify_page(page_no, dst);
}

// ---- reads ----

StoreResult<PageImage> Pager::read_page(uint32_t page_no) {
    VUV_CHECK(check_open());
    reads_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock cl(cache_mu_);
    CacheEntry* e = VUV_TRY(present_in_bounds_locked(cl, page_no));
    stamp_if_stale(*e);
    return PageImage(e->page->begin(), e->page->end());
}

StoreResult<PageImage> Pager::read_page_scan(uint32_t page_no) {
    VUV_CHECK(check_open());
    std::shared_ptr<const SnapshotFence> snap;
    {
        std::unique_lock cl(cache_mu_);
        const uint32_t dbs = VUV_TRY(db_size_locked(cl));
        if (page_no == 0 || page_no > dbs) return vuv::fail(StoreError::out_of_bounds(page_no, dbs));
        if (auto it = inner_.cache.find(page_no); it != inner_.cache.end()) {
            stamp_if_stale(it->second);
            return PageImage(it->second.page->begin(), it->second.page->end());
        }
        snap = fence_;
    }
    PageImage img(PAGE_SIZE);
    VUV_CHECK(load_and_verify(page_no, snap, img.data()));
    return img;
}

StoreResult<uint32_t> Pager::read_header_u32(size_t offset) {
    VUV_CHECK(check_open());
    if (offset + 4 > USABLE_SIZE) {
        return vuv::fail(
            StoreError::integrity("read_header_u32: offset " + std::to_string(offset) + " outside the header"));
    }
    std::unique_lock cl(cache_mu_);
    CacheEntry* e = VUV_TRY(make_present_locked(cl, 1));
    return get_be32(e->page->data() + offset);
}

StoreResult<uint32_t> Pager::physical_page_count() {
    std::shared_lock fl(file_mu_);
    const uint64_t len = VUV_TRY(file_.length());
    return static_cast<uint32_t>(std::min<uint64_t>(len / PAGE_SIZE, UINT32_MAX));
}

StoreResult<uint32_t> Pager::page_extent() {
    uint64_t extent = VUV_TRY(physical_page_count());
    {
        std::lock_guard cl(cache_mu_);
        for (uint32_t pg : inner_.dirty) extent = std::max<uint64_t>(extent, pg);
        if (fence_) extent = std::max<uint64_t>(extent, fence_->max_frame_page);
    }
    {
        std::lock_guard tl(tx_mu_);
        if (tx_.wal) extent = std::max<uint64_t>(extent, tx_.wal->max_page());
    }
    return static_cast<uint32_t>(std::min<uint64_t>(extent, UINT32_MAX));
}

// ---- writes ----

StoreResult<void> Pager::capture_before_image(uint32_t page_no) {
    std::lock_guard tl(tx_mu_);
    VUV_ASSERT(!tx_.in_tx || tx_.wal_mode || tx_.journal,
               "a page changed in a rollback-journal transaction has a journal to take its before-image");
    if (!tx_.in_tx || tx_.wal_mode || page_no > tx_.start_size || !tx_.journal) return {};
    // Pages appended before begin_write count in the starting size but are not in the
    // file yet; like every page beyond the durable size they need no image, since
    // rollback and recovery never look past it.
    if (page_no > tx_.durable_db_size) return {};
    if (tx_.journal->has_image(page_no)) return {};  // only the first image counts
    // Dirty pages reach the main file only at commit, so it still holds the image the
    // transaction started from.
    PageImage img(PAGE_SIZE);
    {
        std::shared_lock fl(file_mu_);
        VUV_CHECK(file_.read_exact_at(img, uint64_t(page_no - 1) * PAGE_SIZE));
    }
    tx_.journal->record_before_image(page_no, img);
    return {};
}

StoreResult<void> Pager::prepare_page_write(uint32_t page_no) {
    // A reader never changes pages: an image kept in its cache would look committed to it.
    if (read_only_) return vuv::fail(StoreError::integrity("write_page: pager is read-only"));
    VUV_CHECK(check_open());
    if (page_no == 0) {
        // Page 0 does not exist; writing it would land at offset -8192 at commit.
        const uint32_t dbs = VUV_TRY(db_size());
        return vuv::fail(StoreError::out_of_bounds(0, dbs));
    }
    VUV_CHECK(check_page_exists(page_no, "write_page"));
    return capture_before_image(page_no);
}

StoreResult<void> Pager::check_page_exists(uint32_t page_no, const char* op) {
    // Page 1 is the header, written whole when a database is created in an empty file.
    if (page_no <= std::max<uint32_t>(1, known_extent_.load(std::memory_order_relaxed))) return {};
    const uint32_t extent = VUV_TRY(page_extent());
    known_extent_.store(extent, std::memory_order_relaxed);
    if (page_no <= extent) return {};
    return vuv::fail(StoreError::integrity(std::string(op) + ": page " + std::to_string(page_no) +
                                           " lies past the last page the database holds (" + std::to_string(extent) +
                                           "); its header or freelist is damaged"));
}

StoreResult<void> Pager::write_page(uint32_t page_no, std::span<const uint8_t> image) {
    if (read_only_) return vuv::fail(StoreError::integrity("write_page: pager is read-only"));
    VUV_CHECK(check_open());
    if (image.size() != PAGE_SIZE) {
        return vuv::fail(StoreError::integrity("write_page: data length " + std::to_string(image.size()) +
                                               " != page_size " + std::to_string(PAGE_SIZE)));
    }
    return write_page_with(page_no, [&](uint8_t* dst) { std::memcpy(dst, image.data(), PAGE_SIZE); });
}

StoreResult<uint32_t> Pager::extend_file() {
    return extend_file_with([](uint8_t* image, uint32_t) { std::memset(image, 0, PAGE_SIZE); });
}

StoreResult<void> Pager::update_header_u32(size_t offset, uint32_t value) {
    // A reader never changes pages: an image kept in its cache would look committed to it.
    if (read_only_) return vuv::fail(StoreError::integrity("update_header_u32: pager is read-only"));
    VUV_CHECK(check_open());
    if (offset + 4 > USABLE_SIZE) {
        return vuv::fail(
            StoreError::integrity("update_header_u32: offset " + std::to_string(offset) + " outside the header"));
    }
    VUV_CHECK(capture_before_image(1));
    std::unique_lock cl(cache_mu_);
    CacheEntry* p1 = VUV_TRY(make_present_locked(cl, 1));
    put_be32(own_dirty_locked(1, *p1).data() + offset, value);
    return {};
}

// ---- state ----

bool Pager::in_transaction() {
    std::lock_guard tl(tx_mu_);
    return tx_.in_tx;
}

bool Pager::is_wal_mode() {
    std::lock_guard tl(tx_mu_);
    return tx_.wal_mode;
}

uint64_t Pager::wal_frame_count() {
    std::lock_guard tl(tx_mu_);
    return tx_.wal ? tx_.wal->frame_count() : 0;
}

}  // namespace vuv::store
