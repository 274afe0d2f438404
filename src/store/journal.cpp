/*
 * Implements the rollback journal kept beside the database file. A transaction collects the first
 * before-image of each page it touches. flush_pending writes those images with a checksum trailer,
 * write_count then makes the journal hot by writing the record count last, and make_cold zeroes
 * the count to end the commit. The same file is reused from one transaction to the next, with
 * records overwritten from offset 16. Readers only test hotness with journal_is_hot.
 * recover_journal_on_open checks a hot journal's length, page numbers and checksum before copying
 * any image back into the database, and then deletes the journal.
 */
#include "store/journal.hpp"

#include <fcntl.h>

#include <cstring>

#include "store/crash_point.hpp"
#include "store/hash_reset.hpp"

namespace vuv::store {

std::string journal_path_for(const std::string& db_path) { return db_path + ".journal"; }

namespace {

// All sums wrap modulo 2^32. The page number is mixed in before the image, so the same bytes under
// another page number give another sum. The image is read as big-endian word pairs: 1024 pairs for
// an 8192-byte page.
void checksum_record(JournalChecksum& c, uint32_t page_no, const uint8_t* image) {
    c.s0 = c.s0 + c.s1 + page_no;
    c.s1 = c.s1 + c.s0;
    for (size_t i = 0; i < PAGE_SIZE; i += 8) {
        c.s0 = c.s0 + c.s1 + get_be32(image + i);
        c.s1 = c.s1 + get_be32(image + i + 4) + c.s0;
    }
}

}  // namespace

JournalChecksum journal_checksum(uint32_t seed, std::span<const JournalRecord> records) {
    JournalChecksum c{seed, seed};
    for (const auto& r : records) checksum_record(c, r.page_no, r.image.data());
    return c;
}

StoreResult<std::unique_ptr<Journal>> Journal::create(const std::string& db_path) {
    std::string path = journal_path_for(db_path);
    // O_TRUNC drops whatever an earlier journal held. The stricter 0600 mode is best effort, and a
    // failure to set it is ignored.
    auto file = VUV_TRY(File::open(path, O_RDWR | O_CREAT | O_TRUNC, 0666));
    (void)file.set_mode(0600);
    // The header is the 10 magic bytes, without the string's terminator, followed by zeros. The
    // count at offset 12 is therefore 0, and the new journal starts cold.
    uint8_t header[JOURNAL_HEADER_SIZE] = {};
    std::memcpy(header, JOURNAL_MAGIC, 10);
    VUV_CHECK(file.write_all_at(header, 0));
    // Flushing the directory makes the new file's name durable, so after a crash the journal that
    // later records go into can still be found.
    VUV_CHECK(fsync_parent_directory(path));
    return std::unique_ptr<Journal>(new Journal(std::move(path), std::move(file)));
}

void Journal::start_transaction() {
    records_.clear();
    // clear_hash gives back a bucket array grown by a large transaction rather than zeroing it at
    // every start.
    clear_hash(captured_);
}

void Journal::record_before_image(uint32_t page_no, std::span<const uint8_t> image) {
    // A page already captured is skipped. Only its first image shows the state from before the
    // transaction; later calls would see it already changed.
    if (!captured_.insert(page_no).second) return;
    records_.push_back(JournalRecord{page_no, PageImage(image.begin(), image.end())});
}

StoreResult<void> Journal::flush_pending() {
    if (records_.empty()) return {};
    // One buffer holds every record plus the 8-byte trailer: 3 records make 3·8196 + 8 = 24596
    // bytes, written at offset 16. The count is not written here, so the journal stays cold
    // whatever this write leaves on disk.
    std::vector<uint8_t> buf(records_.size() * JOURNAL_RECORD_SIZE + 8);
    uint8_t* p = buf.data();
    for (const auto& r : records_) {
        put_be32(p, r.page_no);
        std::memcpy(p + 4, r.image.data(), PAGE_SIZE);
        p += JOURNAL_RECORD_SIZE;
    }
    // The seed is the record count, the same seed recovery uses, so the checksum also depends on
    // n.
    JournalChecksum c = journal_checksum(static_cast<uint32_t>(records_.size()), records_);
    put_be32(p, c.s0);
    put_be32(p + 4, c.s1);
    return file_.write_all_at(buf, JOURNAL_HEADER_SIZE);
}

StoreResult<void> Journal::sync() { return durable_fsync(file_); }

StoreResult<void> Journal::write_count() {
    uint8_t b[4];
    put_be32(b, static_cast<uint32_t>(records_.size()));
    // cold_ is cleared before the write is tried, so even a failed write leaves is_cold false,
    // because the file may then be hot.
    cold_ = false;
    return file_.write_all_at(b, JOURNAL_COUNT_OFFSET);
}

StoreResult<void> Journal::make_cold() {
    const uint8_t zero[4] = {};
    // The count is zeroed before any truncation, and the one sync covers both. cold_ becomes true
    // only after that sync has succeeded.
    VUV_CHECK(file_.write_all_at(zero, JOURNAL_COUNT_OFFSET));
    crash_point(CrashPoint::JournalCleared);
    // Cutting the file back to its 16-byte header keeps the zeroed count. A file at or below
    // JOURNAL_KEEP_BYTES keeps its old bytes for reuse.
    if (VUV_TRY(file_.length()) > JOURNAL_KEEP_BYTES) VUV_CHECK(file_.truncate(JOURNAL_HEADER_SIZE));
    VUV_CHECK(sync());
    cold_ = true;
    return {};
}

StoreResult<void> Journal::remove() { return remove_file(path_); }

bool journal_is_hot(const std::string& journal_path) {
    auto jf = File::open(journal_path, O_RDONLY);
    if (!jf) {
        const auto* io = jf.error().get_if<StoreError::Io>();
        // Only a missing file counts as not hot. Any other open error answers true, since the
        // journal might be hot.
        return !(io && io->kind == IoKind::NotFound);
    }
    uint8_t header[JOURNAL_HEADER_SIZE] = {};
    auto n = jf->read_at(header, 0);
    if (!n) return true;
    // A short header or an unknown magic is treated as not hot, matching recovery, which deletes
    // such a file.
    if (*n < JOURNAL_HEADER_SIZE) return false;
    if (std::memcmp(header, JOURNAL_MAGIC, 10) != 0 && std::memcmp(header, JOURNAL_MAGIC_V1, 10) != 0) return false;
    return get_be32(header + JOURNAL_COUNT_OFFSET) != 0;
}

StoreResult<void> recover_journal_on_open(const std::string& db_path, const std::string& journal_path) {
    if (!path_exists(journal_path)) return {};
    // A journal that exists but cannot be read may be hot; opening the database without
    // it could hand out a half-committed state, so the open fails instead.
    auto jf = VUV_TRY(File::open(journal_path, O_RDONLY));
    const uint64_t jlen = VUV_TRY(jf.length());
    uint8_t header[JOURNAL_HEADER_SIZE] = {};
    auto hn = jf.read_at(header, 0);
    if (!hn) return vuv::fail(hn.error());
    const bool v2 = *hn >= 10 && std::memcmp(header, JOURNAL_MAGIC, 10) == 0;
    const bool v1 = *hn >= 10 && std::memcmp(header, JOURNAL_MAGIC_V1, 10) == 0;
    // A header shorter than 16 bytes or carrying neither magic is deleted without being read
    // further, and the open goes on.
    if (*hn < JOURNAL_HEADER_SIZE || (!v2 && !v1)) {
        (void)remove_file(journal_path);
        return {};
    }
    const uint32_t n = get_be32(header + JOURNAL_COUNT_OFFSET);
    if (n == 0) {
        // The transaction never reached its commit point: the database was not touched.
        (void)remove_file(journal_path);
        return {};
    }

    auto db = VUV_TRY(File::open(db_path, O_RDWR));
    const uint64_t db_len = VUV_TRY(db.length());
    // Only whole pages count: a trailing partial page is left out, so a record naming it is
    // rejected below.
    const uint64_t db_pages = db_len / PAGE_SIZE;

    // For example, a version-2 journal with n = 2 needs 16 + 2·8196 + 8 = 16416 bytes. A version-1
    // journal needs no 8-byte trailer.
    const uint64_t needed = JOURNAL_HEADER_SIZE + uint64_t(n) * JOURNAL_RECORD_SIZE + (v2 ? 8 : 0);
    if (jlen < needed) {
        return vuv::fail(StoreError::integrity("journal truncated: have " + std::to_string(jlen) + " bytes, need " +
                                               std::to_string(needed) + " for " + std::to_string(n) + " pages"));
    }
    // Only the bytes the count covers are read, so a damaged count cannot make recovery
    // allocate more than the journal file really holds.
    std::vector<uint8_t> data(needed);
    VUV_CHECK(jf.read_exact_at(data, 0));
    (void)jf.close();  // read only: a close error loses nothing
    const uint8_t* recs = data.data() + JOURNAL_HEADER_SIZE;
    // Every page number is checked before anything is written, so a bad record stops recovery with
    // the database untouched.
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t page = get_be32(recs + size_t(i) * JOURNAL_RECORD_SIZE);
        if (page == 0 || page > db_pages) {
            return vuv::fail(StoreError::integrity("journal page " + std::to_string(page) +
                                                   " out of bounds (db_pages=" + std::to_string(db_pages) + ")"));
        }
    }
    if (v2) {
        // Recomputes journal_checksum with seed n directly over the raw bytes, without copying the
        // records into JournalRecord values.
        JournalChecksum c{n, n};
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* r = recs + size_t(i) * JOURNAL_RECORD_SIZE;
            checksum_record(c, get_be32(r), r + 4);
        }
        const uint8_t* t = recs + size_t(n) * JOURNAL_RECORD_SIZE;
        if (c.s0 != get_be32(t) || c.s1 != get_be32(t + 4)) {
            return vuv::fail(StoreError::integrity("journal integrity trailer mismatch"));
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* r = recs + size_t(i) * JOURNAL_RECORD_SIZE;
        uint32_t page = get_be32(r);
        // Page numbers start at 1, so page p is at byte (p − 1)·PAGE_SIZE, and page 1 is at offset
        // 0.
        VUV_CHECK(db.write_all_at(std::span<const uint8_t>(r + 4, PAGE_SIZE), uint64_t(page - 1) * PAGE_SIZE));
        if (i == n / 2) crash_point(CrashPoint::RecoveryHalfWritten);
    }
    // The images must be durable before the journal is deleted. Deleting it first could leave a
    // crash with neither the images in the database nor a journal to replay them.
    VUV_CHECK(durable_fsync(db));
    // A journal that is already gone counts as removed. The directory flush that follows makes the
    // deletion durable.
    if (auto rm = remove_file(journal_path); !rm && rm.error().get_if<StoreError::Io>()->kind != IoKind::NotFound) {
        return vuv::fail(rm.error());
    }
    return fsync_parent_directory(journal_path);
}

}  // namespace vuv::store
