// The rollback journal, "<db>.journal". Layout (big-endian):
//   0  "TORVO-JRN2"   10  two zero bytes   12  record count n (0 until the commit point)
//   16 n records of (page number u32 ‖ 8192-byte before-image)
//   16 + 8196·n  checksum s0 ‖ s1
// The older "TORVO-JRNL" variant has no checksum; recovery still accepts it.
// The journal is hot exactly when its count is non-zero: the count is written, and
// flushed, only after the records and checksum are durable.
//
// The file outlives a transaction: a commit ends by writing a zero count over the header
// and flushing it (the journal is cold again: a crash from then on keeps the commit), and
// the next transaction writes its records over the old ones. Deleting it instead would
// cost a directory flush at every commit, and creating it another one at every begin.
// Bytes past the current records' checksum are left from larger transactions; nothing
// reads them. Rollback and closing the pager delete the file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/file_io.hpp"
#include "store/page_bytes.hpp"
#include "store/store_error.hpp"

namespace vuv::store {

inline constexpr char JOURNAL_MAGIC[] = "TORVO-JRN2";
inline constexpr char JOURNAL_MAGIC_V1[] = "TORVO-JRNL";
inline constexpr size_t JOURNAL_HEADER_SIZE = 16;
inline constexpr size_t JOURNAL_RECORD_SIZE = 4 + PAGE_SIZE;
inline constexpr size_t JOURNAL_COUNT_OFFSET = 12;

struct JournalRecord {
    uint32_t page_no = 0;
    PageImage image;
};

struct JournalChecksum {
    uint32_t s0 = 0;
    uint32_t s1 = 0;
    bool operator==(const JournalChecksum&) const = default;
};

std::string journal_path_for(const std::string& db_path);

// Two wrapping accumulators seeded with `seed` (the record count): per record
// s0 += s1 + page; s1 += s0; then per 8-byte chunk (w0, w1) of its image
// s0 += s1 + w0; s1 += w1 + s0.
JournalChecksum journal_checksum(uint32_t seed, std::span<const JournalRecord> records);

class Journal {
public:
    // Creates (truncating) the journal file with a cold header and flushes its directory.
    static StoreResult<std::unique_ptr<Journal>> create(const std::string& db_path);

    // Forgets the records of the last transaction, for the next one (the file is cold).
    void start_transaction();
    // Keeps only the first image of each page.
    void record_before_image(uint32_t page_no, std::span<const uint8_t> image);
    bool has_image(uint32_t page_no) const { return captured_.contains(page_no); }
    const std::vector<JournalRecord>& records() const { return records_; }

    // Writes every record and the checksum in one write at offset 16 (nothing when there
    // are no records). The records stay in memory for rollback.
    StoreResult<void> flush_pending();
    // Durable flush of the journal file.
    StoreResult<void> sync();
    // Writes the record count at offset 12: after the following sync the journal is hot.
    StoreResult<void> write_count();
    // The end of a commit: writes a zero count and flushes it, after which a crash keeps
    // the transaction. A file grown past JOURNAL_KEEP_BYTES by a large transaction is cut
    // back to its header at the same time.
    StoreResult<void> make_cold();
    // False from write_count until make_cold has returned: the file may be hot.
    bool is_cold() const { return cold_; }

    const std::string& path() const { return path_; }
    // The error of close(2), for a caller that has not flushed what it wrote.
    StoreResult<void> close() { return file_.close(); }
    // Deletes the journal file (the handle stays open until close, which unlinking allows).
    StoreResult<void> remove();

private:
    Journal(std::string path, File file) : path_(std::move(path)), file_(std::move(file)) {}

    std::string path_;
    File file_;
    std::vector<JournalRecord> records_;
    std::unordered_set<uint32_t> captured_;
    bool cold_ = true;
};

// A cold journal larger than this is truncated to its header when a commit ends.
inline constexpr uint64_t JOURNAL_KEEP_BYTES = uint64_t{4} << 20;

// For readers, who never recover: true when the journal exists and is hot (a non-zero
// count behind a known magic) or cannot be read, so might be.
bool journal_is_hot(const std::string& journal_path);

// Writes back the images of a hot journal (after a crash inside a commit) and deletes it;
// a cold or unrecognisable journal is deleted. A hot journal that is truncated, names a
// page outside the database or fails its checksum stops the open and stays in place.
StoreResult<void> recover_journal_on_open(const std::string& db_path, const std::string& journal_path);

}  // namespace vuv::store
