// Write-ahead log: its byte format and checksum chain, checkpoints and their generation,
// crash safety of commit and checkpoint, recovery, and what readers see.
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "store/file_io.hpp"
#include "store/journal.hpp"
#include "store/wal.hpp"
#include "tests/cpp/store/pager_test_util.hpp"

using namespace store_test;

namespace {

std::vector<uint8_t> header_bytes(uint32_t seq, uint32_t salt1, uint32_t salt2) {
    std::vector<uint8_t> h(24);
    put_be32(h.data(), WAL_MAGIC);
    put_be32(h.data() + 4, WAL_VERSION);
    put_be32(h.data() + 8, PAGE_SIZE);
    put_be32(h.data() + 12, seq);
    put_be32(h.data() + 16, salt1);
    put_be32(h.data() + 20, salt2);
    return h;
}

// Reference values computed independently of this code base.
TEST(StoreWal, HeaderChecksumReferenceValues) {
    struct Case {
        uint32_t seq, salt1, salt2;
        WalChecksum want;
    };
    for (const auto& c : {Case{0, 0x11223344, 0x55667788, {0x27273a1b, 0x2366a95c}},
                          Case{5, 0xdeadbeef, 0xffffffff, {0xf4b2c5cb, 0x9b8bbd88}}}) {
        EXPECT_EQ(wal_checksum({}, header_bytes(c.seq, c.salt1, c.salt2)), c.want);
    }
}

// A database in write-ahead mode holding state A in its main file.
std::string make_wal_db(const TempDir& dir) {
    const std::string db = dir.file("w.db");
    auto p = must_open(db);
    EXPECT_TRUE(p->enable_wal_mode());
    EXPECT_TRUE(p->is_wal_mode());
    build_state_a(*p);
    EXPECT_TRUE(p->checkpoint());
    return db;
}

struct Frame {
    uint32_t page, commit_size, salt1, salt2, s0, s1;
};

std::vector<Frame> frames_of(const std::vector<uint8_t>& log) {
    std::vector<Frame> out;
    for (size_t off = WAL_HEADER_SIZE; off + WAL_FRAME_SIZE <= log.size(); off += WAL_FRAME_SIZE) {
        const uint8_t* f = log.data() + off;
        out.push_back(
            {get_be32(f), get_be32(f + 4), get_be32(f + 8), get_be32(f + 12), get_be32(f + 16), get_be32(f + 20)});
    }
    return out;
}

bool only_zeros_after(const std::vector<uint8_t>& bytes, size_t from) {
    return bytes.size() >= from && std::all_of(bytes.begin() + from, bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST(StoreWal, CommitAppendsChainedFramesAndLeavesTheMainFileAlone) {
    TempDir dir;
    const std::string db = dir.file("w.db");
    auto p = must_open(db);
    ASSERT_TRUE(p->enable_wal_mode());
    EXPECT_EQ(read_file(db)[18], 2);
    EXPECT_EQ(read_file(db)[19], 2);
    const auto main_before = read_file(db);
    // What creating a tree does: append a page, write a leaf into it.
    ASSERT_TRUE(p->begin_write());
    uint32_t pg = *p->extend_file();
    ASSERT_EQ(pg, 4u);
    ASSERT_TRUE(p->write_page(pg, tagged_page('L', pg)));
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(read_file(db), main_before);

    auto log = read_file(wal_path_for(db));
    // The file grows a megabyte at a time, zeros ahead of the frames.
    ASSERT_EQ(log.size(), WAL_GROW_BYTES);
    ASSERT_TRUE(only_zeros_after(log, WAL_HEADER_SIZE + 2 * WAL_FRAME_SIZE));
    log.resize(WAL_HEADER_SIZE + 2 * WAL_FRAME_SIZE);
    const WalChecksum hc{get_be32(log.data() + 24), get_be32(log.data() + 28)};
    EXPECT_EQ(wal_checksum({}, std::span<const uint8_t>(log.data(), 24)), hc);
    auto frames = frames_of(log);
    EXPECT_EQ(frames[0].commit_size, 0u);
    EXPECT_EQ(frames[1].commit_size, 4u);
    EXPECT_EQ(std::set<uint32_t>({frames[0].page, frames[1].page}), std::set<uint32_t>({1, 4}));
    WalChecksum c = hc;
    for (size_t i = 0; i < frames.size(); ++i) {
        const uint8_t* f = log.data() + WAL_HEADER_SIZE + i * WAL_FRAME_SIZE;
        EXPECT_EQ(frames[i].salt1, get_be32(log.data() + 16));
        EXPECT_EQ(frames[i].salt2, get_be32(log.data() + 20));
        c = wal_checksum(c, std::span<const uint8_t>(f, 8));
        c = wal_checksum(c, std::span<const uint8_t>(f + 24, PAGE_SIZE));
        EXPECT_EQ(c, (WalChecksum{frames[i].s0, frames[i].s1})) << "frame " << i;
    }
    // Reads come from the log, also once the page has left the cache.
    p->set_cache_pages(1);
    EXPECT_FALSE(p->is_cached(4));
    EXPECT_EQ(page_tag(*p->read_page(4), 4), 'L');
    EXPECT_EQ(read_committed_wal_frames(wal_path_for(db)).size(), 2u);
}

TEST(StoreWal, CheckpointCopiesPagesAndChangesTheGeneration) {
    TempDir dir;
    const std::string db = dir.file("w.db");
    auto p = must_open(db);
    ASSERT_TRUE(p->enable_wal_mode());
    const auto log_path = wal_path_for(db);
    const auto g0 = read_checkpoint_generation(log_path);
    ASSERT_TRUE(g0);
    EXPECT_EQ(g0->sequence, 0u);
    build_state_a(*p);
    EXPECT_EQ(read_checkpoint_generation(log_path), g0);  // commits keep the generation
    ASSERT_TRUE(p->checkpoint());
    const auto g1 = read_checkpoint_generation(log_path);
    ASSERT_TRUE(g1);
    EXPECT_EQ(g1->sequence, 1u);
    EXPECT_EQ(g1->salt1, g0->salt1);
    EXPECT_NE(g1->salt2, g0->salt2);
    // The file keeps its old frames for the next ones to overwrite; none of them counts.
    EXPECT_TRUE(read_committed_wal_frames(log_path).empty());
    EXPECT_EQ(file_size(db), 9u * PAGE_SIZE);
    auto main = read_file(db);
    for (uint32_t pg = 4; pg <= 9; ++pg) {
        PageImage img(main.begin() + (pg - 1) * PAGE_SIZE, main.begin() + pg * PAGE_SIZE);
        EXPECT_EQ(page_tag(img, pg), 'A');
    }
    // An empty log checkpoints to nothing and keeps its generation.
    ASSERT_TRUE(p->checkpoint());
    EXPECT_EQ(read_checkpoint_generation(log_path), g1);
    // Frames after a checkpoint chain from the new header.
    ASSERT_TRUE(write_state_b(*p));
    EXPECT_EQ(read_committed_wal_frames(log_path).size(), 9u);  // pages 1 and 4..11
    p.reset();
    EXPECT_EQ(db_state(*must_open(db)), "B");
}

TEST(StoreWal, ThousandFramesCheckpointAtOnce) {
    TempDir dir;
    const std::string db = dir.file("w.db");
    auto p = must_open(db);
    p->set_cache_pages(std::nullopt);  // every page goes to the log at commit, none early
    ASSERT_TRUE(p->enable_wal_mode());
    ASSERT_TRUE(p->begin_write());
    for (int i = 0; i < 998; ++i) ASSERT_TRUE(p->extend_file());  // + page 1 = 999 frames
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(p->wal_frame_count(), 999u);
    EXPECT_GT(file_size(wal_path_for(db)), WAL_HEADER_SIZE);
    ASSERT_TRUE(p->begin_write());
    uint32_t pg = *p->extend_file();
    ASSERT_TRUE(p->write_page(pg, tagged_page('T', pg)));
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(p->wal_frame_count(), 0u);
    EXPECT_TRUE(read_committed_wal_frames(wal_path_for(db)).empty());
    EXPECT_EQ(file_size(db), uint64_t(pg) * PAGE_SIZE);
    EXPECT_EQ(read_checkpoint_generation(wal_path_for(db))->sequence, 1u);
}

// A log grown past WAL_KEEP_BYTES by one big transaction keeps its length at the checkpoint:
// the commits after it land in blocks that exist (no growth) and the stale frames behind the
// new header count for nothing. Closing the store copies the log into the main file and cuts
// it to its header; while a reader holds a snapshot it leaves the frames be and only cuts the
// log back to WAL_KEEP_BYTES, never below its committed frames. A reopen sees every commit.
class StoreWalClose : public ::testing::TestWithParam<bool> {};

TEST_P(StoreWalClose, BigLogKeepsItsLengthUntilClose) {
    const bool reader_open = GetParam();
    TempDir dir;
    const std::string db = dir.file("w.db");
    const std::string log = wal_path_for(db);
    auto p = must_open(db);
    p->set_cache_pages(std::nullopt);
    ASSERT_TRUE(p->enable_wal_mode());
    ASSERT_TRUE(p->begin_write());
    const size_t pages = WAL_KEEP_BYTES / WAL_FRAME_SIZE + 200;
    for (size_t i = 0; i < pages; ++i) ASSERT_TRUE(p->extend_file());
    ASSERT_TRUE(p->commit());  // past the auto-checkpoint threshold: copied and reset at once
    EXPECT_EQ(p->wal_frame_count(), 0u);
    const uint64_t grown = file_size(log);
    EXPECT_GT(grown, WAL_KEEP_BYTES);
    EXPECT_TRUE(read_committed_wal_frames(log).empty());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(p->begin_write());
        uint32_t pg = *p->extend_file();
        ASSERT_TRUE(p->write_page(pg, tagged_page('K', pg)));
        ASSERT_TRUE(p->commit());
    }
    EXPECT_EQ(file_size(log), grown);
    EXPECT_EQ(read_committed_wal_frames(log).size(), 4u);  // page 1 and the three new pages
    const uint32_t last = *p->db_size();
    std::unique_ptr<Pager> reader;
    if (reader_open) reader = std::move(*Pager::open_read_only(db));
    ASSERT_TRUE(p->unlock());
    if (reader_open) {
        EXPECT_EQ(file_size(log), WAL_KEEP_BYTES);
        EXPECT_EQ(read_committed_wal_frames(log).size(), 4u);
        EXPECT_EQ(page_tag(*reader->read_page(last), last), 'K');  // its snapshot still stands
        reader.reset();
    } else {
        EXPECT_EQ(file_size(log), WAL_HEADER_SIZE);
        EXPECT_EQ(file_size(db), uint64_t(last) * PAGE_SIZE);
    }
    p.reset();
    if (!reader_open) std::filesystem::remove(log);  // the main file alone holds every commit
    auto q = must_open(db);
    ASSERT_EQ(*q->db_size(), last);
    EXPECT_EQ(page_tag(*q->read_page(last), last), 'K');
}

INSTANTIATE_TEST_SUITE_P(ReaderOrNot, StoreWalClose, ::testing::Bool());

// Torn frames, stale frames of a failed commit and plain garbage after the last commit
// frame change nothing that readers or recovery see.
TEST(StoreWal, TornAndGarbageTailsAreIgnored) {
    TempDir dir;
    const std::string db = make_wal_db(dir);
    const std::string log = wal_path_for(db);
    {
        auto p = must_open(db);
        ASSERT_TRUE(write_state_b(*p));
        const auto committed = read_committed_wal_frames(log);
        ASSERT_EQ(committed.size(), 9u);
        // The frames without the zeros the log grows by.
        auto good = read_file(log);
        ASSERT_TRUE(only_zeros_after(good, WAL_HEADER_SIZE + 9 * WAL_FRAME_SIZE));
        good.resize(WAL_HEADER_SIZE + 9 * WAL_FRAME_SIZE);

        const std::vector<std::pair<const char*, std::function<std::vector<uint8_t>(std::vector<uint8_t>)>>> tails = {
            {"garbage",
             [](auto b) {
                 b.insert(b.end(), 20000, 0xAB);
                 return b;
             }},
            {"half a frame",
             [&](auto b) {
                 b.insert(b.end(), good.begin() + WAL_HEADER_SIZE, good.begin() + WAL_HEADER_SIZE + 5000);
                 return b;
             }},
            {"a whole frame copied from earlier",
             [&](auto b) {
                 b.insert(b.end(), good.begin() + WAL_HEADER_SIZE, good.begin() + WAL_HEADER_SIZE + WAL_FRAME_SIZE);
                 return b;
             }},
        };
        for (const auto& [name, make] : tails) {
            write_file(log, make(good));
            EXPECT_EQ(read_committed_wal_frames(log), committed) << name;
        }
        // A last transaction cut inside its frames is dropped as a whole.
        auto torn = good;
        torn.resize(torn.size() - 100);
        write_file(log, torn);
        EXPECT_TRUE(read_committed_wal_frames(log).empty());
        // A bad header checksum invalidates the whole log.
        auto bad_header = good;
        bad_header[25] ^= 1;
        write_file(log, bad_header);
        EXPECT_TRUE(read_committed_wal_frames(log).empty());
        EXPECT_FALSE(read_checkpoint_generation(dir.file("missing-wal")));
        write_file(log, good);
        // Drop the pager without letting it touch the log again (the lock goes with it).
    }
    // The log still holds B with garbage after it: recovery applies B.
    auto g = read_file(log);
    g.insert(g.end(), 10000, 0x5A);
    write_file(log, g);
    auto p = must_open(db);
    EXPECT_EQ(db_state(*p), "B");
    EXPECT_EQ(file_size(log), WAL_HEADER_SIZE);
}

struct WalCrashCase {
    CrashPoint point;
    char survives;
};

class WalCrash : public ::testing::TestWithParam<WalCrashCase> {};

TEST_P(WalCrash, ReopenFindsBeforeOrAfterNeverAMixture) {
    const WalCrashCase c = GetParam();
    TempDir dir;
    const std::string db = make_wal_db(dir);
    int status = run_child([&] {
        auto p = Pager::open(db);
        if (!p) return 3;
        arm_crash(c.point);
        if (!write_state_b(**p)) return 5;
        (void)(*p)->checkpoint();
        return 4;
    });
    ASSERT_TRUE(killed_by_sigkill(status)) << status;
    auto p = must_open(db);
    ASSERT_TRUE(p);
    EXPECT_EQ(db_state(*p), std::string(1, c.survives));
    // Recovery put everything into the main file and started an empty log.
    EXPECT_EQ(file_size(wal_path_for(db)), WAL_HEADER_SIZE);
    EXPECT_EQ(p->wal_frame_count(), 0u);
    EXPECT_EQ(file_size(db), uint64_t(*p->db_size()) * PAGE_SIZE);
    p.reset();
    auto ro = Pager::open_read_only(db);
    ASSERT_TRUE(ro);
    EXPECT_EQ(db_state(**ro), std::string(1, c.survives));
}

// A SIGKILL keeps what reached the kernel, so frames written but not yet flushed survive
// it; only a power cut could lose them, and then the commit had not been reported.
INSTANTIATE_TEST_SUITE_P(CommitAndCheckpoint, WalCrash,
                         ::testing::Values(WalCrashCase{CrashPoint::WalFramesHalfWritten, 'A'},
                                           WalCrashCase{CrashPoint::WalFramesWritten, 'B'},
                                           WalCrashCase{CrashPoint::WalSynced, 'B'},
                                           WalCrashCase{CrashPoint::CheckpointHalfCopied, 'B'},
                                           WalCrashCase{CrashPoint::CheckpointCopied, 'B'},
                                           WalCrashCase{CrashPoint::CheckpointSynced, 'B'},
                                           WalCrashCase{CrashPoint::CheckpointHeaderRewritten, 'B'}),
                         [](const auto& info) { return "point" + std::to_string(int(info.param.point)); });

TEST(StoreWal, CrashDuringRecoveryIsRecoveredAgain) {
    TempDir dir;
    const std::string db = make_wal_db(dir);
    int status = run_child([&] {
        auto p = Pager::open(db);
        if (!p || !write_state_b(**p)) return 3;
        ::kill(::getpid(), SIGKILL);
        return 4;
    });
    ASSERT_TRUE(killed_by_sigkill(status));
    status = run_child([&] {
        arm_crash(CrashPoint::RecoveryHalfWritten);
        auto p = Pager::open(db);
        return 4;
    });
    ASSERT_TRUE(killed_by_sigkill(status));
    auto p = must_open(db);
    EXPECT_EQ(db_state(*p), "B");
    // The copy grows the file by a page before it starts; the kill left that page behind.
    EXPECT_EQ(file_size(db), uint64_t(*p->db_size()) * PAGE_SIZE);
}

TEST(StoreWal, RollbackForgetsUncommittedFrames) {
    TempDir dir;
    const std::string db = make_wal_db(dir);
    auto p = must_open(db);
    const FrameMap committed = read_committed_wal_frames(wal_path_for(db));
    ASSERT_TRUE(p->begin_write());
    ASSERT_TRUE(p->write_page(4, tagged_page('X', 4)));
    ASSERT_TRUE(p->extend_file());
    ASSERT_TRUE(p->rollback());
    EXPECT_EQ(db_state(*p), "A");
    EXPECT_EQ(read_committed_wal_frames(wal_path_for(db)), committed);
    ASSERT_TRUE(write_state_b(*p));
    EXPECT_EQ(db_state(*p), "B");
}

TEST(StoreWal, EnableIsRefusedInsideATransaction) {
    TempDir dir;
    auto p = must_open(dir.file("a.db"));
    ASSERT_TRUE(p->begin_write());
    ASSERT_TRUE(p->extend_file());
    auto r = p->enable_wal_mode();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<StoreError::Integrity>());
    ASSERT_TRUE(p->rollback());
    EXPECT_EQ(read_file(dir.file("a.db"))[18], 1);
    ASSERT_TRUE(p->enable_wal_mode());
    ASSERT_TRUE(p->enable_wal_mode());  // already on: nothing to do
}

}  // namespace

namespace {

// A commit that cannot be written stays open with its pages: it can be retried once the
// fault is gone, or rolled back, in either journal mode; nothing of it reaches the disk
// before it succeeds.
TEST(StoreWal, FailedCommitCanBeRetriedOrRolledBack) {
    for (bool wal : {false, true}) {
        for (bool retry : {false, true}) {
            TempDir dir;
            const std::string db = dir.file("a.db");
            {
                auto p = must_open(db);
                if (wal) {
                    ASSERT_TRUE(p->enable_wal_mode());
                }
                build_state_a(*p);
                ASSERT_TRUE(p->checkpoint());
            }
            int status = run_child([&] {
                auto p = Pager::open(db);
                if (!p) return 3;
                ::signal(SIGXFSZ, SIG_IGN);
                struct rlimit lim;
                ::getrlimit(RLIMIT_FSIZE, &lim);
                const rlim_t old = lim.rlim_cur;
                // Room for the journal's first records or a few log frames, not for all.
                lim.rlim_cur = wal ? WAL_HEADER_SIZE + 3 * WAL_FRAME_SIZE : 9 * PAGE_SIZE;
                if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 5;
                if (write_state_b(**p)) return 6;
                if (!(*p)->in_transaction() || (*p)->dirty_page_count() != 9) return 7;
                if (db_state(**p) != "B") return 8;  // the transaction still sees its pages
                lim.rlim_cur = old;
                if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 9;
                if (retry) {
                    if (!(*p)->commit()) return 10;
                } else {
                    if (!(*p)->rollback()) return 11;
                    if (db_state(**p) != "A") return 12;
                }
                return 0;
            });
            ASSERT_TRUE(exited_ok(status)) << "wal " << wal << " retry " << retry << " exit " << WEXITSTATUS(status);
            auto p = must_open(db);
            EXPECT_EQ(db_state(*p), retry ? "B" : "A") << "wal " << wal;
        }
    }
}

// Threads sharing one pager: a writer committing, readers reading and a checkpointer,
// all at once. The three locks must not deadlock and readers only ever see whole pages.
TEST(StoreWal, ThreadsShareOnePager) {
    TempDir dir;
    const std::string db = make_wal_db(dir);
    auto p = must_open(db);
    p->set_cache_pages(4);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        for (int i = 0; i < 60; ++i) {
            bool ok = bool(p->begin_write());
            for (uint32_t pg = 4; ok && pg <= 9; ++pg)
                ok = bool(p->write_page(pg, tagged_page(char('A' + i % 26), pg)));
            if (!ok || !p->commit()) bad++;
        }
        done = true;
    });
    std::thread checkpointer([&] {
        while (!done) {
            if (!p->checkpoint()) bad++;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                for (uint32_t pg = 4; pg <= 9; ++pg) {
                    auto img = (pg % 2) ? p->read_page(pg) : p->read_page_scan(pg);
                    if (!img || page_tag(*img, pg) == 0) bad++;
                }
            }
        });
    }
    writer.join();
    checkpointer.join();
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
