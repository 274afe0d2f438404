// Random transaction sequences killed at a random crash point, in both journal modes:
// after reopening, the database must equal the state after the last transaction the
// child reported as finished, or the state after the one it was in, and nothing else.
#include <fcntl.h>

#include <map>
#include <random>

#include "store/wal.hpp"
#include "tests/cpp/store/pager_test_util.hpp"

using namespace store_test;

namespace {

// Expected contents: the workload never touches pages 1 to 3, so db_size starts at 3 and only
// pages from 4 on are tracked, each with the step that last wrote it.
struct Model {
    uint32_t db_size = 3;
    std::map<uint32_t, uint32_t> version;  // page -> version written into it
    bool operator==(const Model&) const = default;
};

// The page number at offset 64 and a byte at 100 mixing version and page make an image on the
// wrong page, or a stale one, differ from what read_model rebuilds.
PageImage versioned_page(uint32_t page_no, uint32_t version) {
    PageImage img(PAGE_SIZE, 0);
    put_be32(img.data(), version);
    put_be32(img.data() + 64, page_no);
    img[100] = uint8_t(version * 31 + page_no);
    return img;
}

// One step of the random workload. The same generator drives the child (which does it)
// and the parent (which only updates the model).
struct Step {
    std::vector<uint32_t> rewrite;
    int extend = 0;
    bool rollback = false;
    bool checkpoint = false;
};

// Rewrites 0 to 4 existing pages (repeats allowed), appends 0 to 3, rolls back one step in five
// and checkpoints after one in three; the number of rng draws depends on db_size, so a replayed
// seed gives the same steps only if the model evolves identically, and with db_size 3 nothing is
// rewritten.
Step next_step(std::mt19937& rng, const Model& m) {
    Step s;
    const uint32_t existing = m.db_size > 3 ? m.db_size - 3 : 0;
    const int n = existing ? int(rng() % 5) : 0;
    for (int i = 0; i < n; ++i) s.rewrite.push_back(4 + rng() % existing);
    s.extend = int(rng() % 4);
    s.rollback = rng() % 5 == 0;
    s.checkpoint = rng() % 3 == 0;
    return s;
}

// A rolled-back step changes nothing; appended pages are numbered from db_size + 1, which the
// model expects extend_file to hand out in order.
void apply(Model& m, const Step& s, uint32_t version) {
    if (s.rollback) return;
    for (uint32_t pg : s.rewrite) m.version[pg] = version;
    for (int i = 0; i < s.extend; ++i) m.version[++m.db_size] = version;
}

// Any failure returns false; a checkpoint is tried only after a successful commit, never after a
// rollback.
bool run_step(Pager& p, const Step& s, uint32_t version) {
    if (!p.begin_write()) return false;
    for (uint32_t pg : s.rewrite)
        if (!p.write_page(pg, versioned_page(pg, version))) return false;
    for (int i = 0; i < s.extend; ++i) {
        auto pg = p.extend_file();
        if (!pg || !p.write_page(*pg, versioned_page(*pg, version))) return false;
    }
    if (s.rollback) return bool(p.rollback());
    if (!p.commit()) return false;
    return !s.checkpoint || bool(p.checkpoint());
}

// Rebuilds the model from disk, giving nullopt if the size or a page cannot be read, or a page
// differs from the image its own version predicts, trailer included.
std::optional<Model> read_model(Pager& p) {
    Model m;
    auto dbs = p.db_size();
    if (!dbs) return std::nullopt;
    m.db_size = *dbs;
    for (uint32_t pg = 4; pg <= m.db_size; ++pg) {
        auto img = p.read_page(pg);
        if (!img || get_be32(img->data() + 64) != pg) return std::nullopt;
        const uint32_t v = get_be32(img->data());
        PageImage want = versioned_page(pg, v);
        stamp_page_trailer(want.data());
        if (*img != want) return std::nullopt;
        m.version[pg] = v;
    }
    return m;
}

std::atomic<int> g_countdown{0};
// Runs at every crash point; fetch_sub returns the old value, so the kill_after-th call kills the
// child, and a child that passes fewer points finishes all steps and exits 0.
void countdown_hook(CrashPoint) {
    if (g_countdown.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
}

class CrashFuzz : public ::testing::TestWithParam<bool> {};

TEST_P(CrashFuzz, RandomWorkloadsSurviveRandomKills) {
    const bool wal = GetParam();
    constexpr int STEPS = 12;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        TempDir dir;
        const std::string db = dir.file("f.db");
        {
            auto p = must_open(db);
            if (wal) {
                ASSERT_TRUE(p->enable_wal_mode());
            }
        }
        // The child writes one byte per finished transaction.
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        std::mt19937 kill_rng(seed * 7919);
        // Between 1 and 72 crash points are passed before the kill.
        const int kill_after = 1 + int(kill_rng() % (STEPS * 6));
        int status = run_child([&] {
            ::close(progress[0]);
            auto p = Pager::open(db);
            if (!p) return 3;
            // Armed after the open, so crash points reached while opening are not counted.
            g_countdown = kill_after;
            set_crash_hook(&countdown_hook);
            std::mt19937 rng(seed);
            Model m;
            for (int t = 1; t <= STEPS; ++t) {
                Step s = next_step(rng, m);
                if (!run_step(**p, s, t)) return 4;
                apply(m, s, t);
                char c = 'o';
                if (::write(progress[1], &c, 1) != 1) return 5;
            }
            return 0;
        });
        ::close(progress[1]);
        // With the parent's write end closed, read returns end-of-file once the child is gone, so
        // done counts the transactions it finished.
        int done = 0;
        char c;
        while (::read(progress[0], &c, 1) == 1) ++done;
        ::close(progress[0]);
        // Exits 3, 4 or 5 mean the child failed on its own, and fail the test.
        ASSERT_TRUE(killed_by_sigkill(status) || exited_ok(status)) << "seed " << seed << " status " << status;

        // Replays the seed: after ends as the state after transaction done + 1, the one in flight,
        // and before as the state after done; with done = 2, t runs 1 to 3.
        std::mt19937 rng(seed);
        Model before, after;
        for (int t = 1; t <= STEPS && t <= done + 1; ++t) {
            Step s = next_step(rng, after);
            before = after;
            apply(after, s, t);
        }
        // All steps finished, so no transaction was in flight and only the final state is valid.
        if (done == STEPS) before = after;
        auto p = must_open(db);
        ASSERT_TRUE(p);
        auto got = read_model(*p);
        ASSERT_TRUE(got) << "seed " << seed << ": unreadable or mixed pages";
        EXPECT_TRUE(*got == before || *got == after)
            << "seed " << seed << " done " << done << " db_size " << got->db_size << " (before " << before.db_size
            << ", after " << after.db_size << ")";
        // The journal mode survives the kill and the reopen.
        EXPECT_EQ(p->is_wal_mode(), wal);
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, CrashFuzz, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wal" : "journal"; });

}  // namespace
