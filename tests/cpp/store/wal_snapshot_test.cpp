// Read-only snapshots against a writer in another process: the reader's view moves only
// when it refreshes, a checkpoint fences its main-file reads, refresh invalidates just
// the pages that changed, and under a busy writer every view is one committed state.
#include <poll.h>

#include <memory>

#include "store/page_run.hpp"
#include "store/snapshot.hpp"
#include "store/wal.hpp"
#include "tests/cpp/store/pager_test_util.hpp"

using namespace store_test;

namespace {

// A writer in a child process, driven one command at a time over a pipe:
//   a letter   commit pages 4..9 with that tag        'h'  commit pages 4..6 tagged 'H'
//   'k'        checkpoint                              'g'  append pages 10, 11 tagged 'G'
//   's'        acknowledge, then run the stress loop (commits and checkpoints) and
//              write 'd' when done                     'x'  exit
class WriterProcess {
public:
    explicit WriterProcess(const std::string& db, int stress_commits = 500) : stress_commits_(stress_commits) {
        int cmd[2], ack[2];
        if (::pipe(cmd) != 0 || ::pipe(ack) != 0) throw std::runtime_error("pipe");
        fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(cmd[1]);
            ::close(ack[0]);
            ::_exit(serve(db, cmd[0], ack[1]));
        }
        ::close(cmd[0]);
        ::close(ack[1]);
        cmd_ = cmd[1];
        ack_ = ack[0];
        char ready = 0;
        if (::read(ack_, &ready, 1) != 1 || ready != 'r') throw std::runtime_error("writer did not start");
    }
    ~WriterProcess() {
        send('x');
        int status;
        ::waitpid(pid_, &status, 0);
        ::close(cmd_);
        ::close(ack_);
    }
    char send(char c) {
        if (::write(cmd_, &c, 1) != 1) return 0;
        char a = 0;
        return ::read(ack_, &a, 1) == 1 ? a : 0;
    }
    bool finished() {
        pollfd pfd{ack_, POLLIN, 0};
        if (::poll(&pfd, 1, 0) != 1) return false;
        char a = 0;
        return ::read(ack_, &a, 1) == 1 && a == 'd';
    }

private:
    int serve(const std::string& db, int in, int out) const {
        auto opened = Pager::open(db);
        if (!opened) return 3;
        Pager& p = **opened;
        auto ack = [&](bool ok) {
            char c = ok ? 'o' : 'e';
            return ::write(out, &c, 1) == 1;
        };
        auto commit_tag = [&](char tag, uint32_t first, uint32_t last) {
            if (!p.begin_write()) return false;
            for (uint32_t pg = first; pg <= last; ++pg)
                if (!p.write_page(pg, tagged_page(tag, pg))) return false;
            return bool(p.commit());
        };
        char r = 'r';
        if (::write(out, &r, 1) != 1) return 4;
        for (;;) {
            char c;
            if (::read(in, &c, 1) != 1 || c == 'x') return 0;
            if (c >= 'A' && c <= 'Z') {
                ack(commit_tag(c, 4, 9));
            } else if (c == 'h') {
                ack(commit_tag('H', 4, 6));
            } else if (c == 'k') {
                ack(bool(p.checkpoint()));
            } else if (c == 'g') {
                bool ok = bool(p.begin_write());
                for (int i = 0; ok && i < 2; ++i) {
                    auto pg = p.extend_file();
                    ok = pg && p.write_page(*pg, tagged_page('G', *pg));
                }
                ack(ok && p.commit());
            } else if (c == 's') {
                ack(true);
                bool ok = true;
                for (int i = 0; ok && i < stress_commits_; ++i) {
                    ok = commit_tag(char('A' + i % 26), 4, 9);
                    if (ok && i % 5 == 4) ok = bool(p.checkpoint());
                }
                char d = ok ? 'd' : 'e';
                if (::write(out, &d, 1) != 1) return 5;
            }
        }
    }

    int stress_commits_;
    pid_t pid_ = -1;
    int cmd_ = -1;
    int ack_ = -1;
};

std::string make_wal_db(const TempDir& dir) {
    const std::string db = dir.file("w.db");
    auto p = must_open(db);
    EXPECT_TRUE(p->enable_wal_mode());
    build_state_a(*p);
    EXPECT_TRUE(p->checkpoint());
    return db;
}

std::string make_journal_db(const TempDir& dir) {
    const std::string db = dir.file("j.db");
    auto p = must_open(db);
    build_state_a(*p);
    return db;
}

// The tags of pages 4..9, one character per page ('?' for a read error).
std::string tags(Pager& r) {
    std::string out;
    for (uint32_t pg = 4; pg <= 9; ++pg) {
        auto img = r.read_page(pg);
        out += img ? page_tag(*img, pg) : '?';
    }
    return out;
}

TEST(StoreSnapshot, ReaderMovesOnlyWhenItRefreshes) {
    TempDir dir;
    const std::string db = make_wal_db(dir);
    WriterProcess w(db);
    auto ro = Pager::open_read_only(db);
    ASSERT_TRUE(ro);
    Pager& r = **ro;
    EXPECT_EQ(tags(r), "AAAAAA");

    ASSERT_EQ(w.send('B'), 'o');
    r.set_cache_pages(1);  // later reads go back to the files
    EXPECT_EQ(tags(r), "AAAAAA");
    EXPECT_TRUE(r.validate_ro_snapshot_fence());
    ASSERT_TRUE(*r.refresh_ro_snapshot());
    EXPECT_EQ(tags(r), "BBBBBB");

    // Nothing changed: false, and the cache is kept.
    r.set_cache_pages(std::nullopt);
    EXPECT_EQ(tags(r), "BBBBBB");
    ASSERT_FALSE(*r.refresh_ro_snapshot());
    for (uint32_t pg = 4; pg <= 9; ++pg) EXPECT_TRUE(r.is_cached(pg));

    // New frames for pages 4..6 only: exactly those leave the cache.
    ASSERT_EQ(w.send('h'), 'o');
    ASSERT_TRUE(*r.refresh_ro_snapshot());
    for (uint32_t pg = 4; pg <= 9; ++pg) EXPECT_EQ(r.is_cached(pg), pg > 6) << pg;
    EXPECT_TRUE(r.is_cached(1));
    EXPECT_EQ(tags(r), "HHHBBB");
}

TEST(StoreSnapshot, CheckpointFencesMainFileReadsUntilRefresh) {
    TempDir dir;
    const std::string db = make_wal_db(dir);
    WriterProcess w(db);
    auto ro = Pager::open_read_only(db);
    ASSERT_TRUE(ro);
    Pager& r = **ro;
    ASSERT_EQ(w.send('B'), 'o');
    ASSERT_TRUE(*r.refresh_ro_snapshot());
    EXPECT_EQ(tags(r), "BBBBBB");  // cached now, served from the snapshot's frames

    // Same file length, new generation.
    ASSERT_EQ(w.send('C'), 'o');
    ASSERT_EQ(w.send('k'), 'o');
    EXPECT_EQ(tags(r), "BBBBBB");  // cached pages keep working
    auto fenced = r.read_page(3);  // page 3 lives in the main file only
    ASSERT_FALSE(fenced);
    EXPECT_TRUE(fenced.error().is<StoreError::SnapshotFence>());
    EXPECT_EQ(fenced.error().message(), FENCE_GENERATION_ADVANCED);
    EXPECT_FALSE(r.is_cached(3));
    EXPECT_EQ(r.validate_ro_snapshot_fence().error().message(), FENCE_GENERATION_ADVANCED);
    EXPECT_EQ(r.revalidate_ro_snapshot_fence().error().message(), FENCE_GENERATION_ADVANCED);
    ASSERT_TRUE(*r.refresh_ro_snapshot());
    EXPECT_TRUE(r.read_page(3));
    EXPECT_EQ(tags(r), "CCCCCC");

    // A checkpoint that makes the main file longer reports the size first.
    ASSERT_EQ(w.send('g'), 'o');
    ASSERT_EQ(w.send('k'), 'o');
    r.set_cache_pages(1);
    auto longer = r.read_page(2);
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().message(), FENCE_SIZE_CHANGED);
    ASSERT_TRUE(*r.refresh_ro_snapshot());
    EXPECT_EQ(*r.db_size(), 11u);
    EXPECT_EQ(page_tag(*r.read_page(11), 11), 'G');
}

TEST(StoreSnapshot, WriterRestartAndJournalModeReaders) {
    TempDir dir;
    const std::string db = make_wal_db(dir);
    auto ro = Pager::open_read_only(db);
    ASSERT_TRUE(ro);
    {
        WriterProcess w(db);  // a new writer starts a new log: a new generation
        ASSERT_EQ(w.send('B'), 'o');
    }
    (*ro)->set_cache_pages(1);
    EXPECT_FALSE((*ro)->read_page(4));
    ASSERT_TRUE(*(*ro)->refresh_ro_snapshot());
    EXPECT_EQ(tags(**ro), "BBBBBB");

    // Without a log there is nothing to fence on: every refresh starts from an empty cache.
    const std::string jdb = dir.file("j.db");
    {
        auto p = must_open(jdb);
        build_state_a(*p);
    }
    auto jr = Pager::open_read_only(jdb);
    ASSERT_TRUE(jr);
    EXPECT_EQ(tags(**jr), "AAAAAA");
    ASSERT_TRUE(*(*jr)->refresh_ro_snapshot());
    EXPECT_EQ((*jr)->cached_page_count(), 0u);
    EXPECT_EQ(tags(**jr), "AAAAAA");
}

// The tag of one page read through a run reader ('?' for a read error).
char run_tag(PageRunReader& rr, uint32_t pg) {
    auto img = rr.page(pg);
    return img ? page_tag(PageImage(img->begin(), img->end()), pg) : '?';
}

// A run read before a commit or a checkpoint passed its fence checks: its pages are the
// snapshot's and keep being served. The next run, read after the change, is fenced with
// the error a single read gets, and a refresh drops what was read on the old snapshot.
TEST(StoreSnapshot, RunsAreFencedLikeSingleReads) {
    TempDir dir;
    for (const bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "wal" : "journal");
        const std::string db = wal ? make_wal_db(dir) : make_journal_db(dir);
        WriterProcess w(db);
        auto ro = Pager::open_read_only(db);
        ASSERT_TRUE(ro);
        Pager& r = **ro;
        r.set_cache_pages(1);
        PageRunReader rr(r);
        EXPECT_EQ(run_tag(rr, 4), 'A');  // the run holds pages 4..7
        ASSERT_EQ(w.send('B'), 'o');
        if (wal) {
            // The commit went to the log: the main file is still the snapshot's, and a run
            // read now (pages 8..9) is no mixture.
            EXPECT_EQ(run_tag(rr, 8), 'A');
            ASSERT_EQ(w.send('k'), 'o');
        }
        EXPECT_EQ(run_tag(rr, wal ? 9 : 5), 'A');
        auto fenced = rr.page(wal ? 3 : 8);
        ASSERT_FALSE(fenced);
        EXPECT_EQ(fenced.error().message(), wal ? FENCE_GENERATION_ADVANCED : FENCE_MAIN_FILE_CHANGED);
        EXPECT_FALSE(rr.page(9));
        ASSERT_TRUE(*r.refresh_ro_snapshot());
        std::string all;
        for (uint32_t pg = 4; pg <= 9; ++pg) all += run_tag(rr, pg);
        EXPECT_EQ(all, "BBBBBB");
    }
}

// In rollback-journal mode commits rewrite the main file in place: a reader's snapshot
// ends with the first commit after it, and a hot journal (a commit under way, or one a
// dead writer left for recovery) fences every main-file read.
TEST(StoreSnapshot, JournalModeReadersAreFencedByCommits) {
    TempDir dir;
    const std::string db = make_journal_db(dir);
    auto ro = Pager::open_read_only(db);
    ASSERT_TRUE(ro);
    Pager& r = **ro;
    r.set_cache_pages(1);
    EXPECT_EQ(tags(r), "AAAAAA");
    {
        WriterProcess w(db);
        ASSERT_EQ(w.send('B'), 'o');
        auto fenced = r.read_page(4);
        ASSERT_FALSE(fenced);
        EXPECT_EQ(fenced.error().message(), FENCE_MAIN_FILE_CHANGED);
        ASSERT_TRUE(*r.refresh_ro_snapshot());
        EXPECT_EQ(tags(r), "BBBBBB");
    }
    // A writer killed with its journal hot: nothing can be read until a writer recovers.
    int status = run_child([&] {
        auto p = Pager::open(db);
        if (!p) return 3;
        arm_crash(CrashPoint::DbPagesHalfWritten);
        (void)write_state_b(**p);
        return 4;
    });
    ASSERT_TRUE(killed_by_sigkill(status));
    ASSERT_TRUE(*r.refresh_ro_snapshot());
    auto hot = r.read_page(4);
    ASSERT_FALSE(hot);
    EXPECT_EQ(hot.error().message(), FENCE_COMMIT_IN_PROGRESS);
    must_open(db).reset();  // recovery
    ASSERT_TRUE(*r.refresh_ro_snapshot());
    EXPECT_EQ(tags(r), "BBBBBB");
}

// The reader refreshes, then reads all six pages again and again on that one snapshot
// (its cache holds one page, so the reads go to the files) while the writer commits whole
// versions and checkpoints. Every read either fails with the fence or shows the version
// the snapshot was taken at: never pages of two versions, never a page from the future.
class BusyWriter : public ::testing::TestWithParam<bool> {
protected:
    struct Seen {
        int snapshots = 0, fences = 0, mixtures = 0;
        std::string example;
    };

    // Runs the writer against a fresh reader; reader_for(pager) is called once per
    // snapshot and gives the function that reads one page's tag on it ('!' when fenced).
    template <class ReaderFor>
    Seen watch(ReaderFor&& reader_for) {
        const bool wal = GetParam();
        TempDir dir;
        const std::string db = wal ? make_wal_db(dir) : make_journal_db(dir);
        // Journal-mode commits flush four times; fewer of them cover the same ground.
        WriterProcess w(db, wal ? 500 : 150);
        auto ro = Pager::open_read_only(db);
        EXPECT_TRUE(ro);
        if (!ro) return {};
        Pager& r = **ro;
        r.set_cache_pages(1);
        EXPECT_EQ(w.send('s'), 'o');
        Seen out;
        for (int i = 0; i < 100000 && !w.finished(); ++i) {
            (void)r.refresh_ro_snapshot();
            ++out.snapshots;
            auto tag_of = reader_for(r);
            std::string seen;
            bool fenced = false;
            for (int pass = 0; pass < 30 && !fenced; ++pass) {
                for (uint32_t pg = 4; pg <= 9 && !fenced; ++pg) {
                    const char tag = tag_of(pg);
                    if (tag == '!') {
                        fenced = true;
                    } else {
                        seen += tag;
                    }
                }
            }
            out.fences += fenced;
            if (!seen.empty() && seen.find_first_not_of(seen[0]) != std::string::npos) {
                ++out.mixtures;
                out.example = seen;
            }
        }
        return out;
    }

    // The tag of a page read, or '!' for the fence (any other error fails the test).
    template <class Image>
    static char tag_or_fence(const StoreResult<Image>& img, uint32_t pg) {
        if (img) return page_tag(PageImage(img->begin(), img->end()), pg);
        EXPECT_TRUE(img.error().template is<StoreError::SnapshotFence>()) << img.error().message();
        return '!';
    }
};

TEST_P(BusyWriter, NeverShowsAMixture) {
    const Seen seen = watch([](Pager& r) { return [&r](uint32_t pg) { return tag_or_fence(r.read_page(pg), pg); }; });
    EXPECT_EQ(seen.mixtures, 0) << "e.g. " << seen.example;
    EXPECT_GT(seen.snapshots, 1);
    RecordProperty("fenced_snapshots", seen.fences);
}

// The same through one run reader per snapshot: pages come a run at a time, each run read
// between two fence checks, the check after one run standing for the check before the next.
TEST_P(BusyWriter, RunsNeverShowAMixture) {
    const Seen seen = watch([](Pager& r) {
        return [rr = std::make_shared<PageRunReader>(r)](uint32_t pg) { return tag_or_fence(rr->page(pg), pg); };
    });
    EXPECT_EQ(seen.mixtures, 0) << "e.g. " << seen.example;
    EXPECT_GT(seen.snapshots, 1);
}

INSTANTIATE_TEST_SUITE_P(BothModes, BusyWriter, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wal" : "journal"; });

}  // namespace
