// Pager: opening, the page cache, verified reads and recorded writes. Transactions are in
// pager_txn.cpp and the read-only snapshot in snapshot.cpp.
#include "store/pager.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/crc32.hpp"
#include "store/journal.hpp"
#include "store/snapshot.hpp"
#include "store/wal.hpp"

namespace vuv::store {

uint32_t page_checksum(const uint8_t* page) { return vuv::crc32(page, USABLE_SIZE); }

void stamp_page_trailer(uint8_t* page) { put_be32(page + TRAILER_OFFSET, page_checksum(page)); }

namespace {

StoreResult<void> verify_page(uint32_t page_no, const PageImage& img) {
    const uint32_t expected = stored_page_checksum(img.data());
    const uint32_t actual = page_checksum(img.data());
    if (expected != actual) return vuv::fail(StoreError::crc_mismatch(page_no, expected, actual));
    return {};
}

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
                IoKind::WouldBlock,
                "store is locked: the lock attempt would block (another handle holds the database)", err));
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

void Pager::touch_locked(CacheEntry& e) {
    e.tick = ++inner_.tick;
    inner_.lru.splice(inner_.lru.end(), inner_.lru, e.lru_pos);
}

void Pager::drop_locked(uint32_t page_no) {
    auto it = inner_.cache.find(page_no);
    if (it == inner_.cache.end()) return;
    inner_.lru.erase(it->second.lru_pos);
    inner_.cache.erase(it);
}

void Pager::put_clean_locked(uint32_t page_no, PageImage image) {
    auto it = inner_.cache.find(page_no);
    if (it == inner_.cache.end()) {
        inner_.lru.push_back(page_no);
        it = inner_.cache.emplace(page_no, CacheEntry{std::move(image), 0, std::prev(inner_.lru.end())}).first;
    } else {
        it->second.image = std::move(image);
    }
    touch_locked(it->second);
}

void Pager::store_dirty_locked(uint32_t page_no, PageImage image) {
    // The trailer is computed here, once per change, so readers never see a stale one.
    stamp_page_trailer(image.data());
    put_clean_locked(page_no, std::move(image));
    inner_.dirty.insert(page_no);
    evict_over_budget_locked(std::nullopt);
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
    PageImage img = VUV_TRY(load_and_verify(page_no, fence_));
    put_clean_locked(page_no, std::move(img));
    evict_over_budget_locked(page_no);
    // References into an unordered_map survive rehashing, and the page was protected.
    return &inner_.cache.find(page_no)->second;
}

StoreResult<uint32_t> Pager::db_size_locked(std::unique_lock<std::mutex>& cl) {
    CacheEntry* e = VUV_TRY(make_present_locked(cl, 1));
    return get_be32(e->image.data() + HDR_DB_SIZE);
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

StoreResult<PageImage> Pager::load_from_main_file(uint32_t page_no) {
    PageImage img(PAGE_SIZE);
    std::lock_guard fl(file_mu_);
    if (!file_.is_open()) return vuv::fail(StoreError::closed());
    VUV_CHECK(file_.read_exact_at(img, uint64_t(page_no - 1) * PAGE_SIZE));
    return img;
}

StoreResult<PageImage> Pager::load_and_verify(uint32_t page_no, const std::shared_ptr<const SnapshotFence>& snap) {
    PageImage img;
    bool have = false;
    if (read_only_) {
        if (snap) {
            if (auto it = snap->frames.find(page_no); it != snap->frames.end()) {
                img = it->second;
                have = true;
            }
        }
        if (!have) {
            if (snap) VUV_CHECK(check_fence(*snap));
            img = VUV_TRY(load_from_main_file(page_no));
            // Checking again after the read closes the window in which a checkpoint could
            // start between the first check and the read (checkpoints grow the file before
            // they copy and change the generation before they shrink it back).
            if (snap) VUV_CHECK(check_fence(*snap));
            have = true;
        }
    } else {
        std::lock_guard tl(tx_mu_);
        if (tx_.wal) {
            auto frame = VUV_TRY(tx_.wal->read_page(page_no));
            if (frame) {
                img = std::move(*frame);
                have = true;
            }
        }
    }
    if (!have) img = VUV_TRY(load_from_main_file(page_no));
    VUV_CHECK(verify_page(page_no, img));
    return img;
}

// ---- reads ----

StoreResult<PageImage> Pager::read_page(uint32_t page_no) {
    if (closed_.load(std::memory_order_acquire)) return vuv::fail(StoreError::closed());
    reads_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock cl(cache_mu_);
    const uint32_t dbs = VUV_TRY(db_size_locked(cl));
    if (page_no == 0 || page_no > dbs) return vuv::fail(StoreError::out_of_bounds(page_no, dbs));
    CacheEntry* e = VUV_TRY(make_present_locked(cl, page_no));
    return e->image;
}

StoreResult<PageImage> Pager::read_page_scan(uint32_t page_no) {
    if (closed_.load(std::memory_order_acquire)) return vuv::fail(StoreError::closed());
    std::shared_ptr<const SnapshotFence> snap;
    {
        std::unique_lock cl(cache_mu_);
        const uint32_t dbs = VUV_TRY(db_size_locked(cl));
        if (page_no == 0 || page_no > dbs) return vuv::fail(StoreError::out_of_bounds(page_no, dbs));
        if (auto it = inner_.cache.find(page_no); it != inner_.cache.end()) return it->second.image;
        snap = fence_;
    }
    return load_and_verify(page_no, snap);
}

StoreResult<uint32_t> Pager::read_header_u32(size_t offset) {
    if (closed_.load(std::memory_order_acquire)) return vuv::fail(StoreError::closed());
    if (offset + 4 > USABLE_SIZE) {
        return vuv::fail(StoreError::integrity("read_header_u32: offset " + std::to_string(offset) +
                                               " outside the header"));
    }
    std::unique_lock cl(cache_mu_);
    CacheEntry* e = VUV_TRY(make_present_locked(cl, 1));
    return get_be32(e->image.data() + offset);
}

StoreResult<uint32_t> Pager::physical_page_count() {
    std::lock_guard fl(file_mu_);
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
        std::lock_guard fl(file_mu_);
        VUV_CHECK(file_.read_exact_at(img, uint64_t(page_no - 1) * PAGE_SIZE));
    }
    tx_.journal->record_before_image(page_no, img);
    return {};
}

StoreResult<void> Pager::write_page(uint32_t page_no, std::span<const uint8_t> image) {
    // A reader never changes pages: an image kept in its cache would look committed to it.
    if (read_only_) return vuv::fail(StoreError::integrity("write_page: pager is read-only"));
    if (closed_.load(std::memory_order_acquire)) return vuv::fail(StoreError::closed());
    if (image.size() != PAGE_SIZE) {
        return vuv::fail(StoreError::integrity("write_page: data length " + std::to_string(image.size()) +
                                               " != page_size " + std::to_string(PAGE_SIZE)));
    }
    if (page_no == 0) {
        // Page 0 does not exist; writing it would land at offset -8192 at commit.
        const uint32_t dbs = VUV_TRY(db_size());
        return vuv::fail(StoreError::out_of_bounds(0, dbs));
    }
    VUV_CHECK(capture_before_image(page_no));
    std::lock_guard cl(cache_mu_);
    store_dirty_locked(page_no, PageImage(image.begin(), image.end()));
    return {};
}

StoreResult<uint32_t> Pager::extend_file() {
    // A reader never changes pages: an image kept in its cache would look committed to it.
    if (read_only_) return vuv::fail(StoreError::integrity("extend_file: pager is read-only"));
    if (closed_.load(std::memory_order_acquire)) return vuv::fail(StoreError::closed());
    VUV_CHECK(capture_before_image(1));
    std::unique_lock cl(cache_mu_);
    const uint32_t dbs = VUV_TRY(db_size_locked(cl));
    if (dbs == UINT32_MAX) return vuv::fail(StoreError::integrity("extend_file: database is full"));
    const uint32_t new_page = dbs + 1;
    store_dirty_locked(new_page, PageImage(PAGE_SIZE, 0));
    CacheEntry* p1 = VUV_TRY(make_present_locked(cl, 1));
    PageImage header = p1->image;
    put_be32(header.data() + HDR_DB_SIZE, new_page);
    store_dirty_locked(1, std::move(header));
    return new_page;
}

StoreResult<void> Pager::update_header_u32(size_t offset, uint32_t value) {
    // A reader never changes pages: an image kept in its cache would look committed to it.
    if (read_only_) return vuv::fail(StoreError::integrity("update_header_u32: pager is read-only"));
    if (closed_.load(std::memory_order_acquire)) return vuv::fail(StoreError::closed());
    if (offset + 4 > USABLE_SIZE) {
        return vuv::fail(StoreError::integrity("update_header_u32: offset " + std::to_string(offset) +
                                               " outside the header"));
    }
    VUV_CHECK(capture_before_image(1));
    std::unique_lock cl(cache_mu_);
    CacheEntry* p1 = VUV_TRY(make_present_locked(cl, 1));
    PageImage header = p1->image;
    put_be32(header.data() + offset, value);
    store_dirty_locked(1, std::move(header));
    return {};
}

// ---- leaf chains ----

StoreResult<uint64_t> Pager::count_leaf_cells(uint32_t first_leaf) {
    if (closed_.load(std::memory_order_acquire)) return vuv::fail(StoreError::closed());
    const uint32_t extent = VUV_TRY(page_extent());
    std::unique_lock cl(cache_mu_);
    const uint32_t dbs = VUV_TRY(db_size_locked(cl));
    if (first_leaf == 0) return vuv::fail(StoreError::out_of_bounds(0, dbs));
    uint64_t total = 0;
    uint64_t visited = 0;
    for (uint32_t page = first_leaf; page != 0;) {
        if (page > dbs) return vuv::fail(StoreError::out_of_bounds(page, dbs));
        // A damaged sibling link could form a cycle; a chain can never be longer than
        // the pages that exist (nor than a damaged header's db_size claims).
        if (++visited > std::min(dbs, extent)) {
            return vuv::fail(StoreError::integrity("count_leaf_cells: leaf chain from page " +
                                                   std::to_string(first_leaf) + " does not end"));
        }
        CacheEntry* e = VUV_TRY(make_present_locked(cl, page));
        total += get_be16(e->image.data() + 3);
        page = get_be32(e->image.data() + 8);
    }
    return total;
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
