// Transactions larger than the cache budget write pages out before their commit: new
// pages into the main file past the durable size, and (write-ahead mode) existing pages
// into the log without a commit mark. The transaction stays atomic: its own reads see
// every change, rollback and a crash leave nothing behind (the file length included),
// and a commit keeps everything.
#include "store/wal.hpp"
#include "tests/cpp/store/pager_test_util.hpp"

using namespace store_test;

namespace {

constexpr uint32_t BASE_PAGES = 600;  // pages 4.. of the committed state, tagged 'A'
constexpr uint32_t NEW_PAGES = 1500;  // appended by the transaction under test, tagged 'N'
constexpr uint32_t BASE_SIZE = 3 + BASE_PAGES;
constexpr size_t BUDGET = 128;

// A pager with a cache budget; without one (the default) nothing spills.
std::unique_ptr<Pager> open_budgeted(const std::string& db) {
    auto p = must_open(db);
    p->set_cache_pages(BUDGET);
    return p;
}

std::string build_base(const TempDir& dir, bool wal) {
    const std::string db = dir.file("s.db");
    auto p = must_open(db);
    if (wal) {
        EXPECT_TRUE(p->enable_wal_mode());
    }
    EXPECT_TRUE(p->begin_write());
    for (uint32_t i = 0; i < BASE_PAGES; ++i) {
        auto pg = p->extend_file();
        EXPECT_TRUE(pg && p->write_page(*pg, tagged_page('A', *pg)));
    }
    EXPECT_TRUE(p->commit());
    EXPECT_TRUE(p->checkpoint());
    return db;
}

// Rewrites the base pages as 'B' and appends the new pages; true when every step worked.
bool big_transaction(Pager& p) {
    if (!p.begin_write()) return false;
    for (uint32_t pg = 4; pg <= BASE_SIZE; ++pg)
        if (!p.write_page(pg, tagged_page('B', pg))) return false;
    for (uint32_t i = 0; i < NEW_PAGES; ++i) {
        auto pg = p.extend_file();
        if (!pg || !p.write_page(*pg, tagged_page('N', *pg))) return false;
    }
    return true;
}

// "ok" when pages 4..db_size carry the tags of the committed base ('A' only) or of the
// big transaction ('B' then 'N').
std::string check_tags(Pager& p, bool after) {
    const uint32_t want_size = after ? BASE_SIZE + NEW_PAGES : BASE_SIZE;
    if (*p.db_size() != want_size) return "db_size " + std::to_string(*p.db_size());
    for (uint32_t pg = 4; pg <= want_size; ++pg) {
        auto img = p.read_page(pg);
        if (!img) return "page " + std::to_string(pg) + ": " + img.error().message();
        const char want = !after ? 'A' : pg <= BASE_SIZE ? 'B' : 'N';
        if (page_tag(*img, pg) != want) return "page " + std::to_string(pg) + " has the wrong tag";
    }
    return "ok";
}

class Spill : public ::testing::TestWithParam<bool> {};

TEST_P(Spill, BoundedMemoryAndStillAtomic) {
    const bool wal = GetParam();
    TempDir dir;
    const std::string db = build_base(dir, wal);
    const uint64_t base_len = file_size(db);
    {
        auto p = open_budgeted(db);
        ASSERT_TRUE(big_transaction(*p));
        // Journal mode must keep the changed base pages (their images are not journaled
        // yet); everything else went out.
        EXPECT_LE(p->dirty_page_count(), (wal ? 0 : BASE_PAGES) + MIN_DIRTY_BEFORE_SPILL + 1);
        EXPECT_GT(file_size(db), base_len);  // new pages spilled into the main file
        EXPECT_EQ(check_tags(*p, true), "ok");
        ASSERT_TRUE(p->rollback());
        EXPECT_EQ(file_size(db), base_len);
        EXPECT_EQ(check_tags(*p, false), "ok");
        // Once more, committed this time.
        ASSERT_TRUE(big_transaction(*p));
        ASSERT_TRUE(p->commit());
        EXPECT_EQ(check_tags(*p, true), "ok");
    }
    auto p = must_open(db);
    EXPECT_EQ(check_tags(*p, true), "ok");
    EXPECT_EQ(file_size(db), uint64_t(*p->db_size()) * PAGE_SIZE);
}

TEST_P(Spill, CrashBeforeTheCommitLeavesTheBase) {
    const bool wal = GetParam();
    TempDir dir;
    const std::string db = build_base(dir, wal);
    int status = run_child([&] {
        auto p = Pager::open(db);
        if (!p) return 3;
        (*p)->set_cache_pages(BUDGET);
        if (!big_transaction(**p)) return 3;
        ::kill(::getpid(), SIGKILL);
        return 4;
    });
    ASSERT_TRUE(killed_by_sigkill(status));
    auto p = must_open(db);
    EXPECT_EQ(check_tags(*p, false), "ok");
    EXPECT_EQ(file_size(db), uint64_t(BASE_SIZE) * PAGE_SIZE);
}

// Without a budget the transaction keeps every changed page and writes nothing early.
TEST_P(Spill, NoBudgetByDefault) {
    const bool wal = GetParam();
    TempDir dir;
    const std::string db = build_base(dir, wal);
    const uint64_t base_len = file_size(db);
    auto p = must_open(db);
    ASSERT_TRUE(big_transaction(*p));
    EXPECT_EQ(p->dirty_page_count(), 1 + BASE_PAGES + NEW_PAGES);  // the header page too
    EXPECT_EQ(file_size(db), base_len);
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(check_tags(*p, true), "ok");
    // In write-ahead mode that commit passed 1000 frames and was checkpointed from the
    // images in memory, which left no frame in the log for a reopen to replay: the main
    // file alone must hold them.
    if (wal) EXPECT_EQ(p->wal_frame_count(), 0u);
    p.reset();
    p = must_open(db);
    EXPECT_EQ(check_tags(*p, true), "ok");
    EXPECT_EQ(file_size(db), uint64_t(*p->db_size()) * PAGE_SIZE);
}

// A reader never sees pages of a transaction that has not committed, spilled or not.
TEST_P(Spill, ReadersDoNotSeeSpilledPages) {
    const bool wal = GetParam();
    TempDir dir;
    const std::string db = build_base(dir, wal);
    auto w = open_budgeted(db);
    ASSERT_TRUE(big_transaction(*w));
    auto ro = Pager::open_read_only(db);
    ASSERT_TRUE(ro);
    EXPECT_EQ(check_tags(**ro, false), "ok");
    ASSERT_TRUE(w->commit());
    ASSERT_TRUE((*ro)->refresh_ro_snapshot());
    EXPECT_EQ(check_tags(**ro, true), "ok");
}

INSTANTIATE_TEST_SUITE_P(BothModes, Spill, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wal" : "journal"; });

}  // namespace
