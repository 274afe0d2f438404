// The id index keeps digests of ids, not the ids: two ids whose digests collide are both
// candidates of either lookup, and every statement still sees exactly the rows a scan
// would, whether the index was built here or adopted from the sidecar.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/session/conn.hpp"
#include "engine/index/digest_multimap.hpp"
#include "engine/sharing/sharing.hpp"
#include "store/store.hpp"
#include "tests/cpp/engine/session/statement_text.hpp"

using namespace vuv::engine;

namespace {

// Two different ids with one digest, found by a birthday search (about 60,000 tries).
std::pair<std::string, std::string> colliding_ids() {
    std::unordered_map<DigestMultimap::Digest, std::string> seen;
    for (int n = 0;; ++n) {
        std::string id = "id" + std::to_string(n);
        auto [it, fresh] = seen.emplace(DigestMultimap::digest_of(id), id);
        if (!fresh) return {it->second, id};
    }
}

class IdDigestTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("vuv_id_digest_" + std::to_string(::getpid()) + "_" +
                                                         testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "t.db").string();
        auto c = Connection::open(path_);
        ASSERT_TRUE(c) << c.error().render();
        conn_ = std::move(*c);
    }
    void TearDown() override {
        conn_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::string run(const std::string& sql, std::vector<Value> params = {}) {
        return statement_text(*conn_, sql, std::move(params));
    }

    std::filesystem::path dir_;
    std::string path_;
    std::unique_ptr<Connection> conn_;
};

TEST_F(IdDigestTest, CollidingIdsAreToldApartByTheirRows) {
    const auto [a, b] = colliding_ids();
    ASSERT_NE(a, b);
    ASSERT_EQ(DigestMultimap::digest_of(a), DigestMultimap::digest_of(b));
    ASSERT_EQ(run("CREATE TABLE t (id TEXT, body TEXT)"), "");
    for (const auto& [id, body] :
         std::vector<std::pair<std::string, std::string>>{{a, "a1"}, {b, "b1"}, {a, "a2"}, {"other", "o"}}) {
        ASSERT_EQ(run("INSERT INTO t (id, body) VALUES (?, ?)", {text_value(id), text_value(body)}), "rowcount=1");
    }
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"SELECT body FROM t WHERE id = '" + a + "'", "('a1') ('a2')"},
        {"SELECT body FROM t WHERE id = '" + b + "' LIMIT 1", "('b1')"},
        // Rows come in the list's order: b's row is not taken for a, whose digest it shares.
        {"SELECT body FROM t WHERE id IN ('" + b + "', '" + a + "')", "('b1') ('a1') ('a2')"},
        {"UPDATE t SET body = 'b2' WHERE id = '" + b + "'", "rowcount=1"},
        {"DELETE FROM t WHERE id = '" + a + "'", "rowcount=2"},
        {"SELECT id, body FROM t WHERE id = '" + b + "'", "('" + b + "', 'b2')"},
        {"SELECT body FROM t WHERE id = '" + a + "'", ""},
        {"SELECT COUNT(*) FROM t", "(2)"},
    };
    for (const auto& [sql, want] : steps) EXPECT_EQ(run(sql), want) << sql;
}

TEST_F(IdDigestTest, DistinctIdsSharingADigestArePersistedAndAdopted) {
    const auto [a, b] = colliding_ids();
    ASSERT_EQ(run("CREATE TABLE t (id TEXT, k TEXT)"), "");
    ASSERT_EQ(run("CREATE INDEX t_k ON t (k)"), "");
    ASSERT_EQ(run("INSERT INTO t (id, k) VALUES (?, 'x')", {text_value(a)}), "rowcount=1");
    ASSERT_EQ(run("INSERT INTO t (id, k) VALUES (?, 'y')", {text_value(b)}), "rowcount=1");
    ASSERT_TRUE(conn_->persist_col_indexes());
    conn_.reset();
    auto c = Connection::open_read_only(path_);
    ASSERT_TRUE(c) << c.error().render();
    conn_ = std::move(*c);
    // Two rows under one digest, yet no id repeats: the file holds the whole index.
    EXPECT_TRUE(conn_->id_index_ready("t"));
    conn_->store().reset_full_scan_count();
    EXPECT_EQ(run("SELECT k FROM t WHERE id = '" + a + "'"), "('x')");
    EXPECT_EQ(run("SELECT k FROM t WHERE id = '" + b + "' LIMIT 1"), "('y')");
    EXPECT_EQ(conn_->store().full_scan_count(), 0u);
}

}  // namespace
