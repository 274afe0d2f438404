// Reading a walk's pages in runs on a writer: a run never hides the writer's own changes
// (cached, logged, committed or checkpointed since it was read), page errors name the page
// asked for, and a forward walk reads few runs.
#include "store/page_run.hpp"
#include "store/store.hpp"
#include "tests/cpp/store/pager_test_util.hpp"

#include <thread>

using namespace store_test;

namespace {

char run_tag(PageRunReader& rr, uint32_t pg) {
    auto img = rr.page(pg);
    if (!img) return '?';
    return page_tag(PageImage(img->begin(), img->end()), pg);
}

class RunOnWriter : public ::testing::TestWithParam<bool> {};

TEST_P(RunOnWriter, SeesTheWritersOwnChanges) {
    const bool wal = GetParam();
    TempDir dir;
    auto p = must_open(dir.file("w.db"));
    if (wal) ASSERT_TRUE(p->enable_wal_mode());
    build_state_a(*p);
    if (wal) ASSERT_TRUE(p->checkpoint());
    p->set_cache_pages(1);  // committed pages leave the cache: later reads go to the files
    PageRunReader rr(*p);
    EXPECT_EQ(run_tag(rr, 4), 'A');  // reads a run from page 4 on

    // Changed in the cache, then rolled back.
    ASSERT_TRUE(p->begin_write());
    ASSERT_TRUE(p->write_page(5, tagged_page('C', 5)));
    EXPECT_EQ(run_tag(rr, 5), 'C');
    ASSERT_TRUE(p->rollback());
    EXPECT_EQ(run_tag(rr, 5), 'A');

    // Committed (to the main file or the log), then checkpointed.
    ASSERT_TRUE(write_state_b(*p));
    EXPECT_EQ(run_tag(rr, 6), 'B');
    if (wal) ASSERT_TRUE(p->checkpoint());
    EXPECT_EQ(run_tag(rr, 7), 'B');
    std::string all;
    for (uint32_t pg = 4; pg <= 11; ++pg) all += run_tag(rr, pg);
    EXPECT_EQ(all, "BBBBBBBB");
}

INSTANTIATE_TEST_SUITE_P(BothModes, RunOnWriter, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wal" : "journal"; });

// Bounds, checksum and short-file errors are those of a single read of the page asked
// for; a damaged page that a run holds but nobody asks for is no error.
TEST(PageRun, ErrorsNameThePageAskedFor) {
    TempDir dir;
    const std::string db = dir.file("d.db");
    {
        auto p = must_open(db);
        build_state_a(*p);
    }
    auto bytes = read_file(db);
    bytes[size_t(6 - 1) * PAGE_SIZE + 100] ^= 0xff;
    // The header claims three pages the file does not have.
    put_be32(bytes.data() + HDR_DB_SIZE, 12);
    stamp_page_trailer(bytes.data());
    write_file(db, bytes);
    auto ro = Pager::open_read_only(db);
    ASSERT_TRUE(ro);
    Pager& r = **ro;
    PageRunReader rr(r);
    EXPECT_EQ(run_tag(rr, 4), 'A');
    EXPECT_EQ(run_tag(rr, 5), 'A');
    for (uint32_t pg : {0u, 6u, 10u, 12u, 13u}) {
        auto got = rr.page(pg);
        auto single = r.read_page_scan(pg);
        ASSERT_FALSE(got) << pg;
        ASSERT_FALSE(single) << pg;
        EXPECT_EQ(got.error().message(), single.error().message()) << pg;
    }
    EXPECT_EQ(run_tag(rr, 7), 'A');
}

// Pages read in order come a few runs at a time, however many pages there are.
TEST(PageRun, ForwardWalkReadsFewRuns) {
    TempDir dir;
    auto p = must_open(dir.file("f.db"));
    ASSERT_TRUE(p->begin_write());
    for (uint32_t pg = 4; pg <= 300; ++pg) {
        auto n = p->extend_file();
        ASSERT_TRUE(n);
        ASSERT_TRUE(p->write_page(*n, tagged_page('F', *n)));
    }
    ASSERT_TRUE(p->commit());
    p->set_cache_pages(1);
    PageRunReader rr(*p);
    for (uint32_t pg = 4; pg <= 300; ++pg) ASSERT_EQ(run_tag(rr, pg), 'F') << pg;
    EXPECT_LE(rr.runs_read(), 300u / PageRunReader::MAX_RUN_PAGES + 6);
    // Out of order, every page still comes right.
    for (int pg = 300; pg >= 4; pg -= 37) EXPECT_EQ(run_tag(rr, uint32_t(pg)), 'F') << pg;
}

// Two threads scanning one read-only store at once (as two index builds do) each see
// every cell: a walk's runs are its own.
TEST(PageRun, ConcurrentScansOfOneReader) {
    TempDir dir;
    const std::string db = dir.file("c.db");
    uint32_t root = 0;
    {
        auto s = Store::open(db);
        ASSERT_TRUE(s);
        root = *(*s)->create_tree();
        ASSERT_TRUE((*s)->begin_write());
        for (int64_t k = 0; k < 4000; ++k) ASSERT_TRUE((*s)->tree(root).insert(k, Bytes(100 + k % 50, uint8_t(k))));
        ASSERT_TRUE((*s)->commit());
    }
    auto ro = Store::open_read_only(db);
    ASSERT_TRUE(ro);
    Store& r = **ro;
    auto scan = [&](int64_t lo, uint64_t& sum, std::string& error) {
        for (int pass = 0; pass < 5; ++pass) {
            auto got = r.tree(root).range_scan_with(lo, INT64_MAX, [&](int64_t k, std::span<const uint8_t> v) {
                sum += uint64_t(k) + v.size() + v[0];
                return StoreResult<btree::Visit>(btree::Visit::Continue);
            });
            if (!got) error = got.error().message();
        }
    };
    uint64_t sum_a = 0, sum_b = 0;
    std::string err_a, err_b;
    std::thread other([&] { scan(0, sum_a, err_a); });
    scan(1000, sum_b, err_b);
    other.join();
    EXPECT_EQ(err_a, "");
    EXPECT_EQ(err_b, "");
    auto expected = [](int64_t lo) {
        uint64_t sum = 0;
        for (int64_t k = lo; k < 4000; ++k) sum += uint64_t(k) + uint64_t(100 + k % 50) + uint8_t(k);
        return 5 * sum;
    };
    EXPECT_EQ(sum_a, expected(0));
    EXPECT_EQ(sum_b, expected(1000));
    EXPECT_EQ(*r.tree(root).count_cells(), 4000u);
}

}  // namespace
