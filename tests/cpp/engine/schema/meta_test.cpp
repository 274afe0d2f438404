// Metadata table: the tree at page 3 on new and existing files, the DDL history and its
// replay, scoped CREATE TABLE, generations, label marks and compaction, on a real store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "engine/schema/meta.hpp"
#include "engine/sql/parser.hpp"
#include "store/btree/page.hpp"
#include "store/codec.hpp"
#include "store/page_bytes.hpp"
#include "store/store.hpp"

using namespace vuv::engine;
using vuv::store::Store;

namespace {

// Gives each test a real store file in its own temporary directory, with the metadata table
// already opened and replayed.
class MetaFixture : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vuv_meta_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/db";
        // The first open goes through reopen, so every test starts from a replayed catalog and
        // root map.
        reopen();
    }
    void TearDown() override {
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Closes and reopens the file, then opens and replays the metadata table afresh.
    void reopen() {
        // The old store is released before opening again, so its file is closed first.
        store.reset();
        store = Store::open(path_).value();
        meta = MetaTable::open(*store).value();
        // The catalog and roots are cleared, so after replay they hold only what the file records.
        catalog = Catalog();
        roots.clear();
        ASSERT_TRUE(meta.replay(*store, catalog, roots));
    }
    // Reads every row of the metadata tree in key order, each rendered as its comma-joined debug
    // values.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        const auto all = meta.read_rows(*store).value();
        for (const auto& r : all) {
            std::string line;
            for (const auto& v : r) {
                if (!line.empty()) line += ',';
                line += debug_string(v);
            }
            out.push_back(line);
        }
        return out;
    }
    // Returns the new or existing root page number as text, or the error text. Non-DDL statements
    // are rejected before the metadata table is touched. in_transaction is passed through so the
    // call can work inside the caller's write transaction.
    std::string create(std::string_view sql, bool in_transaction = false) {
        auto stmt = parse(sql);
        if (!stmt) return stmt.error().render();
        const auto* ddl = std::get_if<DdlStmt>(&*stmt);
        if (!ddl) return "not DDL";
        auto r = meta.create_table_scoped(*store, catalog, roots, *ddl, sql, in_transaction);
        return r ? std::to_string(*r) : r.error().render();
    }
    std::string columns(const std::string& table) {
        auto names = catalog.column_names(table);
        if (!names) return names.error().render();
        std::string out;
        for (const auto& n : *names) {
            if (!out.empty()) out += ',';
            out += n;
        }
        return out;
    }
    // Records the texts as history rows only; the catalog learns them when reopen replays the
    // file.
    void record_all(const std::vector<std::string>& history) {
        for (const auto& text : history) ASSERT_TRUE(meta.record_ddl(*store, text, false));
    }

    std::string dir_;
    std::string path_;
    std::unique_ptr<Store> store;
    MetaTable meta;
    Catalog catalog;
    RootsMap roots;
};

// A new file's page 3 is an empty leaf, so the next row key is 1 and the integrity check finds
// nothing.
TEST_F(MetaFixture, NewFileGetsAnEmptyTreeAtPage3) {
    auto page = store->pager().read_page(MetaTable::ROOT_PAGE).value();
    EXPECT_EQ(page[0], vuv::store::btree::LEAF_TYPE);
    EXPECT_TRUE(rows().empty());
    reopen();
    EXPECT_TRUE(catalog.table_names().empty());
    EXPECT_TRUE(roots.empty());
    EXPECT_EQ(meta.next_key(*store).value(), 1);
    EXPECT_TRUE(store->check_integrity(MetaTable::ROOT_PAGE).value().empty());
}

// The header is shrunk to two pages, so page 3 cannot be read. Reopening has to add page 3, which
// pushes the first table's root to page 4.
TEST_F(MetaFixture, PageThreePastTheEndOfTheFileIsCreated) {
    store.reset();
    {
        // A file whose header says it has two pages.
        auto s = Store::open(path_).value();
        ASSERT_TRUE(s->begin_write());
        ASSERT_TRUE(s->pager().update_header_u32(vuv::store::HDR_DB_SIZE, 2));
        ASSERT_TRUE(s->commit());
        ASSERT_FALSE(s->pager().read_page(3));
    }
    reopen();
    EXPECT_EQ(store->db_size().value(), 3u);
    EXPECT_EQ(create("CREATE TABLE t (a)"), "4");
    reopen();
    EXPECT_EQ(roots.at("t"), 4u);
}

// Type byte 0x42 (66) is not a tree page. Open refuses with a Corruption error, and byte 100 still
// holding 7 shows the page was not rewritten.
TEST_F(MetaFixture, DamagedPage3IsRefusedNotOverwritten) {
    vuv::store::PageImage garbage(vuv::store::PAGE_SIZE, 0);
    garbage[0] = 0x42;
    garbage[100] = 7;
    ASSERT_TRUE(store->begin_write());
    ASSERT_TRUE(store->pager().write_page(3, garbage));
    ASSERT_TRUE(store->commit());
    auto opened = MetaTable::open(*store);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().render(),
              "storage corruption: integrity violation: page 3 is neither a tree page nor "
              "uninitialised (type byte 66)");
    EXPECT_EQ(opened.error().kind(), EngineError::Kind::Corruption);
    EXPECT_EQ(store->pager().read_page(3).value()[100], 7);
}

// A read-only reader whose file has no page 3 gets an empty catalog and generation 0 instead of an
// error.
TEST_F(MetaFixture, ReaderOfAFileWithoutMetadataSeesAnEmptyDatabase) {
    store.reset();
    std::filesystem::remove(path_);
    store = Store::open(path_).value();  // a bare store file: page 3 never written
    store.reset();
    auto reader = Store::open_read_only(path_).value();
    auto ro = MetaTable::open(*reader);
    ASSERT_TRUE(ro);
    Catalog cat;
    RootsMap r;
    ASSERT_TRUE(ro->replay(*reader, cat, r));
    EXPECT_TRUE(cat.table_names().empty());
    EXPECT_EQ(ro->col_generation(*reader, "t").value(), 0);
}

// Root pages start at 4, after the metadata page. IF NOT EXISTS returns t's existing root and
// writes nothing, while a plain duplicate is refused. Each created table adds a 'ddl' row with a
// running sequence number and a 'root' row.
TEST_F(MetaFixture, CreateTableScopedRecordsHistoryAndRoots) {
    EXPECT_EQ(create("CREATE TABLE t (a, b)"), "4");
    EXPECT_EQ(create("CREATE TABLE u (x)"), "5");
    EXPECT_EQ(create("CREATE TABLE IF NOT EXISTS t (zzz)"), "4");
    EXPECT_EQ(create("create table t (c)"), "table t already exists");
    EXPECT_EQ(rows(), (std::vector<std::string>{"'ddl',0,'CREATE TABLE t (a, b)'", "'root','t',4",
                                                "'ddl',1,'CREATE TABLE u (x)'", "'root','u',5"}));
    EXPECT_EQ(columns("t"), "a,b");
    EXPECT_EQ(catalog.rootpage("u"), 5u);

    reopen();
    EXPECT_EQ(columns("t"), "a,b");
    EXPECT_EQ(columns("u"), "x");
    EXPECT_EQ(roots, (RootsMap{{"t", 4}, {"u", 5}}));
    EXPECT_EQ(catalog.rootpage("t"), 4u);
    EXPECT_EQ(meta.col_generation(*store, "t").value(), 0);
}

// Every refusal leaves the tree empty and the file at three pages, so no root page was allocated.
// Only a bare name is accepted; a quoted 'x' cannot be extracted.
TEST_F(MetaFixture, CreateTableScopedRefusalsWriteNothing) {
    struct Case {
        std::string sql;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"CREATE TABLE (a)", "cannot extract table name from DDL: \"CREATE TABLE (a)\""},
        {"CREATE TABLE 'x' (a)", "cannot extract table name from DDL: \"CREATE TABLE 'x' (a)\""},
        {"CREATE TABLE t (a, A)", "duplicate column name: A"},
        {"CREATE TABLE t a", "DDL: expected \"(\", got \"A\""},
        {"CREATE TABLE t (a) $", "unexpected token near: \"$\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(create(c.sql), c.error);
    }
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(store->db_size().value(), 3u);
    reopen();  // nothing recorded that replay would trip over
    EXPECT_EQ(create("CREATE TABLE t (a)"), "4");
}

// With true, the rows and root page belong to the caller's transaction. The rollback therefore
// removes them, and the next table gets page 4 again.
TEST_F(MetaFixture, CreateTableInsideTheCallersTransaction) {
    ASSERT_TRUE(store->begin_write());
    EXPECT_EQ(create("CREATE TABLE t (a)", true), "4");
    ASSERT_TRUE(store->rollback());
    EXPECT_TRUE(rows().empty());
    ASSERT_TRUE(store->begin_write());
    EXPECT_EQ(create("CREATE TABLE u (a)", true), "4");
    ASSERT_TRUE(store->commit());
    reopen();
    EXPECT_EQ(roots, (RootsMap{{"u", 4}}));
}

// Each case starts from a fresh file, then records the history, replays it, and checks t's
// columns.
TEST_F(MetaFixture, ReplayDeduplicatesUnlessTheHistoryIsDestructive) {
    struct Case {
        std::vector<std::string> history;
        std::string columns_of_t;
    };
    const std::vector<Case> cases = {
        // Without a destructive statement, a repeated text is applied once.
        {{"CREATE TABLE t (a)", "ALTER TABLE t ADD b", "CREATE TABLE t (a)"}, "a,b"},
        // A replayed ADD of a column that exists is skipped silently.
        {{"CREATE TABLE t (a)", "ALTER TABLE t ADD a", "ALTER TABLE t ADD c"}, "a,c"},
        // With one, every statement is applied in order.
        {{"CREATE TABLE t (a)", "ALTER TABLE t ADD b", "CREATE TABLE t (a)", "DROP TABLE IF EXISTS zz"}, "a"},
        {{"CREATE TABLE t (a)", "DROP TABLE t", "CREATE TABLE t (a)", "ALTER TABLE t ADD b"}, "a,b"},
        {{"CREATE TABLE t (a)", "CREATE INDEX i ON t (a)", "CREATE INDEX i ON t (a)"}, "a"},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        record_all(c.history);
        reopen();
        EXPECT_EQ(columns("t"), c.columns_of_t) << c.history.back();
    }
}

// Replay keeps root 9 for t and drops the root for "gone", a table that never existed. The -1 root
// and the 'other' row change nothing. A 'ddl' row with a non-number sequence still applies its
// text, while one whose text is a number is skipped.
TEST_F(MetaFixture, ReplayErrorsAndIgnoredRows) {
    record_all({"CREATE TABLE t (a)"});
    ASSERT_TRUE(meta.append_row(*store, text_value("root"), text_value("t"), int_value(9), false));
    ASSERT_TRUE(meta.append_row(*store, text_value("root"), text_value("gone"), int_value(7), false));
    ASSERT_TRUE(meta.append_row(*store, text_value("root"), text_value("t"), int_value(-1), false));
    ASSERT_TRUE(meta.append_row(*store, text_value("other"), text_value("t"), int_value(1), false));
    ASSERT_TRUE(meta.append_row(*store, text_value("ddl"), text_value("not a number"),
                                text_value("CREATE INDEX i ON t (a)"), false));
    ASSERT_TRUE(meta.append_row(*store, text_value("ddl"), int_value(1), int_value(5), false));
    reopen();
    EXPECT_EQ(roots, (RootsMap{{"t", 9}}));  // a dropped table's root does not survive replay
    EXPECT_EQ(catalog.rootpage("gone"), std::nullopt);
    EXPECT_TRUE(catalog.has_index("t", "i"));

    // A statement the catalog refuses ends the replay with its error.
    record_all({"ALTER TABLE nope ADD x"});
    // The same history is replayed into a fresh catalog, now ending with the refused ALTER.
    store.reset();
    store = Store::open(path_).value();
    meta = MetaTable::open(*store).value();
    Catalog cat;
    RootsMap r;
    auto replayed = meta.replay(*store, cat, r);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().render(), "catalog: unknown table \"nope\" in ALTER TABLE");

    // A damaged record is reported, not skipped.
    ASSERT_TRUE(store->tree(MetaTable::ROOT_PAGE).insert(100, std::vector<std::uint8_t>{0x02, 0x21}));
    auto damaged = meta.replay(*store, cat, r);
    ASSERT_FALSE(damaged);
    // rfind with position 0 tests for a prefix, since the detail after it comes from the decoder.
    EXPECT_EQ(damaged.error().render().rfind("storage corruption: integrity violation: record: ", 0), 0u)
        << damaged.error().render();
}

// Each case starts from a fresh file. Compaction returns how many repeat rows it removed, and the
// row count must drop by exactly that.
TEST_F(MetaFixture, CompactionDropsRepeatsOnlyWithoutDestructiveStatements) {
    struct Case {
        std::vector<std::string> history;
        std::uint64_t removed;
    };
    const std::vector<Case> cases = {
        {{"CREATE TABLE t (a)", "ALTER TABLE t ADD b", "ALTER TABLE t ADD b"}, 1},
        {{"CREATE TABLE t (a)", "ALTER TABLE t ADD b"}, 0},
        {{"CREATE TABLE t (a)", "ALTER TABLE t ADD b", "ALTER TABLE t ADD b", "ALTER TABLE t DROP b"}, 0},
        {{"CREATE TABLE t (a)", "ALTER TABLE t ADD b", "ALTER TABLE t ADD b", "ALTER TABLE t RENAME TO u"}, 0},
        {{"CREATE TABLE t (a)", "CREATE INDEX i ON t (a)", "CREATE INDEX i ON t (a)", "CREATE INDEX i ON t (a)"}, 2},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        record_all(c.history);
        const size_t before = rows().size();
        EXPECT_EQ(meta.compact_ddl_history(*store).value(), c.removed) << c.history.back();
        EXPECT_EQ(rows().size(), before - c.removed);
    }
    // The survivor is the first copy, so sequence numbers stay in order.
    EXPECT_EQ(rows(), (std::vector<std::string>{"'ddl',0,'CREATE TABLE t (a)'", "'ddl',1,'CREATE INDEX i ON t (a)'"}));
}

// Words are matched regardless of case and spacing. DROP TABLE counts, as does an ALTER whose DROP
// or RENAME is followed by another word. A bare DROP, a final DROP, or DROPTABLE written as one
// word does not.
TEST(MetaDdl, DestructiveStatements) {
    struct Case {
        std::string text;
        bool destructive;
    };
    const std::vector<Case> cases = {
        {"DROP TABLE t", true},
        {"  drop\n\ttable t", true},
        {"DROP", false},
        {"DROPTABLE t", false},
        {"ALTER TABLE t DROP COLUMN a", true},
        {"alter  table t\trename to u", true},
        {"ALTER TABLE t ADD dropped", false},
        // Words are not told from quoted names; erring this way only turns deduplication off.
        {"ALTER TABLE t ADD COLUMN \"x drop y\"", true},
        {"ALTER TABLE t ADD x DROP", false},
        {"CREATE TABLE t (a)", false},
        {"ALTER TABLE", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ddl_is_destructive(c.text), c.destructive) << c.text;
}

// The generation is one 'colgen' row per table that bumps overwrite. After three bumps there are
// still only three rows: ddl, root and colgen. An unknown table reads as 0.
TEST_F(MetaFixture, ColumnGenerationsRewriteOneRow) {
    ASSERT_EQ(create("CREATE TABLE t (a)"), "4");
    EXPECT_EQ(meta.col_generation(*store, "t").value(), 0);
    ASSERT_TRUE(meta.bump_col_generation(*store, "t"));
    ASSERT_TRUE(meta.bump_col_generation(*store, "t"));
    EXPECT_EQ(meta.col_generation(*store, "t").value(), 2);
    reopen();
    EXPECT_EQ(meta.col_generation(*store, "t").value(), 2);
    ASSERT_TRUE(meta.bump_col_generation(*store, "t"));
    EXPECT_EQ(rows().back(), "'colgen','t',3");
    EXPECT_EQ(rows().size(), 3u);

    // Loaded from the tree when this object has not seen the table.
    MetaTable fresh = MetaTable::open(*store).value();
    EXPECT_EQ(fresh.col_generation(*store, "t").value(), 3);
    EXPECT_EQ(fresh.col_generation(*store, "unknown").value(), 0);
}

// Setting the mark never lowers it, so 50 after 101 is ignored. Each bump stores and returns the
// mark plus one, and a table with no mark starts at 1.
TEST_F(MetaFixture, LabelMarks) {
    ASSERT_TRUE(meta.set_vec_label_hwm(*store, "t", 100));
    EXPECT_EQ(meta.bump_vec_label(*store, "t", true).value(), 101);
    ASSERT_TRUE(meta.set_vec_label_hwm(*store, "t", 50));
    EXPECT_EQ(meta.bump_vec_label(*store, "t", true).value(), 102);
    EXPECT_EQ(meta.bump_vec_label(*store, "u", true).value(), 1);
    reopen();
    EXPECT_EQ(meta.bump_vec_label(*store, "t", true).value(), 103);
    EXPECT_EQ(rows(), (std::vector<std::string>{"'hwm','t',103", "'hwm','u',1"}));

    // A label written in a transaction that rolls back is not reused from a stale cache
    // once the cache is dropped, and never repeats a committed one.
    ASSERT_TRUE(store->begin_write());
    EXPECT_EQ(meta.bump_vec_label(*store, "t", false).value(), 104);
    ASSERT_TRUE(store->rollback());
    meta.forget_cached_rows();
    EXPECT_EQ(meta.bump_vec_label(*store, "t", true).value(), 104);

    // The mark is read from the tree by an object that has not replayed it.
    MetaTable fresh = MetaTable::open(*store).value();
    EXPECT_EQ(fresh.bump_vec_label(*store, "t", true).value(), 105);

    // Inside the caller's transaction, a call that needs its own one reports the store's refusal.
    ASSERT_TRUE(store->begin_write());
    EXPECT_FALSE(meta.set_vec_label_hwm(*store, "t", 1000));
    ASSERT_TRUE(store->rollback());
}

}  // namespace
