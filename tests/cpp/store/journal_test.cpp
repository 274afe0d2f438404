// Rollback journal: its checksum, its byte format, and crash safety of the commit order,
// exercised by killing a child process at every step and reopening.
#include <sys/resource.h>

#include "store/file_io.hpp"
#include "store/journal.hpp"
#include "tests/cpp/store/pager_test_util.hpp"

using namespace store_test;

namespace {

PageImage counting_image() {
    PageImage img(PAGE_SIZE);
    for (size_t i = 0; i < PAGE_SIZE; ++i) img[i] = uint8_t(i);
    return img;
}

// Reference values computed independently of this code base.
TEST(StoreJournal, ChecksumReferenceValues) {
    struct Case {
        uint32_t seed;
        std::vector<JournalRecord> records;
        JournalChecksum want;
    };
    const std::vector<Case> cases = {
        {0, {}, {0, 0}},
        {1, {{1, PageImage(PAGE_SIZE, 0)}}, {0x38b5b26b, 0x5cfcb4d7}},
        {2, {{7, counting_image()}, {3, PageImage(PAGE_SIZE, 0)}}, {0x5240e695, 0x0d09f0a9}},
    };
    for (const auto& c : cases) EXPECT_EQ(journal_checksum(c.seed, c.records), c.want);
}

// Builds state A in `db`, then runs transaction B in a child that dies at `point`.
void crash_during_commit(const std::string& db, CrashPoint point, bool explicit_tx) {
    {
        auto p = must_open(db);
        build_state_a(*p);
    }
    int status = run_child([&] {
        auto p = Pager::open(db);
        if (!p) return 3;
        arm_crash(point);
        write_state_b(**p, explicit_tx);
        return 4;  // the crash point was never reached
    });
    ASSERT_TRUE(killed_by_sigkill(status)) << "status " << status;
}

struct CrashCase {
    CrashPoint point;
    char survives;  // the state a reopen must find
};

class JournalCrash : public ::testing::TestWithParam<std::tuple<CrashCase, bool>> {};

TEST_P(JournalCrash, ReopenFindsBeforeOrAfterNeverAMixture) {
    const auto [c, explicit_tx] = GetParam();
    TempDir dir;
    const std::string db = dir.file("a.db");
    crash_during_commit(db, c.point, explicit_tx);
    auto p = must_open(db);
    ASSERT_TRUE(p);
    EXPECT_EQ(db_state(*p), std::string(1, c.survives));
    EXPECT_FALSE(path_exists(journal_path_for(db)));
    // Pages the lost transaction appended are gone too: the file is exactly db_size long.
    EXPECT_EQ(file_size(db), uint64_t(*p->db_size()) * PAGE_SIZE);
    // The reopened database takes new transactions normally.
    p.reset();
    p = must_open(db);
    if (c.survives == 'A') {
        ASSERT_TRUE(write_state_b(*p));
        EXPECT_EQ(db_state(*p), "B");
    }
}

INSTANTIATE_TEST_SUITE_P(CommitOrder, JournalCrash,
                         ::testing::Combine(::testing::Values(CrashCase{CrashPoint::JournalRecordsWritten, 'A'},
                                                              CrashCase{CrashPoint::JournalRecordsSynced, 'A'},
                                                              CrashCase{CrashPoint::JournalCountWritten, 'A'},
                                                              CrashCase{CrashPoint::JournalHot, 'A'},
                                                              CrashCase{CrashPoint::DbPagesHalfWritten, 'A'},
                                                              CrashCase{CrashPoint::DbPagesWritten, 'A'},
                                                              CrashCase{CrashPoint::DbSynced, 'A'},
                                                              CrashCase{CrashPoint::JournalCleared, 'B'}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return "point" + std::to_string(int(std::get<0>(info.param).point)) +
                                    (std::get<1>(info.param) ? "_explicit" : "_autocommit");
                         });

TEST(StoreJournal, CrashDuringRecoveryIsRecoveredAgain) {
    TempDir dir;
    const std::string db = dir.file("a.db");
    crash_during_commit(db, CrashPoint::DbPagesHalfWritten, true);
    int status = run_child([&] {
        arm_crash(CrashPoint::RecoveryHalfWritten);
        auto p = Pager::open(db);
        return 4;
    });
    ASSERT_TRUE(killed_by_sigkill(status));
    ASSERT_TRUE(path_exists(journal_path_for(db)));
    auto p = must_open(db);
    EXPECT_EQ(db_state(*p), "A");
    EXPECT_EQ(file_size(db), uint64_t(*p->db_size()) * PAGE_SIZE);
}

// A transaction that only appends pages journals exactly one record: the header.
TEST(StoreJournal, AppendOnlyTransactionJournalsOnlyPageOne) {
    TempDir dir;
    const std::string db = dir.file("a.db");
    {
        auto p = must_open(db);
        build_state_a(*p);
    }
    int status = run_child([&] {
        auto p = Pager::open(db);
        if (!p) return 3;
        arm_crash(CrashPoint::JournalHot);
        (void)(*p)->begin_write();
        for (int i = 0; i < 3; ++i) {
            uint32_t pg = *(*p)->extend_file();
            (void)(*p)->write_page(pg, tagged_page('N', pg));
        }
        (void)(*p)->commit();
        return 4;
    });
    ASSERT_TRUE(killed_by_sigkill(status));
    auto j = read_file(journal_path_for(db));
    ASSERT_EQ(j.size(), 16 + JOURNAL_RECORD_SIZE + 8);
    EXPECT_EQ(std::memcmp(j.data(), "TORVO-JRN2\0\0", 12), 0);
    EXPECT_EQ(get_be32(j.data() + 12), 1u);
    EXPECT_EQ(get_be32(j.data() + 16), 1u);
    EXPECT_EQ(get_be32(j.data() + 20 + HDR_DB_SIZE), 9u);  // the before-image of the header
}

// A hot journal produced by a real crash, for the tests that damage it.
struct HotJournal {
    TempDir dir;
    std::string db = dir.file("a.db");
    std::string journal = journal_path_for(db);
    std::vector<uint8_t> bytes;
    HotJournal() {
        crash_during_commit(db, CrashPoint::DbPagesHalfWritten, true);
        bytes = read_file(journal);
    }
    uint32_t count() const { return get_be32(bytes.data() + 12); }
};

TEST(StoreJournal, DamagedHotJournalsStopTheOpenAndStay) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&, uint32_t)> damage;
        std::function<std::string(const std::vector<uint8_t>&, uint32_t)> message;
    };
    const std::vector<Case> cases = {
        {"flipped image byte", [](auto& b, uint32_t) { b[16 + 4 + 100] ^= 1; },
         [](const auto&, uint32_t) { return std::string("integrity violation: journal integrity trailer mismatch"); }},
        {"flipped trailer", [](auto& b, uint32_t) { b.back() ^= 1; },
         [](const auto&, uint32_t) { return std::string("integrity violation: journal integrity trailer mismatch"); }},
        {"truncated", [](auto& b, uint32_t) { b.resize(b.size() - 9); },
         [](const auto& b, uint32_t n) {
             return "integrity violation: journal truncated: have " + std::to_string(b.size()) + " bytes, need " +
                    std::to_string(16 + 8196 * n + 8) + " for " + std::to_string(n) + " pages";
         }},
        {"page beyond the file", [](auto& b, uint32_t) { put_be32(b.data() + 16, 500); },
         [](const auto&, uint32_t) {
             return std::string("integrity violation: journal page 500 out of bounds (db_pages=9)");
         }},
        {"page zero", [](auto& b, uint32_t) { put_be32(b.data() + 16, 0); },
         [](const auto&, uint32_t) {
             return std::string("integrity violation: journal page 0 out of bounds (db_pages=9)");
         }},
    };
    for (const auto& c : cases) {
        HotJournal hj;
        auto damaged = hj.bytes;
        c.damage(damaged, hj.count());
        write_file(hj.journal, damaged);
        auto p = Pager::open(hj.db);
        ASSERT_FALSE(p) << c.name;
        EXPECT_EQ(p.error().message(), c.message(damaged, hj.count())) << c.name;
        EXPECT_EQ(read_file(hj.journal), damaged) << c.name;  // left for a later attempt
        // Repairing the journal lets the next open recover.
        write_file(hj.journal, hj.bytes);
        auto again = must_open(hj.db);
        ASSERT_TRUE(again);
        EXPECT_EQ(db_state(*again), "A") << c.name;
    }
}

TEST(StoreJournal, OlderMagicIsRecoveredWithoutChecksum) {
    HotJournal hj;
    auto v1 = hj.bytes;
    std::memcpy(v1.data(), "TORVO-JRNL", 10);
    v1.resize(v1.size() - 8);  // the older variant has no trailer
    write_file(hj.journal, v1);
    auto p = must_open(hj.db);
    ASSERT_TRUE(p);
    EXPECT_EQ(db_state(*p), "A");
    EXPECT_FALSE(path_exists(hj.journal));
}

TEST(StoreJournal, ColdOrForeignJournalsAreDiscarded) {
    const std::vector<std::pair<const char*, std::function<void(std::vector<uint8_t>&)>>> cases = {
        {"count zero", [](auto& b) { put_be32(b.data() + 12, 0); }},
        {"unknown magic", [](auto& b) { b[0] = 'X'; }},
        {"shorter than a header", [](auto& b) { b.resize(15); }},
    };
    for (const auto& [name, change] : cases) {
        HotJournal hj;
        auto bytes = hj.bytes;
        change(bytes);
        write_file(hj.journal, bytes);
        const auto db_before = read_file(hj.db);
        auto p = must_open(hj.db);
        ASSERT_TRUE(p) << name;
        EXPECT_FALSE(path_exists(hj.journal)) << name;
        p.reset();
        EXPECT_EQ(read_file(hj.db), db_before) << name;  // nothing written back
    }
}

// A commit that fails after it started writing the database file must not leave a
// mixture behind: rolling back puts the old images back into the file, and a process
// that dies instead leaves a hot journal that the next open recovers.
TEST(StoreJournal, FailedCommitThenRollbackOrDeath) {
    for (bool die : {false, true}) {
        TempDir dir;
        const std::string db = dir.file("a.db");
        {
            auto p = must_open(db);
            build_state_a(*p);
        }
        const auto state_a = read_file(db);
        int status = run_child([&] {
            auto p = Pager::open(db);
            if (!p) return 3;
            // Writes beyond 9 pages fail (EFBIG): pages 1 and 4..9 of B reach the file,
            // 10 and 11 do not.
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim {
                9 * PAGE_SIZE, 9 * PAGE_SIZE
            };
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 5;
            if (write_state_b(**p)) return 6;  // the commit must fail
            if (!(*p)->in_transaction()) return 7;
            if (die) ::kill(::getpid(), SIGKILL);
            if (!(*p)->rollback()) return 8;
            if (db_state(**p) != "A") return 9;
            return 0;
        });
        if (die) {
            ASSERT_TRUE(killed_by_sigkill(status));
            EXPECT_TRUE(path_exists(journal_path_for(db)));
            EXPECT_NE(read_file(db), state_a);  // the file really was half-written
        } else {
            ASSERT_TRUE(exited_ok(status)) << WEXITSTATUS(status);
            auto now = read_file(db);
            now.resize(state_a.size());
            EXPECT_EQ(now, state_a);
        }
        auto p = must_open(db);
        EXPECT_EQ(db_state(*p), "A") << (die ? "after death" : "after rollback");
    }
}

}  // namespace
