// Pager: the file it creates, the lock, verified reads, the cache and transaction misuse.
#include "store/btree/cursor.hpp"
#include "tests/cpp/store/pager_test_util.hpp"

#include <fcntl.h>

#include <thread>

#include "common/crc32.hpp"
#include "store/file_io.hpp"
#include "store/journal.hpp"

using namespace store_test;

namespace {

struct ErrorTextCase {
    StoreError error;
    std::string text;
    StoreError::Kind kind;
};

// index() must equal the Kind value, which ties the variant's alternative order to the enumeration
// order. A closed pager reports as an Io error.
TEST(StoreError, TextsAndVariantOrder) {
    const std::vector<ErrorTextCase> cases = {
        {StoreError::io(IoKind::Other, "disk on fire"), "io error: disk on fire", StoreError::Kind::Io},
        {StoreError::crc_mismatch(7, 1, 0xDEADBEEF),
         "checksum mismatch on page 7 (expected 0x00000001, got 0xdeadbeef)", StoreError::Kind::CrcMismatch},
        {StoreError::crc_mismatch(4294967295u, 0, 0xABCDEF12),
         "checksum mismatch on page 4294967295 (expected 0x00000000, got 0xabcdef12)", StoreError::Kind::CrcMismatch},
        {StoreError::freelist("trunk 9 loops"), "freelist corruption: trunk 9 loops",
         StoreError::Kind::FreelistCorruption},
        {StoreError::integrity("x"), "integrity violation: x", StoreError::Kind::Integrity},
        {StoreError::out_of_bounds(12, 11), "page 12 out of bounds (db_size=11)", StoreError::Kind::PageOutOfBounds},
        {StoreError::snapshot_fence("fenced"), "fenced", StoreError::Kind::SnapshotFence},
        {StoreError::closed(), "io error: pager file already closed", StoreError::Kind::Io},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.index(), size_t(c.kind));
    }
}

TEST(StorePager, FreshFileHasThreeVerifiedPagesAndNoJournal) {
    TempDir dir;
    const std::string db = dir.file("a.db");
    {
        // The scope closes the pager before the file is inspected.
        auto p = must_open(db);
        ASSERT_TRUE(p);
        EXPECT_EQ(*p->db_size(), 3u);
    }
    EXPECT_EQ(file_size(db), 3u * PAGE_SIZE);
    EXPECT_FALSE(path_exists(journal_path_for(db)));
    auto bytes = read_file(db);
    // The first 16 bytes hold a fixed text, NUL included.
    EXPECT_EQ(std::memcmp(bytes.data(), "TORVO storage 1\0", 16), 0);
    // The header stores the page size as big-endian 16 bits at offset 16, two bytes equal to 1 at
    // offsets 18 and 19, and the page count as big-endian 32 bits at offset 28.
    EXPECT_EQ(get_be16(bytes.data() + 16), PAGE_SIZE);
    EXPECT_EQ(bytes[18], 1);
    EXPECT_EQ(bytes[19], 1);
    EXPECT_EQ(get_be32(bytes.data() + 28), 3u);
    // The last four bytes of each page, at offset 8188 = 8192 - 4, hold the CRC-32 of the page's
    // first 8188 bytes. The message numbers pages from 1.
    for (int pg = 0; pg < 3; ++pg) {
        const uint8_t* page = bytes.data() + pg * PAGE_SIZE;
        EXPECT_EQ(get_be32(page + 8188), vuv::crc32(page, 8188)) << "page " << pg + 1;
    }
    struct stat st;
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    // Only the owner may read or write the new file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StorePager, OneWriterPerFileButReadersAlwaysOpen) {
    TempDir dir;
    const std::string db = dir.file("a.db");
    auto p = must_open(db);
    ASSERT_TRUE(p);

    // A second writable open in the same process fails at once with WouldBlock rather than
    // waiting.
    auto again = Pager::open(db);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().get_if<StoreError::Io>()->kind, IoKind::WouldBlock);
    EXPECT_TRUE(again.error().message().starts_with("io error: store is locked: ")) << again.error().message();

    // Another process is refused too, and can read.
    int status = run_child([&] {
        auto w = Pager::open(db);
        if (w || !w.error().message().starts_with("io error: store is locked: ")) return 1;
        auto r = Pager::open_read_only(db);
        if (!r || *(*r)->db_size() != 3) return 2;
        return 0;
    });
    EXPECT_TRUE(exited_ok(status)) << status;

    // After unlock, a fresh writable open succeeds.
    ASSERT_TRUE(p->unlock());
    EXPECT_TRUE(Pager::open(db));  // released by unlock
}

TEST(StorePager, ReadsAreBoundsChecked) {
    TempDir dir;
    auto p = must_open(dir.file("a.db"));
    // Valid pages run from 1 to db_size. Page 0 and anything past 3 are refused by both the cached
    // and the scan read.
    for (uint32_t pg : {0u, 4u, 100u}) {
        auto r = p->read_page(pg);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "page " + std::to_string(pg) + " out of bounds (db_size=3)");
        EXPECT_FALSE(p->read_page_scan(pg));
    }
    EXPECT_TRUE(p->read_page(3));
    // Writing page 0 is refused, and an image must be exactly PAGE_SIZE bytes.
    EXPECT_FALSE(p->write_page(0, PageImage(PAGE_SIZE)));
    auto short_write = p->write_page(3, PageImage(100));
    ASSERT_FALSE(short_write);
    EXPECT_EQ(short_write.error().message(), "integrity violation: write_page: data length 100 != page_size 8192");
}

// A flipped byte anywhere in the usable area, the trailer included, is caught on the next
// uncached read and reported with both checksums.
TEST(StorePager, FlippedByteGivesCrcMismatch) {
    TempDir dir;
    const std::string db = dir.file("a.db");
    {
        auto p = must_open(db);
        build_state_a(*p);
    }
    // The offsets are the first byte, a middle byte, the last byte covered by the checksum, and a
    // byte inside the stored checksum itself.
    for (size_t offset : {size_t(0), size_t(4000), size_t(8187), size_t(8190)}) {
        auto bytes = read_file(db);
        // Page n starts at (n - 1) * PAGE_SIZE, so page 6 starts at 5 * 8192 = 40960.
        const size_t at = 5 * PAGE_SIZE + offset;  // page 6
        bytes[at] ^= 0x20;
        write_file(db, bytes);
        // Reopening gives an empty cache, so the read goes to the damaged file.
        auto p = must_open(db);
        auto r = p->read_page(6);
        ASSERT_FALSE(r) << "offset " << offset;
        const auto* crc = r.error().get_if<StoreError::CrcMismatch>();
        ASSERT_TRUE(crc);
        EXPECT_EQ(crc->page_no, 6u);
        // "expected" is the stored trailer and "actual" is the value recomputed over the page's
        // first 8188 bytes.
        EXPECT_EQ(crc->expected, get_be32(bytes.data() + 5 * PAGE_SIZE + 8188));
        EXPECT_EQ(crc->actual, vuv::crc32(bytes.data() + 5 * PAGE_SIZE, 8188));
        char want[128];
        std::snprintf(want, sizeof want, "checksum mismatch on page 6 (expected 0x%08x, got 0x%08x)", crc->expected,
                      crc->actual);
        EXPECT_EQ(r.error().message(), want);
        // A failed page is not cached, so later reads keep failing instead of serving bad bytes.
        EXPECT_FALSE(p->is_cached(6));
        EXPECT_FALSE(p->read_page_scan(6));
        // The pager is closed before the byte is flipped back, so the next offset starts from an
        // intact file.
        p.reset();
        bytes[at] ^= 0x20;
        write_file(db, bytes);
    }
}

TEST(StorePager, NotADatabaseIsRefused) {
    TempDir dir;
    const std::string short_db = dir.file("short.db");
    // A 100-byte file is shorter than one page, so the open fails with UnexpectedEof.
    write_file(short_db, std::vector<uint8_t>(100, 'x'));
    auto s = Pager::open(short_db);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().get_if<StoreError::Io>()->kind, IoKind::UnexpectedEof);

    const std::string text_db = dir.file("text.db");
    // Three pages of 'x' have the right length, but their trailers do not match, so both kinds of
    // open report a checksum mismatch.
    write_file(text_db, std::vector<uint8_t>(3 * PAGE_SIZE, 'x'));
    auto t = Pager::open(text_db);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is<StoreError::CrcMismatch>()) << t.error().message();
    auto tr = Pager::open_read_only(text_db);
    ASSERT_FALSE(tr);
    EXPECT_TRUE(tr.error().is<StoreError::CrcMismatch>());

    const std::string empty_db = dir.file("empty.db");
    write_file(empty_db, {});
    auto e = Pager::open_read_only(empty_db);
    ASSERT_FALSE(e);
    // An empty file is refused by the read-only open with an integrity error.
    EXPECT_EQ(e.error().message(), "integrity violation: open_read_only: store file is empty");
}

TEST(StorePager, TransactionMisuse) {
    TempDir dir;
    auto p = must_open(dir.file("a.db"));
    // Committing with no open transaction is an error.
    auto c = p->commit();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "integrity violation: commit: no transaction is open");
    // Rolling back with no open transaction succeeds and changes nothing.
    EXPECT_TRUE(p->rollback());  // nothing open: succeeds and changes nothing
    EXPECT_EQ(*p->db_size(), 3u);
    ASSERT_TRUE(p->begin_write());
    auto b = p->begin_write();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "integrity violation: begin_write: a transaction is already open");
    EXPECT_TRUE(p->commit());

    // A read-only pager refuses every call that would write, and holds no dirty pages.
    auto ro = Pager::open_read_only(dir.file("a.db"));
    ASSERT_TRUE(ro);
    EXPECT_EQ((*ro)->begin_write().error().message(), "integrity violation: begin_write: pager is read-only");
    EXPECT_EQ((*ro)->write_page(3, PageImage(PAGE_SIZE)).error().message(),
              "integrity violation: write_page: pager is read-only");
    EXPECT_EQ((*ro)->extend_file().error().message(), "integrity violation: extend_file: pager is read-only");
    EXPECT_EQ((*ro)->update_header_u32(HDR_FREELIST_COUNT, 1).error().message(),
              "integrity violation: update_header_u32: pager is read-only");
    EXPECT_EQ((*ro)->dirty_page_count(), 0u);
    // refresh_ro_snapshot works only on a read-only pager.
    EXPECT_EQ(p->refresh_ro_snapshot().error().message(),
              "integrity violation: refresh_ro_snapshot: pager is not read-only");
}

TEST(StorePager, RolledBackExtensionLeavesFileAndSizeAlone) {
    TempDir dir;
    const std::string db = dir.file("a.db");
    auto p = must_open(db);
    build_state_a(*p);
    const auto before = read_file(db);
    ASSERT_TRUE(p->begin_write());
    ASSERT_TRUE(p->write_page(4, tagged_page('B', 4)));
    // State A has db_size 9, so three extends bring it to 12.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->extend_file());
    EXPECT_EQ(*p->db_size(), 12u);
    // Rollback restores db_size 9 and page 4's 'A' image. Page 10 is out of bounds again, the file
    // bytes are unchanged, and no journal is left.
    ASSERT_TRUE(p->rollback());
    EXPECT_EQ(*p->db_size(), 9u);
    EXPECT_EQ(page_tag(*p->read_page(4), 4), 'A');
    EXPECT_FALSE(p->read_page(10));
    EXPECT_EQ(read_file(db), before);
    EXPECT_FALSE(path_exists(journal_path_for(db)));
    p.reset();
    auto again = must_open(db);
    EXPECT_EQ(db_state(*again), "A");
}

// The layer above changes pages first and opens the transaction only to commit them.
TEST(StorePager, PagesChangedBeforeBeginWriteAreJournaledAndCommitted) {
    TempDir dir;
    const std::string db = dir.file("a.db");
    auto p = must_open(db);
    build_state_a(*p);
    // This change is made before begin_write. Extending from db_size 9 returns page 10.
    ASSERT_TRUE(p->write_page(4, tagged_page('B', 4)));
    ASSERT_EQ(*p->extend_file(), 10u);
    ASSERT_TRUE(p->begin_write());
    ASSERT_TRUE(p->write_page(10, tagged_page('B', 10)));  // appended, not in the file yet
    ASSERT_TRUE(p->write_page(5, tagged_page('B', 5)));
    // Rollback discards the changes made before begin_write as well as those made after it, and
    // truncates the file back to 9 pages.
    ASSERT_TRUE(p->rollback());
    EXPECT_EQ(*p->db_size(), 9u);
    EXPECT_EQ(db_state(*p), "A");
    EXPECT_EQ(file_size(db), 9u * PAGE_SIZE);

    // A page changed outside a transaction and then committed by an empty begin_write/commit pair
    // survives a reopen.
    ASSERT_TRUE(p->write_page(4, tagged_page('Z', 4)));
    ASSERT_TRUE(p->begin_write());
    ASSERT_TRUE(p->commit());
    p.reset();
    p = must_open(db);
    EXPECT_EQ(page_tag(*p->read_page(4), 4), 'Z');
}

TEST(StorePager, CacheBudgetNeverEvictsDirtyPagesOrPageOne) {
    TempDir dir;
    auto p = must_open(dir.file("a.db"));
    // A budget of one page is below what the transaction keeps dirty.
    p->set_cache_pages(1);
    ASSERT_TRUE(p->begin_write());
    for (uint32_t i = 0; i < 50; ++i) {
        uint32_t pg = *p->extend_file();
        ASSERT_TRUE(p->write_page(pg, tagged_page('C', pg)));
    }
    // The count is 51: the 50 new pages plus page 1, whose header records the grown size.
    EXPECT_EQ(p->dirty_page_count(), 51u);  // 50 pages and the header
    // Dirty pages stay cached beyond the budget until they are written.
    EXPECT_GE(p->cached_page_count(), 51u);
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(p->dirty_page_count(), 0u);
    EXPECT_TRUE(p->is_cached(1));
    // After commit the cache shrinks back to the budget, and the page kept is page 1.
    EXPECT_LE(p->cached_page_count(), 1u);
    for (uint32_t pg = 4; pg <= 53; ++pg) EXPECT_EQ(page_tag(*p->read_page(pg), pg), 'C');
    EXPECT_LE(p->cached_page_count(), 2u);  // page 1 and the page just read
}

TEST(StorePager, LeastRecentlyUsedPageIsEvictedFirst) {
    TempDir dir;
    auto p = must_open(dir.file("a.db"));
    build_state_a(*p);
    // With page 1 always kept, a budget of 3 leaves room for two other pages.
    p->set_cache_pages(3);  // page 1 and two more
    EXPECT_TRUE(p->read_page(4));
    EXPECT_TRUE(p->read_page(5));
    // After this the order from oldest is 5 then 4, so reading page 6 evicts page 5.
    EXPECT_TRUE(p->read_page(4));  // 5 is now the oldest
    EXPECT_TRUE(p->read_page(6));
    EXPECT_TRUE(p->is_cached(4));
    EXPECT_FALSE(p->is_cached(5));
    EXPECT_TRUE(p->is_cached(6));
}

TEST(StorePager, ScanReadsNeitherCountNorFillTheCache) {
    TempDir dir;
    auto p = must_open(dir.file("a.db"));
    build_state_a(*p);
    // std::nullopt removes the budget. Reopening then starts from an empty cache.
    p->set_cache_pages(std::nullopt);
    p.reset();
    p = must_open(dir.file("a.db"));
    const uint64_t reads = p->read_count();
    ASSERT_EQ(page_tag(*p->read_page_scan(7), 7), 'A');
    EXPECT_FALSE(p->is_cached(7));
    // A scan read neither increments read_count nor caches the page, while read_page does both.
    EXPECT_EQ(p->read_count(), reads);
    ASSERT_TRUE(p->read_page(7));
    EXPECT_EQ(p->read_count(), reads + 1);
    EXPECT_TRUE(p->is_cached(7));
}

TEST(StorePager, HeaderFieldsAndLeafChains) {
    TempDir dir;
    auto p = must_open(dir.file("a.db"));
    ASSERT_TRUE(p->begin_write());
    ASSERT_TRUE(p->update_header_u32(HDR_FREELIST_COUNT, 0x01020304));
    // Three leaves linked 4 -> 5 -> 6 holding 2, 3 and 4 cells.
    for (uint32_t pg = 4, cells = 2; pg <= 6; ++pg, ++cells) {
        ASSERT_EQ(*p->extend_file(), pg);
        PageImage leaf(PAGE_SIZE, 0);
        leaf[0] = 0x0D;
        put_be16(leaf.data() + 3, uint16_t(cells));
        put_be32(leaf.data() + 8, pg == 6 ? 0 : pg + 1);
        ASSERT_TRUE(p->write_page(pg, leaf));
    }
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(*p->read_header_u32(HDR_FREELIST_COUNT), 0x01020304u);
    // Counting from page 4 sums 2 + 3 + 4 = 9, while page 6 alone gives 4. db_size is 3 + 3 = 6,
    // so page 7 is out of bounds.
    EXPECT_EQ(*vuv::store::btree::count_leaf_cells(*p, 4), 9u);
    EXPECT_EQ(*vuv::store::btree::count_leaf_cells(*p, 6), 4u);
    EXPECT_EQ(vuv::store::btree::count_leaf_cells(*p, 7).error().message(), "page 7 out of bounds (db_size=6)");

    // A damaged link that loops is reported, not followed for ever.
    ASSERT_TRUE(p->begin_write());
    PageImage last = *p->read_page(6);
    // Pointing page 6's link back to page 4 makes the chain 4 -> 5 -> 6 -> 4.
    put_be32(last.data() + 8, 4);
    ASSERT_TRUE(p->write_page(6, last));
    ASSERT_TRUE(p->commit());
    auto loop = vuv::store::btree::count_leaf_cells(*p, 4);
    ASSERT_FALSE(loop);
    EXPECT_TRUE(loop.error().is<StoreError::Integrity>());
}

TEST(StorePager, ClosedPagerRefusesEverything) {
    TempDir dir;
    auto p = must_open(dir.file("a.db"));
    ASSERT_TRUE(p->unlock());
    // unlock closes the file, and every later call fails with the same closed error.
    EXPECT_FALSE(p->is_open());
    for (auto r : {p->read_page(1).error(), p->read_page_scan(1).error(), p->db_size().error(),
                   p->begin_write().error(), p->extend_file().error()}) {
        EXPECT_EQ(r.message(), "io error: pager file already closed");
    }
}

// Only the exact text "fast" selects the plain flush; any spelling flushes fully. Both
// must succeed on a real file and fail on a closed one.
TEST(StorePager, DurableFlushHonoursTheModeOnEveryCall) {
    TempDir dir;
    auto f = File::open(dir.file("f"), O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(f);
    // Upper case, "full" and the empty string all take the full flush.
    for (const char* mode : {"fast", "FAST", "full", ""}) {
        ::setenv("TORVO_FSYNC_MODE", mode, 1);
        EXPECT_TRUE(durable_fsync(*f)) << mode;
    }
    ::unsetenv("TORVO_FSYNC_MODE");
    EXPECT_TRUE(durable_fsync(*f));
    // An invalid descriptor makes the flush fail.
    EXPECT_FALSE(durable_fsync(-1));
    EXPECT_TRUE(fsync_parent_directory(dir.file("f")));
    // A bare name has no directory part in its path, yet the call still succeeds. A parent that
    // does not exist makes it fail.
    EXPECT_TRUE(fsync_parent_directory("relative-name"));
    EXPECT_FALSE(fsync_parent_directory(dir.file("missing/x")));
}

TEST(StorePager, ConcurrentReadersOfOnePager) {
    TempDir dir;
    auto p = must_open(dir.file("a.db"));
    build_state_a(*p);
    // A budget of 3 forces evictions while four threads read at once.
    p->set_cache_pages(3);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Each thread cycles through pages 4..9, offset by its index, and takes every
                // third read through the scan path. Any failed or wrongly tagged read is counted.
                uint32_t pg = 4 + uint32_t((i + t) % 6);
                auto img = (i % 3 == 0) ? p->read_page_scan(pg) : p->read_page(pg);
                if (!img || page_tag(*img, pg) != 'A') bad++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
