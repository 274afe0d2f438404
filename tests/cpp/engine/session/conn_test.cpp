// Connection core: the write filter, the RawConn gate, result records, and SQL texts
// through execute_inner / executemany (routing, the transaction state machine, the
// statement and count caches, refresh of a reader's view).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/session/conn.hpp"
#include "tests/cpp/engine/session/statement_text.hpp"
#include "store/store.hpp"

using namespace vuv::engine;

namespace {

TEST(ConnClassify, WriteFilterReadsTheFirstWordAsTheParserDoes) {
    struct Case {
        const char* upper;
        bool write;
    };
    const Case cases[] = {
        {"INSERT INTO T (A) VALUES (1)", true},
        {"INSERT", true},
        {"INSERT\nINTO T (A) VALUES (1)", true},
        {"INSERT\tINTO T", true},
        {"UPDATE T SET A = 1", true},
        {"DELETE FROM T", true},
        {"CREATE TABLE T (A)", true},
        {"CREATE  TABLE T (A)", true},
        {"ALTER TABLE T ADD B", true},
        {"DROP TABLE T", true},
        {"DROP", true},
        {"-- NOTE\nINSERT INTO T", true},
        {"-- ONE\n  -- TWO\n\tDELETE FROM T", true},
        {"\xC2\xA0INSERT INTO T", true},  // NO-BREAK SPACE is white space to the lexer
        {"[INSERT] INTO T", true},
        {"[DELETE]FROM T", true},
        {"SELECT * FROM T", false},
        {"INSERTS", false},
        {"INSERT_X", false},
        {"REPLACE INTO T", false},
        {"WITH X AS (SELECT 1) INSERT", false},
        {"PRAGMA QUERY_ONLY=0", false},
        {"VACUUM", false},
        {"EXPLAIN INSERT INTO T", false},
        {"-- INSERT", false},
        {"(INSERT)", false},
        {"[]INSERT", false},
        {"[INSERT", false},
        {"", false},
        {"\xFF"
         "INSERT",
         false},
        // Two- and three-byte blanks are skipped whole.
        {"\xC2\x85"
         "DELETE FROM T",
         true},
        {"\xE3\x80\x80"
         "DELETE FROM T",
         true},
        {"\xE2\x80\xA8\xE2\x80\xAF"
         "DROP TABLE T",
         true},
        // Invalid bytes are not blanks: an overlong or surrogate form stops the scan, and a
        // sequence cut off at the end is read no further than the text.
        {"\xC0\xA0"
         "INSERT INTO T",
         false},
        {"\xE0\x80\xA0"
         "INSERT INTO T",
         false},
        {"\xED\xA0\x80"
         "INSERT INTO T",
         false},
        {"\x80"
         "INSERT INTO T",
         false},
        {"\xE3\x80", false},
        {" \xF0\x9F", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_write_sql(c.upper), c.write) << c.upper;
}

TEST(ConnClassify, RawConnGate) {
    struct Case {
        bool switch_before;
        const char* sql;
        RawConn::GateKind kind;
        bool switch_after;
        const char* trimmed;  // for Pass
    };
    using K = RawConn::GateKind;
    const Case cases[] = {
        {false, "PRAGMA query_only", K::Report, false, ""},
        {true, "  pragma QUERY_ONLY ", K::Report, true, ""},
        {false, "PRAGMA query_only=1", K::Handled, true, ""},
        {false, "PRAGMA query_only = TRUE;", K::Handled, true, ""},
        {false, "pragma query_only=on", K::Handled, true, ""},
        {true, "PRAGMA query_only = yes", K::Handled, false, ""},
        {true, "PRAGMA query_only=0", K::Handled, false, ""},
        {true, "INSERT INTO t (a) VALUES (1)", K::Refused, true, ""},
        {true, "-- c\ninsert into t (a) VALUES (1)", K::Refused, true, ""},
        {true, " SELECT * FROM t ", K::Pass, true, "SELECT * FROM t"},
        {false, "\n INSERT INTO t (a) VALUES (1)\t", K::Pass, false, "INSERT INTO t (a) VALUES (1)"},
        {true, "PRAGMA journal_mode", K::Pass, true, "PRAGMA journal_mode"},
    };
    for (const auto& c : cases) {
        // The switch is copied because gate may change it, and the copy is compared with
        // switch_after below.
        bool sw = c.switch_before;
        RawConn::Gate g = RawConn::gate(sw, c.sql);
        EXPECT_EQ(g.kind, c.kind) << c.sql;
        EXPECT_EQ(sw, c.switch_after) << c.sql;
        if (c.kind == K::Report) EXPECT_EQ(g.flag, c.switch_before) << c.sql;
        if (c.kind == K::Pass) EXPECT_EQ(g.trimmed, c.trimmed) << c.sql;
    }
}

// An empty state still has a column list, just an empty one, with rowcount -1 and no lastrowid.
// from_rows shares one column list among all rows, and write_cursor takes WriteResult's 7 as
// lastrowid and 3 as rowcount.
TEST(ConnClassify, CursorStateConstructors) {
    CursorState e = CursorState::empty();
    EXPECT_TRUE(e.columns && e.columns->empty());
    EXPECT_TRUE(e.rows.empty());
    EXPECT_EQ(e.rowcount, -1);
    EXPECT_FALSE(e.lastrowid);

    CursorState r = CursorState::from_rows({"a", "b"}, {{int_value(1), text_value("x")}, {null_value(), int_value(2)}});
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[1].columns.get(), r.columns.get());  // one shared name list
    EXPECT_EQ(*r.columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.rowcount, -1);

    CursorState w = CursorState::write_cursor(WriteResult{7, 3});
    EXPECT_EQ(w.lastrowid, 7);
    EXPECT_EQ(w.rowcount, 3);
    EXPECT_TRUE(w.rows.empty() && w.columns->empty());

    CursorState q = CursorState::query_only_report(true);
    EXPECT_EQ(*q.columns, std::vector<std::string>{"query_only"});
    ASSERT_EQ(q.rows.size(), 1u);
    // The report is one row holding 1 for true.
    EXPECT_EQ(int_of(q.rows[0].values[0]), 1);
}

// ---- SQL through a connection ----------------------------------------------------------

class ConnTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The path carries the process id and test name, so parallel processes and tests never
        // share a file. Leftovers from an earlier run are removed first.
        dir_ = std::filesystem::temp_directory_path() /
               ("vuv_conn_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "t.db").string();
        reopen();
    }
    void TearDown() override {
        conn_.reset();
        std::filesystem::remove_all(dir_);
    }
    void reopen() {
        // The old connection is closed before the same path is opened again.
        conn_.reset();
        auto c = Connection::open(path_);
        ASSERT_TRUE(c) << c.error().render();
        conn_ = std::move(*c);
    }

    // on points at another connection, such as a reader; by default the test's own connection is
    // used.
    std::string run(const std::string& sql, std::vector<Value> params = {}, Connection* on = nullptr) {
        return statement_text(on ? *on : *conn_, sql, std::move(params));
    }

    std::filesystem::path dir_;
    std::string path_;
    std::unique_ptr<Connection> conn_;
};

// Only bare BEGIN, with blanks around it, and the IMMEDIATE and EXCLUSIVE forms start a
// transaction; "BEGIN;" and BEGIN TRANSACTION are rejected. The rolled-back 1 leaves the count at
// 0, so only the committed 2 remains.
TEST_F(ConnTest, TransactionStateMachine) {
    ASSERT_EQ(run("CREATE TABLE t (a INTEGER)"), "");
    struct Step {
        const char* sql;
        const char* result;
        bool in_transaction;
    };
    const Step steps[] = {
        {"COMMIT", "error: cannot commit - no transaction is active", false},
        {"ROLLBACK", "error: cannot rollback - no transaction is active", false},
        {" begin ", "", true},
        {"BEGIN IMMEDIATE", "error: cannot start a transaction within a transaction", true},
        {"INSERT INTO t (a) VALUES (1)", "rowcount=1", true},
        {"ROLLBACK", "", false},
        {"SELECT COUNT(*) FROM t", "(0)", false},
        {"BEGIN EXCLUSIVE", "", true},
        {"INSERT INTO t (a) VALUES (2)", "rowcount=1", true},
        {"COMMIT", "", false},
        {"BEGIN;", "error: unsupported statement type: 'BEGIN'", false},
        {"BEGIN TRANSACTION", "error: unsupported statement type: 'BEGIN'", false},
        {"SELECT a FROM t", "(2)", false},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(run(s.sql), s.result) << s.sql;
        EXPECT_EQ(conn_->in_transaction(), s.in_transaction) << s.sql;
    }
}

// ROLLBACK must undo the new table in both the catalog and the root map, and free the label the
// rolled-back row took. The reopen shows the same state survived on disk, with x recreated using
// other columns.
TEST_F(ConnTest, RollbackRestoresCatalogRootsAndLabelMarks) {
    ASSERT_EQ(run("CREATE TABLE m (vec_label INTEGER PRIMARY KEY, t TEXT)"), "");
    ASSERT_EQ(run("INSERT INTO m (t) VALUES ('a')"), "rowcount=1");
    ASSERT_EQ(run("BEGIN"), "");
    ASSERT_EQ(run("CREATE TABLE x (a TEXT)"), "");
    ASSERT_EQ(run("INSERT INTO m (t) VALUES ('b')"), "rowcount=1");
    ASSERT_EQ(run("ROLLBACK"), "");
    EXPECT_FALSE(conn_->state_for_tests().catalog_.has_table("x"));
    EXPECT_FALSE(conn_->state_for_tests().roots_.contains("x"));
    // the label of the rolled-back row is free again, in memory as on disk
    auto r = conn_->execute_inner("INSERT INTO m (t) VALUES ('c')", {}, std::nullopt);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->lastrowid, 2);
    ASSERT_EQ(run("CREATE TABLE x (b INTEGER)"), "");
    reopen();
    EXPECT_EQ(run("SELECT vec_label, t FROM m ORDER BY vec_label"), "(1, 'a') (2, 'c')");
    EXPECT_EQ(run("INSERT INTO x (b) VALUES (5)"), "rowcount=1");
}

// The CREATE plus 255 distinct SELECTs fill the cache to 256 entries. The next new text clears the
// cache and keeps only itself, leaving 1.
TEST_F(ConnTest, StatementCacheStartsOverAt256) {
    ASSERT_EQ(run("CREATE TABLE t (a INTEGER)"), "");  // parsed and cached like any text
    for (int i = 0; i < 255; ++i) ASSERT_EQ(run("SELECT a FROM t LIMIT " + std::to_string(i)), "");
    EXPECT_EQ(conn_->state_for_tests().statement_cache_.size(), 256u);
    ASSERT_EQ(run("SELECT a FROM t LIMIT 999"), "");
    EXPECT_EQ(conn_->state_for_tests().statement_cache_.size(), 1u);
    // a failing parse caches nothing; a long text is not kept
    EXPECT_NE(run("SELEKT 1").find("error:"), std::string::npos);
    // The 20000-character text runs but is not stored, so the size stays 1.
    EXPECT_EQ(run("SELECT a FROM t WHERE a = '" + std::string(20000, 'x') + "'"), "");
    EXPECT_EQ(conn_->state_for_tests().statement_cache_.size(), 1u);
    auto cached = conn_->parse_cached("SELECT a FROM t LIMIT 999");
    ASSERT_TRUE(cached);
    EXPECT_TRUE(std::holds_alternative<SelectStmt>(*cached));
}

// Repeating the same filtered COUNT visits no cells, so the answer comes from the cache. An
// UPDATE, a DELETE inside a transaction, and the ROLLBACK each change the answer, and the counts
// must follow every change. Only the body filter ends up held.
TEST_F(ConnTest, CountCacheAnswersWithoutScanningAndDropsOnWrites) {
    ASSERT_EQ(run("CREATE TABLE t (id TEXT, n INTEGER, body TEXT)"), "");
    ASSERT_EQ(run("CREATE INDEX t_n ON t (n)"), "");
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(run("INSERT INTO t (id, n, body) VALUES (?, ?, ?)",
                      {text_value("r" + std::to_string(i)), int_value(i % 3), text_value(i % 2 ? "odd" : "even")}),
                  "rowcount=1");
    auto& store = conn_->store();
    EXPECT_EQ(run("SELECT COUNT(*) AS c FROM t WHERE body = 'odd'"), "(15)");
    store.reset_cells_visited_count();
    EXPECT_EQ(run("SELECT COUNT(*) AS c FROM t WHERE body = 'odd'"), "(15)");
    EXPECT_EQ(store.cells_visited_count(), 0u);
    EXPECT_EQ(run("SELECT COUNT(*) FROM t"), "(30)");
    ASSERT_EQ(run("UPDATE t SET body = 'odd' WHERE id = 'r0'"), "rowcount=1");
    EXPECT_EQ(run("SELECT COUNT(*) AS c FROM t WHERE body = 'odd'"), "(16)");
    ASSERT_EQ(run("BEGIN"), "");
    ASSERT_EQ(run("DELETE FROM t WHERE body = 'odd'"), "rowcount=16");
    EXPECT_EQ(run("SELECT COUNT(*) AS c FROM t WHERE body = 'odd'"), "(0)");
    EXPECT_EQ(run("SELECT COUNT(*) FROM t"), "(14)");
    ASSERT_EQ(run("ROLLBACK"), "");
    EXPECT_EQ(run("SELECT COUNT(*) AS c FROM t WHERE body = 'odd'"), "(16)");
    EXPECT_EQ(run("SELECT COUNT(*) FROM t"), "(30)");
    EXPECT_EQ(conn_->state_for_tests().filtered_count_cache_.size(), 1u);
}

TEST_F(ConnTest, ExecutemanyPaths) {
    ASSERT_EQ(run("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER)"), "");
    auto many = [&](const std::string& sql, std::vector<std::vector<Value>> lists) -> std::string {
        auto r = conn_->executemany(sql, std::move(lists));
        if (!r) return "error: " + r.error().render();
        return "rowcount=" + std::to_string(r->rowcount);
    };
    // An empty parameter list runs nothing and reports rowcount -1.
    EXPECT_EQ(many("DELETE FROM t", {}), "rowcount=-1");
    EXPECT_EQ(
        many("INSERT INTO t (id, n) VALUES (?, ?)", {{text_value("a"), int_value(1)}, {text_value("b"), int_value(2)}}),
        "rowcount=2");
    // The rowcount sums the rows each list matched: "a" matches one row and "zz" matches none,
    // giving 1.
    EXPECT_EQ(
        many("UPDATE t SET n = ? WHERE id = ?", {{int_value(5), text_value("a")}, {int_value(6), text_value("zz")}}),
        "rowcount=1");
    EXPECT_FALSE(conn_->in_transaction());
    EXPECT_EQ(many("INSERTX INTO t (id) VALUES (?)", {{text_value("c")}}).substr(0, 6), "error:");
    // A list with a surplus value fails the whole batch. The SELECT below shows "c" was not kept,
    // and the first UPDATE list, which set b to 9, was undone as well.
    EXPECT_EQ(many("INSERT INTO t (id) VALUES (?)", {{text_value("c")}, {text_value("a"), int_value(1)}}),
              "error: Incorrect number of bindings supplied: 1 surplus parameter(s)");
    EXPECT_EQ(many("UPDATE t SET n = ? WHERE id = ?",
                   {{int_value(9), text_value("b")}, {text_value("x"), text_value("b"), int_value(1)}})
                  .substr(0, 6),
              "error:");
    EXPECT_FALSE(conn_->in_transaction());
    EXPECT_EQ(run("SELECT id, n FROM t ORDER BY id"), "('a', 5) ('b', 2)");
    ASSERT_EQ(run("BEGIN"), "");
    // Inside an explicit transaction, executemany leaves the transaction open instead of
    // committing it.
    EXPECT_EQ(many("INSERT INTO t (id, n) VALUES (?, ?)", {{text_value("d"), int_value(4)}}), "rowcount=1");
    EXPECT_TRUE(conn_->in_transaction());
    ASSERT_EQ(run("COMMIT"), "");
    conn_->state_for_tests().query_only_ = true;
    EXPECT_EQ(many("INSERT INTO t (id) VALUES (?)", {{text_value("e")}}),
              "error: attempt to write a readonly database");
}

// Adding a column that already exists fails. The maintenance words all run and return no result,
// and VACUUM is still allowed under query_only. A write is refused even when a newline follows its
// first word, while WITH is rejected as unsupported rather than as a write.
TEST_F(ConnTest, MaintenanceWordsAndQueryOnly) {
    ASSERT_EQ(run("CREATE TABLE t (a TEXT)"), "");
    ASSERT_EQ(run("ALTER TABLE t ADD COLUMN b TEXT"), "");
    ASSERT_EQ(run("ALTER TABLE t ADD COLUMN b TEXT").substr(0, 6), "error:");
    for (const char* sql : {"VACUUM", "vacuum ;;", "ANALYZE", "REINDEX t", "EXPLAIN QUERY PLAN SELECT x"})
        EXPECT_EQ(run(sql), "") << sql;
    conn_->state_for_tests().query_only_ = true;
    EXPECT_EQ(run("VACUUM"), "");
    EXPECT_EQ(run("insert\ninto t (a) VALUES ('x')"), "error: attempt to write a readonly database");
    EXPECT_EQ(run("WITH x AS (SELECT 1) SELECT 1"), "error: CTEs (WITH ... AS) are not supported in this SQL subset");
}

// The reader starts in query-only mode. refresh_read_view returns false while nothing has been
// committed, and the index readiness survives that call. After the writer commits, the reader
// keeps its old view until a refresh returns true.
TEST_F(ConnTest, ReaderRefreshAndRefusals) {
    // In write-ahead mode a reader can tell that nothing changed, and keeps its view while
    // the writer commits.
    ASSERT_EQ(run("PRAGMA journal_mode=WAL"), "('wal')");
    ASSERT_EQ(run("CREATE TABLE t (id TEXT, n INTEGER)"), "");
    ASSERT_EQ(run("CREATE INDEX t_n ON t (n)"), "");
    ASSERT_EQ(run("INSERT INTO t (id, n) VALUES ('a', 1)"), "rowcount=1");
    auto opened = Connection::open_read_only(path_);
    ASSERT_TRUE(opened) << opened.error().render();
    Connection& reader = **opened;
    EXPECT_TRUE(reader.state_for_tests().query_only_);
    EXPECT_EQ(run("SELECT id FROM t WHERE n = 1", {}, &reader), "('a')");
    EXPECT_TRUE(reader.col_index_ready("t"));
    auto same = reader.refresh_read_view();
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);
    EXPECT_TRUE(reader.col_index_ready("t"));
    ASSERT_EQ(run("INSERT INTO t (id, n) VALUES ('b', 1)"), "rowcount=1");
    EXPECT_EQ(run("SELECT id FROM t WHERE n = 1", {}, &reader), "('a')");
    auto moved = reader.refresh_read_view();
    ASSERT_TRUE(moved);
    EXPECT_TRUE(*moved);
    EXPECT_EQ(run("SELECT id FROM t WHERE n = 1", {}, &reader), "('a') ('b')");
    EXPECT_EQ(run("BEGIN", {}, &reader), "error: attempt to write a readonly database");
    EXPECT_EQ(run("PRAGMA query_only=0", {}, &reader), "");
    EXPECT_EQ(run("INSERT INTO t (id) VALUES ('c')", {}, &reader), "error: attempt to write a readonly database");
    EXPECT_EQ(reader.executemany("INSERT INTO t (id) VALUES (?)", {{text_value("c")}}).error().render(),
              "attempt to write a readonly database");
    EXPECT_EQ(reader.set_vec_label_hwm("t", 5).error().render(), "attempt to write a readonly database");
    // Only a read-only connection may refresh; the writer gets an error.
    EXPECT_EQ(conn_->refresh_read_view().error().render(), "refresh_read_view: connection is not read-only");
}

TEST_F(ConnTest, OpenRefusesNulPathsAndReleasesTheFileWhenReplayFails) {
    // The path is built with an explicit length so the NUL byte stays inside it.
    EXPECT_EQ(Connection::open(std::string("a\0b", 3)).error().render(), "open: path contains a NUL byte");
    // The test's own connection is closed, so the raw store below can open the same file.
    conn_.reset();
    {
        // A history that does not parse makes the open fail; the file must not stay locked.
        auto store = vuv::store::Store::open(path_);
        ASSERT_TRUE(store);
        auto meta = MetaTable::open(**store);
        ASSERT_TRUE(meta);
        // A DDL history entry that cannot be parsed is appended to the meta table. The enclosing
        // scope closes the store before Connection::open runs.
        ASSERT_TRUE(meta->append_row(**store, text_value("ddl"), int_value(0), text_value("CREATE TABLE ("), false));
    }
    auto failed = Connection::open(path_);
    ASSERT_FALSE(failed);
    // A second raw open succeeding shows that the failed Connection::open released the file.
    auto again = vuv::store::Store::open(path_);
    EXPECT_TRUE(again) << "the failed open kept the lock";
}

}  // namespace
