#include "store/wal.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "common/invariant.hpp"
#include "store/crash_point.hpp"
#include "store/hash_reset.hpp"

namespace vuv::store {

std::string wal_path_for(const std::string& db_path) { return db_path + "-wal"; }

WalChecksum wal_checksum(WalChecksum c, std::span<const uint8_t> data) {
    const uint8_t* p = data.data();
    const size_t n = data.size() & ~size_t(7);
    for (size_t i = 0; i < n; i += 8) {
        c.s0 = c.s0 + get_be32(p + i) + c.s1;
        c.s1 = c.s1 + get_be32(p + i + 4) + c.s0;
    }
    return c;
}

uint32_t wal_random_u32() {
    static std::atomic<uint64_t> counter{0};
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
    x ^= uint64_t(::getpid()) << 32;
    x += counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
    // splitmix64 finaliser: every input bit reaches every output bit.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return uint32_t(x ^ (x >> 32));
}

namespace {

struct WalHeader {
    uint32_t magic = 0, version = 0, page_size = 0, sequence = 0, salt1 = 0, salt2 = 0;
    WalChecksum checksum;
};

void encode_header(uint8_t* b, uint32_t sequence, uint32_t salt1, uint32_t salt2, WalChecksum* out) {
    put_be32(b, WAL_MAGIC);
    put_be32(b + 4, WAL_VERSION);
    put_be32(b + 8, PAGE_SIZE);
    put_be32(b + 12, sequence);
    put_be32(b + 16, salt1);
    put_be32(b + 20, salt2);
    WalChecksum c = wal_checksum({}, std::span<const uint8_t>(b, 24));
    put_be32(b + 24, c.s0);
    put_be32(b + 28, c.s1);
    if (out) *out = c;
}

WalHeader decode_header(const uint8_t* b) {
    WalHeader h;
    h.magic = get_be32(b);
    h.version = get_be32(b + 4);
    h.page_size = get_be32(b + 8);
    h.sequence = get_be32(b + 12);
    h.salt1 = get_be32(b + 16);
    h.salt2 = get_be32(b + 20);
    h.checksum = {get_be32(b + 24), get_be32(b + 28)};
    return h;
}

struct ScanResult {
    bool header_valid = false;
    bool any_committed = false;
    FrameMap committed;
};

// The scan shared by readers and recovery: frames are accepted while they are whole,
// carry the header's salts and continue the checksum chain; pending frames become
// committed at each commit frame, and frames after the last commit frame are ignored.
ScanResult scan_log(const std::string& wal_path, uint32_t page_size) {
    ScanResult r;
    auto f = File::open(wal_path, O_RDONLY);
    if (!f) return r;
    uint8_t hb[WAL_HEADER_SIZE];
    auto hn = f->read_at(hb, 0);
    if (!hn || *hn != WAL_HEADER_SIZE) return r;
    WalHeader h = decode_header(hb);
    if (h.magic != WAL_MAGIC || h.page_size != page_size || page_size != PAGE_SIZE) return r;
    if (wal_checksum({}, std::span<const uint8_t>(hb, 24)) != h.checksum) return r;
    r.header_valid = true;

    // Read in batches so a long log costs few system calls.
    constexpr size_t BATCH = 64;
    std::vector<uint8_t> buf(BATCH * WAL_FRAME_SIZE);
    std::vector<std::pair<uint32_t, size_t>> pending;  // (page, offset in pending_images)
    std::vector<uint8_t> pending_images;
    WalChecksum running = h.checksum;
    uint64_t offset = WAL_HEADER_SIZE;
    for (;;) {
        auto n = f->read_at(buf, offset);
        if (!n) break;
        const size_t frames = *n / WAL_FRAME_SIZE;
        bool stop = frames < BATCH;
        for (size_t i = 0; i < frames; ++i) {
            const uint8_t* fr = buf.data() + i * WAL_FRAME_SIZE;
            if (get_be32(fr + 8) != h.salt1 || get_be32(fr + 12) != h.salt2) {
                stop = true;
                break;
            }
            WalChecksum c = wal_checksum(running, std::span<const uint8_t>(fr, 8));
            c = wal_checksum(c, std::span<const uint8_t>(fr + WAL_FRAME_HEADER_SIZE, PAGE_SIZE));
            if (c.s0 != get_be32(fr + 16) || c.s1 != get_be32(fr + 20)) {
                stop = true;
                break;
            }
            running = c;
            const uint32_t page = get_be32(fr);
            pending.emplace_back(page, pending_images.size());
            pending_images.insert(pending_images.end(), fr + WAL_FRAME_HEADER_SIZE,
                                  fr + WAL_FRAME_HEADER_SIZE + PAGE_SIZE);
            if (get_be32(fr + 4) != 0) {
                for (const auto& [pg, off] : pending) {
                    const uint8_t* img = pending_images.data() + off;
                    r.committed[pg].assign(img, img + PAGE_SIZE);
                }
                r.any_committed = true;
                pending.clear();
                pending_images.clear();
            }
        }
        if (stop) break;
        offset += frames * WAL_FRAME_SIZE;
    }
    return r;
}

}  // namespace

std::optional<CheckpointGeneration> read_checkpoint_generation(const std::string& wal_path) {
    auto f = File::open(wal_path, O_RDONLY);
    if (!f) return std::nullopt;
    uint8_t hb[WAL_HEADER_SIZE];
    auto n = f->read_at(hb, 0);
    if (!n || *n != WAL_HEADER_SIZE) return std::nullopt;
    WalHeader h = decode_header(hb);
    if (h.magic != WAL_MAGIC) return std::nullopt;
    return CheckpointGeneration{h.sequence, h.salt1, h.salt2};
}

FrameMap read_committed_wal_frames(const std::string& wal_path, uint32_t page_size) {
    return scan_log(wal_path, page_size).committed;
}

StoreResult<MainFileCopyFence> MainFileCopyFence::begin(const File& db, uint32_t max_page) {
    MainFileCopyFence f;
    const uint64_t len = VUV_TRY(db.length());
    f.target_len_ = std::max<uint64_t>(len, uint64_t(max_page) * PAGE_SIZE);
    VUV_CHECK(db.truncate(f.target_len_ + PAGE_SIZE));
    return f;
}

StoreResult<void> MainFileCopyFence::finish(const File& db) const { return db.truncate(target_len_); }

StoreResult<void> recover_wal_on_open(const std::string& db_path, const std::string& wal_path, uint32_t page_size) {
    if (!path_exists(wal_path)) return {};
    ScanResult scan = scan_log(wal_path, page_size);
    if (!scan.header_valid || !scan.any_committed) {
        (void)remove_file(wal_path);
        return {};
    }
    auto db = VUV_TRY(File::open(db_path, O_RDWR));
    uint32_t max_page = 0;
    for (const auto& [pg, _] : scan.committed) max_page = std::max(max_page, pg);
    auto fence = VUV_TRY(MainFileCopyFence::begin(db, max_page));
    size_t i = 0;
    for (const auto& [pg, img] : scan.committed) {
        if (pg == 0) continue;  // never written by a writer; nothing sensible to do with it
        VUV_CHECK(db.write_all_at(img, uint64_t(pg - 1) * PAGE_SIZE));
        if (++i == scan.committed.size() / 2) crash_point(CrashPoint::RecoveryHalfWritten);
    }
    VUV_CHECK(durable_fsync(db));
    db.mark_changed();
    if (auto rm = remove_file(wal_path); !rm && rm.error().get_if<StoreError::Io>()->kind != IoKind::NotFound) {
        return vuv::fail(rm.error());
    }
    VUV_CHECK(fsync_parent_directory(wal_path));
    return fence.finish(db);
}

StoreResult<std::unique_ptr<WalWriter>> WalWriter::open(const std::string& db_path) {
    std::string path = wal_path_for(db_path);
    auto file = VUV_TRY(File::open(path, O_RDWR | O_CREAT, 0666));
    VUV_CHECK(file.truncate(0));
    (void)file.set_mode(0600);
    std::unique_ptr<WalWriter> w(new WalWriter(std::move(path), std::move(file)));
    w->file_len_ = WAL_HEADER_SIZE;
    w->salt1_ = wal_random_u32();
    w->salt2_ = wal_random_u32();
    w->sequence_ = 0;
    VUV_CHECK(w->write_header());
    VUV_CHECK(fsync_parent_directory(w->path_));
    return w;
}

StoreResult<void> WalWriter::write_header() {
    uint8_t hb[WAL_HEADER_SIZE];
    WalChecksum c;
    encode_header(hb, sequence_, salt1_, salt2_, &c);
    log_synced_ = false;
    VUV_CHECK(file_.write_all_at(hb, 0));
    running_ = committed_ = c;
    end_offset_ = committed_end_ = WAL_HEADER_SIZE;
    return {};
}

StoreResult<void> WalWriter::append_frames(std::span<const PageRef> pages, uint32_t last_db_size, bool half_point) {
    // Frames go out a bounded batch at a time, each as its 24-byte header followed by the
    // page image where it lies (one pwritev per batch): the pages are never copied. A
    // long append starts the device as it goes (WritebackPacer); the flush that follows
    // is still what makes it durable.
    constexpr size_t FRAMES_PER_WRITE = 256;
    WritebackPacer pacer(file_);
    log_synced_ = false;
    std::vector<std::array<uint8_t, WAL_FRAME_HEADER_SIZE>> headers(std::min(pages.size(), FRAMES_PER_WRITE));
    std::vector<std::span<const uint8_t>> pieces;
    pieces.reserve(2 * headers.size());
    auto write_frames = [&](size_t from, size_t to) -> StoreResult<void> {
        while (from < to) {
            const size_t k = std::min(to - from, FRAMES_PER_WRITE);
            WalChecksum c = running_;
            pieces.clear();
            for (size_t j = 0; j < k; ++j) {
                uint8_t* fr = headers[j].data();
                const PageRef& pg = pages[from + j];
                put_be32(fr, pg.page_no);
                put_be32(fr + 4, from + j + 1 == pages.size() ? last_db_size : 0);
                put_be32(fr + 8, salt1_);
                put_be32(fr + 12, salt2_);
                c = wal_checksum(c, std::span<const uint8_t>(fr, 8));
                c = wal_checksum(c, std::span<const uint8_t>(pg.image, PAGE_SIZE));
                put_be32(fr + 16, c.s0);
                put_be32(fr + 20, c.s1);
                pieces.emplace_back(fr, WAL_FRAME_HEADER_SIZE);
                pieces.emplace_back(pg.image, PAGE_SIZE);
            }
            VUV_CHECK(file_.write_all_at(std::span<const std::span<const uint8_t>>(pieces), end_offset_));
            pacer.wrote(end_offset_, k * WAL_FRAME_SIZE);
            uint64_t frame_no = (end_offset_ - WAL_HEADER_SIZE) / WAL_FRAME_SIZE;
            for (size_t j = 0; j < k; ++j) {
                pending_[pages[from + j].page_no] = frame_no++;
                max_page_ = std::max(max_page_, pages[from + j].page_no);
            }
            end_offset_ += k * WAL_FRAME_SIZE;
            running_ = c;
            from += k;
        }
        return {};
    };
    // Split in two only for the crash tests; otherwise a commit is one call.
    const size_t half = half_point && crash_hook_installed() ? pages.size() / 2 : 0;
    VUV_CHECK(write_frames(0, half));
    if (half > 0) crash_point(CrashPoint::WalFramesHalfWritten);
    VUV_CHECK(write_frames(half, pages.size()));
    pad_after(end_offset_);
    return {};
}

AppendMark WalWriter::mark_append() const {
    // Only a transaction that spilled has frames pending here; copying the empty index
    // would still allocate and zero as many buckets as it ever had.
    AppendMark mark{end_offset_, running_, {}, max_page_};
    if (!pending_.empty()) mark.pending = pending_;
    return mark;
}

StoreResult<void> WalWriter::spill(std::span<const PageRef> pages) {
    if (pages.empty()) return {};
    if (needs_reset_) VUV_CHECK(reset_log());
    AppendMark mark = mark_append();
    if (auto r = append_frames(pages, 0, false); !r) {
        end_offset_ = mark.end;
        running_ = mark.running;
        pending_ = std::move(mark.pending);
        max_page_ = mark.max_page;
        return r;
    }
    VUV_ASSERT(frame_maps_consistent(), "spilled frames are mapped past the committed ones");
    return {};
}

StoreResult<void> WalWriter::commit_transaction(std::span<const PageRef> pages, uint32_t db_size) {
    if (pages.empty()) return {};
    if (needs_reset_) VUV_CHECK(reset_log());
    AppendMark mark = mark_append();
    auto r = [&]() -> StoreResult<void> {
        // The commit frame is last; the crash tests stop half-way.
        VUV_CHECK(append_frames(pages, db_size, true));
        crash_point(CrashPoint::WalFramesWritten);
        VUV_CHECK(durable_fsync(file_));
        log_synced_ = true;
        crash_point(CrashPoint::WalSynced);
        return {};
    }();
    if (!r) {
        // Cut off what reached the file, so that should it be whole a crash cannot
        // resurrect a commit reported as failed; the spilled frames before it stay.
        if (end_offset_ != mark.end) invalidate_from(mark.end);
        end_offset_ = mark.end;
        running_ = mark.running;
        pending_ = std::move(mark.pending);
        max_page_ = mark.max_page;
        return r;
    }
    for (const auto& [pg, frame] : pending_) index_[pg] = frame;
    frame_count_ += (end_offset_ - committed_end_) / WAL_FRAME_SIZE;
    clear_hash(pending_);
    committed_ = running_;
    committed_end_ = end_offset_;
    VUV_ASSERT(frame_maps_consistent(), "the frame index names only committed frames of this log");
    return {};
}

void WalWriter::reset_to_committed() {
    running_ = committed_;
    clear_hash(pending_);
    max_page_ = 0;
    for (const auto& [pg, _] : index_) max_page_ = std::max(max_page_, pg);
    // Best effort: cut off the frames of the failed or abandoned transaction so that,
    // should they have reached the disk whole, a crash cannot resurrect it.
    if (end_offset_ != committed_end_) invalidate_from(committed_end_);
    end_offset_ = committed_end_;
    VUV_ASSERT(frame_maps_consistent(), "a reset log tail leaves only committed frames mapped");
}

bool WalWriter::frame_maps_consistent() const {
    const auto frames_before = [](uint64_t offset) { return (offset - WAL_HEADER_SIZE) / WAL_FRAME_SIZE; };
    if (committed_end_ < WAL_HEADER_SIZE || end_offset_ < committed_end_) return false;
    const uint64_t committed = frames_before(committed_end_), written = frames_before(end_offset_);
    if (frame_count_ > committed) return false;
    for (const auto& [pg, frame] : index_)
        if (pg > max_page_ || frame >= committed) return false;
    for (const auto& [pg, frame] : pending_)
        if (pg > max_page_ || frame < committed || frame >= written) return false;
    return true;
}

StoreResult<bool> WalWriter::read_page_into(uint32_t page_no, uint8_t* dst) const {
    auto it = pending_.find(page_no);
    if (it == pending_.end()) {
        it = index_.find(page_no);
        if (it == index_.end()) return false;
    }
    VUV_CHECK(file_.read_exact_at(std::span<uint8_t>(dst, PAGE_SIZE),
                                  WAL_HEADER_SIZE + it->second * WAL_FRAME_SIZE + WAL_FRAME_HEADER_SIZE));
    return true;
}

StoreResult<void> WalWriter::checkpoint(const File& db, std::span<const PageRef> just_committed) {
    if (!pending_.empty()) return {};
    if (index_.empty()) return needs_reset_ ? reset_log() : StoreResult<void>{};
    // The log must be durable before the main file changes (a crash half-way is repaired
    // from it). After a commit it already is, and a flush with nothing to write still
    // costs the device a cache flush.
    if (!log_synced_) {
        VUV_CHECK(durable_fsync(file_));
        log_synced_ = true;
    }
    // Pages in ascending order; a run of consecutive pages whose newest frames also follow
    // each other in the log (what a big transaction leaves) is read with one call and
    // written with one, instead of two calls a page.
    std::vector<std::pair<uint32_t, uint64_t>> order(index_.begin(), index_.end());
    std::sort(order.begin(), order.end());
    auto fence = VUV_TRY(MainFileCopyFence::begin(db, order.back().first));
    // The images of the commit that just ended are in memory: those pages are written from
    // there (in runs of consecutive pages of their own), not read back from the log.
    std::vector<const uint8_t*> in_memory(order.size(), nullptr);
    for (size_t i = 0, m = 0; i < order.size() && m < just_committed.size(); ++i) {
        while (m < just_committed.size() && just_committed[m].page_no < order[i].first) ++m;
        if (m < just_committed.size() && just_committed[m].page_no == order[i].first)
            in_memory[i] = just_committed[m].image;
    }
    constexpr size_t RUN = 64;
    std::vector<uint8_t> buf(std::min(order.size(), RUN) * WAL_FRAME_SIZE);
    std::vector<std::span<const uint8_t>> pieces;
    WritebackPacer pacer(db);
    const size_t half = order.size() / 2;
    size_t copied = 0;
    for (size_t i = 0; i < order.size();) {
        size_t j = i + 1;
        const bool from_memory = in_memory[i] != nullptr;
        while (j < order.size() && j - i < RUN && order[j].first == order[j - 1].first + 1 &&
               (from_memory ? in_memory[j] != nullptr
                            : in_memory[j] == nullptr && order[j].second == order[j - 1].second + 1))
            ++j;
        const size_t k = j - i;
        pieces.clear();
        if (from_memory) {
            for (size_t m = i; m < j; ++m) pieces.emplace_back(in_memory[m], PAGE_SIZE);
        } else {
            VUV_CHECK(file_.read_exact_at(std::span<uint8_t>(buf.data(), k * WAL_FRAME_SIZE),
                                          WAL_HEADER_SIZE + order[i].second * WAL_FRAME_SIZE));
            for (size_t m = 0; m < k; ++m) {
                const uint8_t* img = buf.data() + m * WAL_FRAME_SIZE + WAL_FRAME_HEADER_SIZE;
                // Never copy a damaged image over the database: the log stays as it is and
                // the checkpoint can be repeated once the fault is understood.
                const uint32_t stored = stored_page_checksum(img), actual = page_checksum(img);
                if (stored != actual) return vuv::fail(StoreError::crc_mismatch(order[i + m].first, stored, actual));
                pieces.emplace_back(img, PAGE_SIZE);
            }
        }
        const uint64_t at = uint64_t(order[i].first - 1) * PAGE_SIZE;
        VUV_CHECK(db.write_all_at(std::span<const std::span<const uint8_t>>(pieces), at));
        pacer.wrote(at, k * PAGE_SIZE);
        const size_t before = copied;
        copied += k;
        if (half > 0 && before < half && copied >= half) crash_point(CrashPoint::CheckpointHalfCopied);
        i = j;
    }
    crash_point(CrashPoint::CheckpointCopied);
    VUV_CHECK(durable_fsync(db));
    db.mark_changed();
    crash_point(CrashPoint::CheckpointSynced);
    // The database now holds every logged page: the index can go even if resetting the
    // log fails below, in which case the reset is retried before the next frame is
    // appended (frames with new salts behind the old header would be invisible).
    clear_hash(index_);
    max_page_ = 0;
    frame_count_ = 0;
    sequence_ += 1;
    salt2_ = wal_random_u32() + sequence_;
    needs_reset_ = true;
    VUV_CHECK(reset_log());
    VUV_ASSERT(index_.empty() && frame_count_ == 0 && end_offset_ == WAL_HEADER_SIZE && frame_maps_consistent(),
               "a checkpoint leaves an empty log whose next frame is its first");
    return fence.finish(db);
}

StoreResult<void> WalWriter::reset_log() {
    // The new generation goes over the old header; the old frames carry the old salts, so
    // no scan accepts them under the new header, and a reader that scanned under the old
    // one sees the generation change when it looks again after its scan.
    VUV_CHECK(write_header());
    crash_point(CrashPoint::CheckpointHeaderRewritten);
    // The old frames then stay where they are and the next ones overwrite them: a log that
    // keeps its length is flushed without a metadata change, where appending to a cut-off
    // one made every commit's flush carry the new length too. Even a log grown large by a
    // big transaction keeps its length here: cutting it back at the checkpoint made the
    // commits right after it pay for the freed blocks and for regrowing the file (see
    // release_space, which cuts it back when the store closes).
    needs_reset_ = false;
    return {};
}

void WalWriter::release_space() {
    // Past committed_end_ lie only frames no scan accepts (older salts, or a rolled-back
    // tail), so cutting them off changes nothing that recovery or a reader sees.
    const uint64_t keep = std::max(WAL_KEEP_BYTES, committed_end_);
    if (file_len_ > keep && file_.truncate(keep)) file_len_ = keep;
}

void WalWriter::shrink_to_header() {
    if (!index_.empty() || !pending_.empty() || needs_reset_ || committed_end_ != WAL_HEADER_SIZE) return;
    if (file_.truncate(WAL_HEADER_SIZE)) file_len_ = WAL_HEADER_SIZE;
}

void WalWriter::invalidate_from(uint64_t offset) {
    static constexpr uint8_t ZERO[WAL_FRAME_HEADER_SIZE] = {};
    log_synced_ = false;
    if (file_.write_all_at(ZERO, offset)) return;
    if (file_.truncate(offset)) file_len_ = std::min(file_len_, offset);
}

void WalWriter::pad_after(uint64_t end) {
    if (end <= file_len_) return;
    file_len_ = end;
    static const std::vector<uint8_t> ZEROS(64 << 10, 0);
    const uint64_t target = (end + WAL_GROW_BYTES - 1) / WAL_GROW_BYTES * WAL_GROW_BYTES;
    std::vector<std::span<const uint8_t>> pieces;
    for (uint64_t at = end; at < target; at += ZEROS.size())
        pieces.emplace_back(ZEROS.data(), std::min<uint64_t>(ZEROS.size(), target - at));
    if (file_.write_all_at(std::span<const std::span<const uint8_t>>(pieces), end)) file_len_ = target;
}

}  // namespace vuv::store
