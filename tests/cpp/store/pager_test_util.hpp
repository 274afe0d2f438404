// Helpers shared by the pager, journal and log tests: temporary folders, tagged page
// images, child processes and the crash hook.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "store/crash_point.hpp"
#include "store/pager.hpp"

namespace store_test {

using namespace vuv::store;

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/vuv_store_XXXXXX";
        char* p = ::mkdtemp(tmpl);
        if (!p) throw std::runtime_error("mkdtemp failed");
        path = p;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

inline PageImage tagged_page(char tag, uint32_t page_no) {
    PageImage img(PAGE_SIZE, 0);
    for (size_t i = 0; i < 64; ++i) img[i] = uint8_t(tag);
    put_be32(img.data() + 64, page_no);
    return img;
}

// The tag of a page written by tagged_page, or 0 when the page is not one of them.
inline char page_tag(const PageImage& img, uint32_t page_no) {
    if (get_be32(img.data() + 64) != page_no) return 0;
    for (size_t i = 1; i < 64; ++i)
        if (img[i] != img[0]) return 0;
    return char(img[0]);
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline uint64_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Runs fn in a child process; returns its wait status. The child never returns into the
// test framework: it leaves with _exit(fn()).
inline int run_child(const std::function<int()>& fn) {
    fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = fn();
        } catch (...) {
            code = 99;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

inline bool killed_by_sigkill(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
inline bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The crash hook: the first time the target point is reached the process dies at once,
// as it would from a power cut between two system calls.
inline std::atomic<int> g_target{-1};
inline void crash_hook(CrashPoint p) {
    if (int(p) == g_target.load()) ::kill(::getpid(), SIGKILL);
}
inline void arm_crash(CrashPoint p) {
    g_target.store(int(p));
    set_crash_hook(&crash_hook);
}

inline std::unique_ptr<Pager> must_open(const std::string& path) {
    auto p = Pager::open(path);
    if (!p) ADD_FAILURE() << "open failed: " << p.error().message();
    return p ? std::move(*p) : nullptr;
}

// State "A": db_size 9, pages 4..9 tagged 'A'. State "B" (the transaction under test):
// db_size 11, pages 4..11 tagged 'B'.
inline void build_state_a(Pager& p) {
    ASSERT_TRUE(p.begin_write());
    for (uint32_t pg = 4; pg <= 9; ++pg) {
        auto n = p.extend_file();
        ASSERT_TRUE(n);
        ASSERT_EQ(*n, pg);
        ASSERT_TRUE(p.write_page(pg, tagged_page('A', pg)));
    }
    ASSERT_TRUE(p.commit());
}

// Writes transaction B; with `explicit_tx` false the pages are changed before begin_write,
// the way the auto-committing operations of the layer above do it.
inline bool write_state_b(Pager& p, bool explicit_tx = true) {
    if (explicit_tx && !p.begin_write()) return false;
    for (uint32_t pg = 4; pg <= 9; ++pg)
        if (!p.write_page(pg, tagged_page('B', pg))) return false;
    for (uint32_t pg = 10; pg <= 11; ++pg) {
        auto n = p.extend_file();
        if (!n || *n != pg) return false;
        if (!p.write_page(pg, tagged_page('B', pg))) return false;
    }
    if (!explicit_tx && !p.begin_write()) return false;
    return bool(p.commit());
}

// 'A' or 'B' when the database is wholly in that state, otherwise a description.
inline std::string db_state(Pager& p) {
    auto dbs = p.db_size();
    if (!dbs) return "db_size error: " + dbs.error().message();
    char want;
    if (*dbs == 9) {
        want = 'A';
    } else if (*dbs == 11) {
        want = 'B';
    } else {
        return "db_size " + std::to_string(*dbs);
    }
    for (uint32_t pg = 4; pg <= *dbs; ++pg) {
        auto img = p.read_page(pg);
        if (!img) return "page " + std::to_string(pg) + ": " + img.error().message();
        if (page_tag(*img, pg) != want) {
            return std::string("mixture: db_size says ") + want + " but page " + std::to_string(pg) + " has tag '" +
                   page_tag(*img, pg) + "'";
        }
    }
    return std::string(1, want);
}

}  // namespace store_test
