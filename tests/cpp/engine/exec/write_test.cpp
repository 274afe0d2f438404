// INSERT (conflict handling, automatic labels), UPDATE, DELETE and the many-row INSERT on a
// real store. Every table of cases runs twice: once with the connection's in-memory indexes
// supplied and once without, and must give the same rows and results either way; after
// every statement each built index must equal one built afresh from the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <span>

#include "engine/sql/binder.hpp"
#include "engine/schema/meta.hpp"
#include "engine/sql/parser.hpp"
#include "engine/exec/write.hpp"
#include "store/codec.hpp"
#include "store/store.hpp"
#include "tests/cpp/store/pager_test_util.hpp"

using namespace vuv::engine;
using store_test::TempDir;
using vuv::fail;
using vuv::store::Store;

namespace {

// Scan hands the executor no in-memory indexes, so every statement finds its rows by scanning the
// table; Indexed hands it the per-table indexes that Db keeps, the way the connection does.
enum class Mode { Scan, Indexed };

// Text comes out quoted, NULL as NULL and reals with a real: prefix, which is the form the
// expected row strings in the case tables are written in.
std::string render(const Value& v) { return debug_string(v); }

// A database driven the way the connection drives the executor: parse, then execute_* with
// the table's indexes (in Indexed mode) and the in-transaction flag.
class Db {
public:
    // Opening at once means a fresh Db starts from whatever the file at path already holds, so two
    // Db objects on one path see the same data.
    Db(std::string path, Mode mode) : path_(std::move(path)), mode_(mode) { reopen(); }

    // Reopening throws away everything held in memory and rebuilds it from the file, which is how
    // the tests show that a result is durable rather than cached.
    void reopen() {
        // The old store is released before the new open, so two handles are never open on the same
        // file at the same time.
        store_.reset();
        store_ = Store::open(path_).value();
        meta_ = MetaTable::open(*store_).value();
        catalog_ = Catalog();
        // Roots and every index map are emptied because they describe the state of the previous
        // handle; the indexes are then recreated lazily by indexes() or exec_many.
        roots_.clear();
        id_.clear();
        conflict_.clear();
        col_.clear();
        ordered_.clear();
        // Replay rebuilds the catalog and the table-to-root map from the metadata rows, so any
        // table or index created earlier reappears after a reopen.
        EXPECT_TRUE(meta_.replay(*store_, catalog_, roots_));
    }

    // CREATE TABLE through the scoped creation; CREATE INDEX straight into the catalog.
    void ddl(const std::string& sql) {
        auto stmt = parse(sql);
        ASSERT_TRUE(stmt) << stmt.error().render();
        // Only CREATE TABLE goes through create_table_scoped, which also allocates the table's
        // tree and fills roots_; every other DDL statement is taken to need no tree of its own.
        if (sql.starts_with("CREATE TABLE")) {
            auto r = meta_.create_table_scoped(*store_, catalog_, roots_, std::get<DdlStmt>(*stmt), sql, in_tx_);
            ASSERT_TRUE(r) << r.error().render();
            return;
        }
        // The DDL is first applied to the in-memory catalog and then its text is recorded in the
        // metadata, so that replay repeats it after a reopen.
        ASSERT_TRUE(catalog_.apply_ddl(*stmt));
        ASSERT_TRUE(meta_.record_ddl(*store_, sql, in_tx_));
        // A new index changes which columns are indexed, so the column and ordered indexes are
        // dropped and rebuilt later with the new column list; the id and conflict indexes are
        // kept.
        col_.clear();
        ordered_.clear();
    }

    // "rowcount=N" plus " lastrowid=L" when one is reported, or the error text.
    std::string exec(const std::string& sql, std::vector<Value> params = {},
                     std::optional<Binder::NamedMap> named = std::nullopt) {
        auto stmt = parse(sql);
        if (!stmt) return stmt.error().render();
        WriteContext ctx{*store_, meta_, catalog_, roots_};
        // The result starts out as an error, so any parsed statement that is not INSERT, UPDATE or
        // DELETE returns "not a data change".
        EngineResult<WriteResult> r = fail(EngineError::general("not a data change"));
        if (auto* ins = std::get_if<InsertStmt>(&*stmt)) {
            // Passing insert = true makes indexes() always supply a conflict index for INSERT,
            // while UPDATE and DELETE get one only once some INSERT has created it.
            r = execute_insert(*ins, ctx, std::move(params), std::move(named), in_tx_, indexes(ins->table, true));
        } else if (auto* up = std::get_if<UpdateStmt>(&*stmt)) {
            r = execute_update(*up, ctx, std::move(params), std::move(named), in_tx_, indexes(up->table, false));
        } else if (auto* del = std::get_if<DeleteStmt>(&*stmt)) {
            r = execute_delete(*del, ctx, std::move(params), std::move(named), in_tx_, indexes(del->table, false));
        }
        // last_kind_ is set only when execution fails; a parse failure returns its text without
        // touching it.
        if (!r) {
            last_kind_ = r.error().kind();
            return r.error().render();
        }
        std::string out = "rowcount=" + std::to_string(r->rowcount);
        // A lastrowid appears only when the executor reports one, for example an automatic label,
        // so "rowcount=1" alone means no label was reported.
        if (r->lastrowid) out += " lastrowid=" + std::to_string(*r->lastrowid);
        return out;
    }

    std::string exec_many(const std::string& sql, std::vector<std::vector<Value>> lists) {
        auto stmt = parse(sql);
        if (!stmt) return stmt.error().render();
        auto* ins = std::get_if<InsertStmt>(&*stmt);
        if (ins == nullptr) return "not an insert";
        // As the connection's bulk path: every index the table has, built or not.
        WriteIndexes idx;
        // Unlike indexes(), nothing is built here: the executor receives whatever state the
        // indexes are in, including unbuilt ones, the same as on the connection's bulk path.
        if (mode_ == Mode::Indexed) {
            const std::string& t = ins->table;
            idx.id = &id_[t];
            idx.conflict = &conflict_[t];
            std::vector<std::string> indexed;
            // Columns indexed only by partial indexes are left out, so a table whose only indexes
            // are partial gets no column or ordered index.
            for (const auto& [column, partial_only] : catalog_.indexed_columns(t)) {
                if (!partial_only) indexed.push_back(column);
            }
            if (!indexed.empty()) {
                // try_emplace keeps an index that already exists, so one maintained by earlier
                // statements is passed on as is; the column list is used only when the entry is
                // new.
                idx.col = &col_.try_emplace(t, indexed).first->second;
                idx.ordered = &ordered_.try_emplace(t, indexed.front()).first->second;
            }
        }
        WriteContext ctx{*store_, meta_, catalog_, roots_};
        // The bulk call takes neither the in-transaction flag nor named parameters; each inner
        // list supplies the positional values for one row.
        auto r = execute_insert_many(*ins, ctx, std::move(lists), idx);
        if (!r) return r.error().render();
        std::string out = "rowcount=" + std::to_string(r->rowcount);
        if (r->lastrowid) out += " lastrowid=" + std::to_string(*r->lastrowid);
        return out;
    }

    // "key:(v1,v2,...)" per row in key order.
    std::string rows(const std::string& table) {
        auto cols = catalog_.column_names(table);
        if (!cols) return cols.error().render();
        // roots_.at throws for a table with no root, so rows() expects the table to exist in the
        // store, while an unknown table in the catalog comes back as error text.
        auto all = scan_rows(*store_, roots_.at(table), *cols);
        if (!all) return all.error().render();
        std::string out;
        for (const Row& row : *all) {
            // Rows are separated by single spaces and an empty table renders as an empty string,
            // which is the form of the empty rows field in the cases.
            if (!out.empty()) out += ' ';
            out += render(row.get_or_null("_rowkey")) + ":(";
            for (size_t i = 0; i < cols->size(); ++i) {
                if (i) out += ',';
                out += render(row.get_or_null((*cols)[i]));
            }
            out += ")";
        }
        return out;
    }

    // Every built index of the table equals one built afresh from the stored rows.
    void expect_indexes_fresh(const std::string& table) {
        // Indexes that were never built are skipped, so the check holds even when the executor
        // dropped an index instead of keeping it up to date.
        auto cols = catalog_.column_names(table).value();
        const std::uint32_t root = roots_.at(table);
        if (auto it = id_.find(table); it != id_.end() && it->second.built()) {
            IdIndex fresh;
            ASSERT_TRUE(fresh.ensure_built(*store_, root, cols));
            EXPECT_EQ(it->second.map().get(), fresh.map().get()) << "id index of " << table;
        }
        if (auto it = col_.find(table); it != col_.end() && it->second.built()) {
            ColIndex fresh(it->second.columns());
            ASSERT_TRUE(fresh.ensure_built(*store_, root, cols));
            // The postings are copied into an ordered std::map keyed by column and tag, so the
            // comparison depends on content only and not on the index's own iteration order.
            auto sorted = [](const ColIndex::Map& m) {
                std::map<std::pair<std::string, std::string>, std::vector<RowKey>> out;
                m.for_each_posting(
                    [&](const std::string& column, const std::string& tag, const std::vector<RowKey>& keys) {
                        out[{column, tag}] = keys;
                    });
                return out;
            };
            EXPECT_EQ(sorted(it->second.map().get()), sorted(fresh.map().get())) << "column index of " << table;
        }
        if (auto it = ordered_.find(table); it != ordered_.end() && it->second.built()) {
            OrderedColIndex fresh(it->second.column());
            ASSERT_TRUE(fresh.ensure_built(*store_, root, cols));
            std::vector<std::pair<std::string, std::vector<RowKey>>> a, b;
            // Each bucket's rank and key are rendered and collected with its row keys in the order
            // visit produces them, so the check compares both the buckets and their order.
            auto buckets_of = [](const OrderedColIndex& idx, auto& out) {
                idx.map()->visit(false, std::nullopt, [&](const RankedKey& key, std::span<const RowKey> keys) {
                    out.emplace_back(render_key(key), std::vector<RowKey>(keys.begin(), keys.end()));
                    return true;
                });
            };
            buckets_of(it->second, a);
            buckets_of(fresh, b);
            EXPECT_EQ(a, b) << "ordered index of " << table;
        }
        if (auto it = conflict_.find(table); it != conflict_.end() && it->second.built()) {
            ConflictIndex fresh;
            // The fresh conflict index is built over the same columns as the maintained one, so
            // only the entries can differ.
            ASSERT_TRUE(fresh.ensure_built(*store_, root, cols, it->second.columns()));
            EXPECT_EQ(it->second.map(), fresh.map()) << "conflict index of " << table;
        }
    }

    Store& store() { return *store_; }
    MetaTable& meta() { return meta_; }
    Catalog& catalog() { return catalog_; }
    RootsMap& roots() { return roots_; }
    EngineError::Kind last_kind() const { return last_kind_; }
    void set_in_tx(bool v) { in_tx_ = v; }
    // These accessors test contains before using operator[], so asking for an index that was never
    // created returns nullptr instead of creating an empty one.
    IdIndex* id_index(const std::string& t) { return id_.contains(t) ? &id_[t] : nullptr; }
    OrderedColIndex* ordered_index(const std::string& t) { return ordered_.contains(t) ? &ordered_[t] : nullptr; }
    ConflictIndex* conflict_index(const std::string& t) { return conflict_.contains(t) ? &conflict_[t] : nullptr; }
    ColIndex* col_index(const std::string& t) { return col_.contains(t) ? &col_[t] : nullptr; }

private:
    // Rank first, then a type tag and the value; a blob shows only its length, so two blobs of
    // equal length compare equal in this check.
    static std::string render_key(const RankedKey& k) {
        return std::to_string(k.rank) + ":" +
               std::visit(
                   [](const auto& x) -> std::string {
                       using T = std::decay_t<decltype(x)>;
                       if constexpr (std::is_same_v<T, SortKey::Null>) return "null";
                       else if constexpr (std::is_same_v<T, std::int64_t>) return "i" + std::to_string(x);
                       else if constexpr (std::is_same_v<T, double>) return "f" + std::to_string(x);
                       else if constexpr (std::is_same_v<T, std::string>) return "t" + x;
                       else return "b" + std::to_string(x.size());
                   },
                   k.key.v);
    }

    // As the connection: the id index always, the conflict index for INSERT, the column
    // index when the table has indexed columns, an ordered index on its first indexed column.
    WriteIndexes indexes(const std::string& table, bool insert) {
        WriteIndexes idx;
        // In Scan mode every pointer stays unset and the executor scans.
        if (mode_ != Mode::Indexed) return idx;
        // operator[] creates an empty id index on first use; it is built further down if it has
        // not been built yet.
        idx.id = &id_[table];
        if (insert || conflict_.contains(table)) idx.conflict = &conflict_[table];
        std::vector<std::string> indexed;
        for (const auto& [column, partial_only] : catalog_.indexed_columns(table)) {
            if (!partial_only) indexed.push_back(column);
        }
        if (!indexed.empty()) {
            // The column and ordered indexes are built only when this call created them; after
            // that the executor is expected to keep them current, and expect_indexes_fresh checks
            // that it does.
            auto [it, fresh] = col_.try_emplace(table, indexed);
            idx.col = &it->second;
            // The ordered index covers only the first full-indexed column, whatever other indexed
            // columns the table has.
            auto [ot, ofresh] = ordered_.try_emplace(table, indexed.front());
            idx.ordered = &ot->second;
            if (fresh || ofresh) {
                auto cols = catalog_.column_names(table).value();
                EXPECT_TRUE(it->second.ensure_built(*store_, roots_.at(table), cols));
                EXPECT_TRUE(ot->second.ensure_built(*store_, roots_.at(table), cols));
            }
        }
        // The id index is built at most once per Db; if the table's column names cannot be found,
        // the build is skipped and the executor receives an unbuilt index.
        if (!idx.id->built()) {
            auto cols = catalog_.column_names(table);
            if (cols) {
                EXPECT_TRUE(idx.id->ensure_built(*store_, roots_.at(table), *cols));
            }
        }
        return idx;
    }

    std::string path_;
    Mode mode_;
    std::unique_ptr<Store> store_;
    MetaTable meta_;
    Catalog catalog_;
    RootsMap roots_;
    // Indexes are kept per table name in std::map, whose elements do not move when other entries
    // are added, so the pointers handed out in WriteIndexes stay valid.
    std::map<std::string, IdIndex> id_;
    std::map<std::string, ConflictIndex> conflict_;
    std::map<std::string, ColIndex> col_;
    std::map<std::string, OrderedColIndex> ordered_;
    // Passed to every execute_* call as the in-transaction flag; set_in_tx changes it for the
    // statements that follow.
    bool in_tx_ = false;
    EngineError::Kind last_kind_ = EngineError::Kind::General;
};

// Each test gets its own temporary directory and a Db opened in the mode given by the parameter.
class WriteTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override { db = std::make_unique<Db>(dir.file("db"), GetParam()); }
    // dir is declared before db, so db, and with it the store, is destroyed first and the file is
    // closed before the directory goes away.
    TempDir dir;
    std::unique_ptr<Db> db;
};

std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::Indexed ? "indexed" : "scan";
}

// ---- statement tables ----

struct Case {
    std::string name;
    // schema runs through ddl(), setup and sql run through exec(); rows is always read from the
    // table named t.
    std::vector<std::string> schema;  // DDL
    std::vector<std::string> setup;   // data changes that must succeed
    std::string sql;
    std::vector<Value> params;
    std::string result;  // of sql
    std::string rows;    // of table t afterwards
};

// gtest prints only the case name when a parameter needs describing, instead of dumping the whole
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Statements : public ::testing::TestWithParam<std::tuple<Case, Mode>> {};

TEST_P(Statements, GiveTheirRowsAndResult) {
    const auto& [c, mode] = GetParam();
    TempDir dir;
    Db db(dir.file("db"), mode);
    for (const auto& sql : c.schema) db.ddl(sql);
    // Every setup statement must report a rowcount; an error text stops the case before the
    // statement under test runs.
    for (const auto& sql : c.setup) ASSERT_TRUE(db.exec(sql).starts_with("rowcount=")) << sql << ": " << db.exec(sql);
    EXPECT_EQ(db.exec(c.sql, c.params), c.result);
    EXPECT_EQ(db.rows("t"), c.rows);
    // Only the indexes that were built after the statement are compared; in Scan mode none exist
    // and nothing is checked.
    db.expect_indexes_fresh("t");
    // What the statement left is durable and reads the same after a reopen.
    db.reopen();
    EXPECT_EQ(db.rows("t"), c.rows);
}

// n has a default of 5 and m has no type and no default, so a column left out reads 5 for n and
// NULL for m.
const std::string KV = "CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER DEFAULT 5, m)";
// Indexing n makes indexes() supply a column index and an ordered index on n in Indexed mode.
const std::string KV_INDEXED = "CREATE INDEX t_n ON t (n)";

// Row keys start at 1 and rise with each stored row. A conflict resolved by IGNORE or DO NOTHING
// reports rowcount=0, while REPLACE and DO UPDATE keep the old row key. For example, the affinity
// case binds int 7 to the TEXT id, giving '7', and text '12' to the INTEGER n, giving 12.
// DoUpdateSwaps shows that the right-hand sides read the old row before any SET is applied.
const Case INSERT_CASES[] = {
    {"PlainInsertTakesKeyOneAndDefaults",
     {KV},
     {},
     "INSERT INTO t (id) VALUES ('a')",
     {},
     "rowcount=1",
     "1:('a',5,NULL)"},
    {"AffinityAndExplicitNullTakesDefault",
     {KV},
     {},
     "INSERT INTO t (id, n, m) VALUES (?, ?, ?)",
     {int_value(7), text_value("12"), null_value()},
     "rowcount=1",
     "1:('7',12,NULL)"},
    {"NoConflictClauseStoresDuplicateKey",
     {KV},
     {"INSERT INTO t (id) VALUES ('a')"},
     "INSERT INTO t (id, n) VALUES ('a', 2)",
     {},
     "rowcount=1",
     "1:('a',5,NULL) 2:('a',2,NULL)"},
    {"NamesMatchExactly", {KV}, {}, "INSERT INTO t (ID, n) VALUES ('x', 1)", {}, "rowcount=1", "1:(NULL,1,NULL)"},
    {"OrIgnoreKeepsTheRow",
     {KV, KV_INDEXED},
     {"INSERT INTO t (id, n) VALUES ('a', 1)"},
     "INSERT OR IGNORE INTO t (id, n) VALUES ('a', 2)",
     {},
     "rowcount=0",
     "1:('a',1,NULL)"},
    {"OrIgnoreWithoutPrimaryKeyUsesFirstColumn",
     {"CREATE TABLE t (a, b)"},
     {"INSERT INTO t (a, b) VALUES ('x', 1)"},
     "INSERT OR IGNORE INTO t (a, b) VALUES ('x', 2)",
     {},
     "rowcount=0",
     "1:('x','1')"},
    {"NullNeverConflicts",
     {"CREATE TABLE t (a, b)"},
     {"INSERT OR IGNORE INTO t (a, b) VALUES (NULL, 1)"},
     "INSERT OR IGNORE INTO t (a, b) VALUES (NULL, 1)",
     {},
     "rowcount=1",
     "1:(NULL,'1') 2:(NULL,'1')"},
    // The key is formed from the values as stored: 1 into a TEXT column is the text 1.
    {"ConflictKeysUseStoredForm",
     {KV},
     {"INSERT INTO t (id, n) VALUES ('1', 1)"},
     "INSERT OR IGNORE INTO t (id, n) VALUES (1, 2)",
     {},
     "rowcount=0",
     "1:('1',1,NULL)"},
    {"IntegerAndRealAreDifferentKeys",
     {"CREATE TABLE t (k BLOB PRIMARY KEY, v)"},
     {"INSERT INTO t (k, v) VALUES (1, 'a')"},
     "INSERT OR IGNORE INTO t (k, v) VALUES (1.0, 'b')",
     {},
     "rowcount=1",
     "1:(1,'a') 2:(real:1.0,'b')"},
    {"TextIntoRealColumnConflictsAsStored",
     {"CREATE TABLE t (k REAL PRIMARY KEY, v)"},
     {"INSERT INTO t (k, v) VALUES (1.5, 'a')"},
     "INSERT OR IGNORE INTO t (k, v) VALUES ('1.5', 'b')",
     {},
     "rowcount=0",
     "1:(real:1.5,'a')"},
    {"DoNothingOnExisting",
     {KV},
     {"INSERT INTO t (id) VALUES ('a')"},
     "INSERT INTO t (id, n) VALUES ('a', 9) ON CONFLICT (id) DO NOTHING",
     {},
     "rowcount=0",
     "1:('a',5,NULL)"},
    {"DoNothingOnNew",
     {KV},
     {"INSERT INTO t (id) VALUES ('a')"},
     "INSERT INTO t (id, n) VALUES ('b', 9) ON CONFLICT (id) DO NOTHING",
     {},
     "rowcount=1",
     "1:('a',5,NULL) 2:('b',9,NULL)"},
    {"ReplaceKeepsKeyAndTakesDefaults",
     {KV, KV_INDEXED},
     {"INSERT INTO t (id, n, m) VALUES ('a', 1, 'x')", "INSERT INTO t (id) VALUES ('b')"},
     "INSERT OR REPLACE INTO t (id, m) VALUES ('a', 'y')",
     {},
     "rowcount=1",
     "1:('a',5,'y') 2:('b',5,NULL)"},
    {"DoUpdateExcludedAndOldValue",
     {KV, KV_INDEXED},
     {"INSERT INTO t (id, n) VALUES ('a', 1)"},
     "INSERT INTO t (id, n) VALUES ('a', 2) ON CONFLICT (id) DO UPDATE SET n = EXCLUDED.n, m = n",
     {},
     "rowcount=1",
     "1:('a',2,'1')"},
    {"DoUpdateSwaps",
     {"CREATE TABLE t (id TEXT PRIMARY KEY, a, b)"},
     {"INSERT INTO t (id, a, b) VALUES ('k', 'x', 'y')"},
     "INSERT INTO t (id) VALUES ('k') ON CONFLICT (id) DO UPDATE SET a = b, b = a",
     {},
     "rowcount=1",
     "1:('k','y','x')"},
    {"DoUpdateExcludedOfUnnamedColumnIsNull",
     {KV},
     {"INSERT INTO t (id, n, m) VALUES ('a', 1, 'x')"},
     "INSERT INTO t (id) VALUES ('a') ON CONFLICT (id) DO UPDATE SET m = EXCLUDED.m",
     {},
     "rowcount=1",
     "1:('a',1,NULL)"},
    // Stored values keep their column's affinity on every path.
    {"DoUpdateAppliesAffinity",
     {KV, KV_INDEXED},
     {"INSERT INTO t (id, n) VALUES ('a', 1)"},
     "INSERT INTO t (id, m) VALUES ('a', '7') ON CONFLICT (id) DO UPDATE SET n = EXCLUDED.m",
     {},
     "rowcount=1",
     "1:('a',7,NULL)"},
    {"DoUpdateOntoAnotherKeyFails",
     {"CREATE TABLE t (k TEXT PRIMARY KEY, v)"},
     {"INSERT INTO t (k, v) VALUES ('a', 1)", "INSERT INTO t (k, v) VALUES ('x', 2)"},
     "INSERT INTO t (k, v) VALUES ('a', 3) ON CONFLICT (k) DO UPDATE SET k = 'x'",
     {},
     "UNIQUE constraint failed: t.k",
     "1:('a','1') 2:('x','2')"},
    {"DoUpdateOntoItsOwnKey",
     {"CREATE TABLE t (k TEXT PRIMARY KEY, v)"},
     {"INSERT INTO t (k, v) VALUES ('a', 1)"},
     "INSERT INTO t (k, v) VALUES ('a', 3) ON CONFLICT (k) DO UPDATE SET k = 'a', v = EXCLUDED.v",
     {},
     "rowcount=1",
     "1:('a','3')"},
    {"UniqueErrorNamesEveryColumn",
     {"CREATE TABLE t (a, b, v, PRIMARY KEY (a, b))"},
     {"INSERT INTO t (a, b, v) VALUES ('1', '1', 'p')", "INSERT INTO t (a, b, v) VALUES ('2', '2', 'q')"},
     "INSERT INTO t (a, b) VALUES ('1', '1') ON CONFLICT (a, b) DO UPDATE SET a = '2', b = '2'",
     {},
     "UNIQUE constraint failed: t.a, t.b",
     "1:('1','1','p') 2:('2','2','q')"},
    {"DoUpdateNotNullFailsAndChangesNothing",
     {"CREATE TABLE t (k TEXT PRIMARY KEY, v NOT NULL)"},
     {"INSERT INTO t (k, v) VALUES ('a', 1)"},
     "INSERT INTO t (k, v) VALUES ('a', 2) ON CONFLICT (k) DO UPDATE SET v = NULL",
     {},
     "NOT NULL constraint failed: t.v",
     "1:('a','1')"},
    {"NotNullWithoutDefault",
     {"CREATE TABLE t (k, v NOT NULL)"},
     {},
     "INSERT INTO t (k, v) VALUES ('a', NULL)",
     {},
     "NOT NULL constraint failed: t.v",
     ""},
    {"SurplusParameters",
     {KV},
     {},
     "INSERT INTO t (id) VALUES (?)",
     {text_value("a"), int_value(1), int_value(2)},
     "Incorrect number of bindings supplied: 2 surplus parameter(s)",
     ""},
    {"DoUpdateSetParameterIsBound",
     {KV},
     {"INSERT INTO t (id, n) VALUES ('a', 1)"},
     "INSERT INTO t (id) VALUES (?) ON CONFLICT (id) DO UPDATE SET m = ?",
     {text_value("a"), text_value("z")},
     "rowcount=1",
     "1:('a',1,'z')"},
    {"TooFewParameters",
     {KV},
     {},
     "INSERT INTO t (id, n) VALUES (?, ?)",
     {text_value("a")},
     "Incorrect number of bindings supplied: too few parameters for '?' placeholders",
     ""},
    {"FewerValuesThanColumns", {KV}, {}, "INSERT INTO t (id, n, m) VALUES ('a')", {}, "rowcount=1", "1:('a',5,NULL)"},
    {"UnknownTable", {KV}, {}, "INSERT INTO nope (a) VALUES (1)", {}, "insert: unknown table \"nope\"", ""},
};

// UPDATE and DELETE report the number of rows matched. In UpdateByIdList the list 'c', 'a', 'c',
// 'q' touches each of a and c once and finds no q, so the rowcount is 2. DeleteWhere removes keys
// 1 and 3 and leaves key 2 where it was, because row keys are never renumbered. Error cases leave
// the table as the setup made it.
const Case UPDATE_DELETE_CASES[] = {
    {"SetRightHandColumnReadsNull",
     {KV},
     {"INSERT INTO t (id, n, m) VALUES ('a', 1, 'x')"},
     "UPDATE t SET m = n",
     {},
     "rowcount=1",
     "1:('a',1,NULL)"},
    {"SetAppliesAffinity",
     {KV, KV_INDEXED},
     {"INSERT INTO t (id, n) VALUES ('a', 1)"},
     "UPDATE t SET n = '5' WHERE id = 'a'",
     {},
     "rowcount=1",
     "1:('a',5,NULL)"},
    {"UpdateNoMatch",
     {KV, KV_INDEXED},
     {"INSERT INTO t (id, n) VALUES ('a', 1)"},
     "UPDATE t SET n = 2 WHERE id = 'zz'",
     {},
     "rowcount=0",
     "1:('a',1,NULL)"},
    {"UpdateByIdList",
     {KV},
     {"INSERT INTO t (id) VALUES ('a')", "INSERT INTO t (id) VALUES ('b')", "INSERT INTO t (id) VALUES ('c')"},
     "UPDATE t SET m = 'u' WHERE id IN ('c', 'a', 'c', 'q')",
     {},
     "rowcount=2",
     "1:('a',5,'u') 2:('b',5,NULL) 3:('c',5,'u')"},
    {"UpdateByIndexedColumn",
     {KV, KV_INDEXED},
     {"INSERT INTO t (id, n) VALUES ('a', 1)", "INSERT INTO t (id, n) VALUES ('b', 2)",
      "INSERT INTO t (id, n) VALUES ('c', 1)"},
     "UPDATE t SET n = 3 WHERE n = 1",
     {},
     "rowcount=2",
     "1:('a',3,NULL) 2:('b',2,NULL) 3:('c',3,NULL)"},
    {"UpdateIdAndWhereOnOtherColumn",
     {KV, KV_INDEXED},
     {"INSERT INTO t (id, n) VALUES ('a', 1)", "INSERT INTO t (id, n) VALUES ('b', 2)"},
     "UPDATE t SET id = ? WHERE n = ? OR m = 'x'",
     {text_value("z"), int_value(2)},
     "rowcount=1",
     "1:('a',1,NULL) 2:('z',2,NULL)"},
    {"UpdateUnknownSetColumnChangesNothingStored",
     {KV},
     {"INSERT INTO t (id) VALUES ('a')"},
     "UPDATE t SET nope = 1",
     {},
     "rowcount=1",
     "1:('a',5,NULL)"},
    {"UpdateNotNullIsNotApplied",
     {"CREATE TABLE t (k, v NOT NULL)"},
     {"INSERT INTO t (k, v) VALUES ('a', 1)"},
     "UPDATE t SET v = NULL",
     {},
     "rowcount=1",
     "1:('a',NULL)"},
    {"UpdateSurplus",
     {KV},
     {"INSERT INTO t (id) VALUES ('a')"},
     "UPDATE t SET n = ? WHERE id = ?",
     {int_value(1), text_value("a"), int_value(3)},
     "Incorrect number of bindings supplied: 1 surplus parameter(s)",
     "1:('a',5,NULL)"},
    {"UpdateUnknownTable", {KV}, {}, "UPDATE nope SET a = 1", {}, "update: unknown table \"nope\"", ""},
    {"DeleteWhere",
     {KV, KV_INDEXED},
     {"INSERT INTO t (id, n) VALUES ('a', 1)", "INSERT INTO t (id, n) VALUES ('b', 2)",
      "INSERT INTO t (id, n) VALUES ('c', 1)"},
     "DELETE FROM t WHERE n = 1",
     {},
     "rowcount=2",
     "2:('b',2,NULL)"},
    {"DeleteAll",
     {KV},
     {"INSERT INTO t (id) VALUES ('a')", "INSERT INTO t (id) VALUES ('b')"},
     "DELETE FROM t",
     {},
     "rowcount=2",
     ""},
    {"DeleteNoMatch",
     {KV},
     {"INSERT INTO t (id) VALUES ('a')"},
     "DELETE FROM t WHERE id = 'q'",
     {},
     "rowcount=0",
     "1:('a',5,NULL)"},
    {"DeleteSurplus",
     {KV},
     {},
     "DELETE FROM t WHERE id = ?",
     {text_value("a"), text_value("b")},
     "Incorrect number of bindings supplied: 1 surplus parameter(s)",
     ""},
    {"DeleteUnknownTable", {KV}, {}, "DELETE FROM nope", {}, "delete: unknown table \"nope\"", ""},
};

std::string case_name(const ::testing::TestParamInfo<std::tuple<Case, Mode>>& info) {
    // The mode suffix keeps the two runs of each case under distinct test names.
    return std::get<0>(info.param).name + (std::get<1>(info.param) == Mode::Indexed ? "_indexed" : "_scan");
}

// Combine yields every case once with Scan and once with Indexed, so each expectation has to hold
// on both paths.
INSTANTIATE_TEST_SUITE_P(Insert, Statements,
                         ::testing::Combine(::testing::ValuesIn(INSERT_CASES),
                                            ::testing::Values(Mode::Scan, Mode::Indexed)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(UpdateDelete, Statements,
                         ::testing::Combine(::testing::ValuesIn(UPDATE_DELETE_CASES),
                                            ::testing::Values(Mode::Scan, Mode::Indexed)),
                         case_name);

// ---- labels ----

TEST_P(WriteTest, AutomaticLabelsFollowTheMarkAndExplicitLabelsRaiseIt) {
    db->ddl("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, body TEXT)");
    // With the mark at 100 the next automatic label is 101, so labels follow the stored mark
    // rather than the row count.
    ASSERT_TRUE(db->meta().set_vec_label_hwm(db->store(), "t", 100));
    EXPECT_EQ(db->exec("INSERT INTO t (body) VALUES ('a')"), "rowcount=1 lastrowid=101");
    EXPECT_EQ(db->exec("INSERT INTO t (body) VALUES ('b')"), "rowcount=1 lastrowid=102");
    // An explicit label reports no lastrowid, and no later automatic label repeats it.
    EXPECT_EQ(db->exec("INSERT INTO t (vec_label, body) VALUES (500, 'c')"), "rowcount=1");
    // The explicit 500 raised the mark, so the next automatic label is 501 rather than 103.
    EXPECT_EQ(db->exec("INSERT INTO t (body) VALUES ('d')"), "rowcount=1 lastrowid=501");
    // Setting a lower mark is ignored, as the later labels show.
    ASSERT_TRUE(db->meta().set_vec_label_hwm(db->store(), "t", 50));  // lower: no change
    // An UPDATE that writes a label raises the mark too; after the reopen the next automatic label
    // is 901, so the raised mark was stored and not only held in memory.
    EXPECT_EQ(db->exec("UPDATE t SET vec_label = 900 WHERE body = 'd'"), "rowcount=1");
    db->reopen();
    EXPECT_EQ(db->exec("INSERT INTO t (body) VALUES ('e')"), "rowcount=1 lastrowid=901");
    // Row keys 1 to 5 follow insertion order independently of the labels, which sit in the
    // vec_label column.
    EXPECT_EQ(db->rows("t"), "1:(101,'a') 2:(102,'b') 3:(500,'c') 4:(900,'d') 5:(901,'e')");
}

TEST_P(WriteTest, LabelIsStoredUnderTheTablesSpellingAndReportedOnConflict) {
    db->ddl("CREATE TABLE t (Vec_Label INTEGER PRIMARY KEY, id TEXT, body TEXT)");
    // The mixed-case Vec_Label is still taken as the label column, and the first label with no
    // mark set is 1.
    EXPECT_EQ(db->exec("INSERT INTO t (id, body) VALUES ('a', 'x')"), "rowcount=1 lastrowid=1");
    // A row that is not stored takes no label and reports none.
    EXPECT_EQ(db->exec("INSERT INTO t (id, body) VALUES ('a', 'y') ON CONFLICT (id) DO NOTHING"), "rowcount=0");
    EXPECT_EQ(db->rows("t"), "1:(1,'a','x')");
    // Label 2 right after label 1 confirms that the ignored row did not use up a label.
    EXPECT_EQ(db->exec("INSERT INTO t (id, body) VALUES ('b', 'z')"), "rowcount=1 lastrowid=2");
}

TEST_P(WriteTest, NoLabelWithoutIntegerPrimaryKeyColumn) {
    // vec_label without PRIMARY KEY is an ordinary column: it stays NULL and no lastrowid is
    // reported.
    db->ddl("CREATE TABLE t (vec_label INTEGER, body TEXT)");
    EXPECT_EQ(db->exec("INSERT INTO t (body) VALUES ('a')"), "rowcount=1");
    EXPECT_EQ(db->rows("t"), "1:(NULL,'a')");
}

TEST_P(WriteTest, NoRowKeyPastTheLargestIsRefusedWithNothingWritten) {
    db->ddl("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, id TEXT)");
    const std::vector<Value> last{int_value(7), text_value("last")};
    // Writing straight into the tree at INT64_MAX bypasses the executor, so neither the label mark
    // nor any index knows about this row.
    ASSERT_TRUE(db->store().tree(db->roots().at("t")).insert(INT64_MAX, vuv::store::encode_record(last)));
    const std::string before = db->rows("t");
    // An explicit label still needs a new row key, and the largest key already taken is INT64_MAX,
    // so the statement is refused.
    EXPECT_EQ(db->exec("INSERT INTO t (vec_label, id) VALUES (8, 'x')"),
              "row key overflow: the table's largest row key is 9223372036854775807, so no new row can be added");
    // The many-row path refuses in the same way and with the same message.
    EXPECT_EQ(db->exec_many("INSERT INTO t (id) VALUES (?)", {{text_value("a")}}),
              "row key overflow: the table's largest row key is 9223372036854775807, so no new row can be added");
    EXPECT_EQ(db->rows("t"), before);
    // A conflict resolved in place needs no new key.
    EXPECT_EQ(db->exec("INSERT OR REPLACE INTO t (vec_label, id) VALUES (7, 'again')"), "rowcount=1");
}

// ---- many-row INSERT ----

TEST_P(WriteTest, ManyRowInsertIsAllOrNothing) {
    db->ddl("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, id TEXT NOT NULL, n INTEGER)");
    db->ddl("CREATE INDEX t_n ON t (n)");
    // The second row's NULL id fails the whole batch, so the first row, which had already passed,
    // is not kept either.
    EXPECT_EQ(
        db->exec_many("INSERT INTO t (id, n) VALUES (?, ?)",
                      {{text_value("a"), int_value(1)}, {null_value(), int_value(2)}, {text_value("c"), int_value(3)}}),
        "NOT NULL constraint failed: t.id");
    EXPECT_EQ(db->rows("t"), "");
    // In Scan mode no conflict index was ever created and the check is skipped; in Indexed mode
    // the failed batch must leave it unbuilt.
    if (auto* c = db->conflict_index("t")) EXPECT_FALSE(c->built());
    // The label row written inside the rolled-back batch is gone, and the metadata caches
    // do not remember its key: the next metadata row takes that key and must survive.
    db->ddl("CREATE TABLE u (x)");
    // lastrowid=1 shows that the label given out inside the failed batch was rolled back along
    // with its rows.
    EXPECT_EQ(db->exec("INSERT INTO t (id, n) VALUES ('z', 9)"), "rowcount=1 lastrowid=1");
    db->reopen();
    // The metadata row for u took the key the rolled-back label row had used; finding u after the
    // reopen shows that it was not lost.
    EXPECT_TRUE(db->catalog().has_table("u"));
    EXPECT_EQ(db->exec_many("INSERT OR IGNORE INTO t (id, n) VALUES (?, ?)",
                            {{text_value("a"), int_value(1)}, {text_value("b"), int_value(2)}}),
              "rowcount=2 lastrowid=3");
    EXPECT_EQ(db->rows("t"), "1:(1,'z',9) 2:(2,'a',1) 3:(3,'b',2)");
    // An empty list stores nothing and reports no lastrowid.
    EXPECT_EQ(db->exec_many("INSERT INTO t (id, n) VALUES (?, ?)", {}), "rowcount=0");
}

// A batch's rows take the keys after the largest one in turn, also past rows the batch
// replaced in place; the row that would need a key past the largest fails the whole batch.
TEST_P(WriteTest, ManyRowInsertKeysFollowTheLargestKey) {
    db->ddl("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER)");
    ASSERT_EQ(db->exec("INSERT INTO t (id, n) VALUES ('a', 1)"), "rowcount=1");
    // Traced from key 1 held by 'a': 'b' takes key 2, 'a' is replaced in place at key 1 with n=3,
    // 'c' takes key 3, and the second 'b' replaces the batch's own row at key 2 with n=5. rowcount
    // counts all four rows, replacements included, and there is no lastrowid because t has no
    // label column.
    EXPECT_EQ(db->exec_many("INSERT OR REPLACE INTO t (id, n) VALUES (?, ?)", {{text_value("b"), int_value(2)},
                                                                               {text_value("a"), int_value(3)},
                                                                               {text_value("c"), int_value(4)},
                                                                               {text_value("b"), int_value(5)}}),
              "rowcount=4");
    EXPECT_EQ(db->rows("t"), "1:('a',3) 2:('b',5) 3:('c',4)");

    db->ddl("CREATE TABLE u (id TEXT, n INTEGER)");
    const std::vector<Value> near_last{text_value("near"), int_value(0)};
    // With INT64_MAX - 1 taken, x would take INT64_MAX and y would need a key past it, so the
    // batch fails as a whole and x is not kept; the message names INT64_MAX, the key x would have
    // had.
    ASSERT_TRUE(db->store().tree(db->roots().at("u")).insert(INT64_MAX - 1, vuv::store::encode_record(near_last)));
    const std::string before = db->rows("u");
    EXPECT_EQ(db->exec_many("INSERT INTO u (id, n) VALUES (?, ?)",
                            {{text_value("x"), int_value(1)}, {text_value("y"), int_value(2)}}),
              "row key overflow: the table's largest row key is 9223372036854775807, so no new row can be added");
    EXPECT_EQ(db->rows("u"), before);
    // A single row still fits into the one free key, INT64_MAX.
    EXPECT_EQ(db->exec_many("INSERT INTO u (id, n) VALUES (?, ?)", {{text_value("x"), int_value(1)}}), "rowcount=1");
}

// A batch stores each row exactly as the one-row INSERT does: columns in any order or
// left out (their defaults, also for an explicit NULL), values under the column's
// affinity, the automatic label, and the same NOT NULL failure.
TEST_P(WriteTest, ManyRowInsertStoresWhatSingleInsertsStore) {
    const std::string table =
        " (vec_label INTEGER PRIMARY KEY, id TEXT NOT NULL, n INTEGER DEFAULT 7, s TEXT, r REAL, b BLOB)";
    db->ddl("CREATE TABLE one" + table);
    db->ddl("CREATE TABLE many" + table);
    // The values are bound in the order s, id, n, r. In the third row the integer 9 goes into the
    // TEXT id and the NULL n must come out as the default 7; in the fourth a real goes into TEXT,
    // a blob into INTEGER and a NULL into REAL.
    const std::vector<std::vector<Value>> rows{
        {int_value(5), text_value("a"), text_value("12"), real_value(2.0)},
        {null_value(), text_value("b"), int_value(3), text_value("4.5")},
        {text_value("x"), int_value(9), null_value(), int_value(1)},
        {real_value(1.5), text_value("d"), blob_value(Bytes{1, 2}), null_value()},
    };
    const std::string columns = " (s, id, n, r) VALUES (?, ?, ?, ?)";
    // Each row goes into one as a one-row batch, so one ends up with labels 1 to 4 and row keys 1
    // to 4, the same as many.
    for (const auto& row : rows)
        ASSERT_TRUE(db->exec_many("INSERT INTO one" + columns, {row}).starts_with("rowcount=1"));
    EXPECT_EQ(db->exec_many("INSERT INTO many" + columns, rows), "rowcount=4 lastrowid=4");
    EXPECT_EQ(db->rows("many"), db->rows("one"));
    // Because the second row fails NOT NULL, the first row is not stored either, and many still
    // equals one.
    EXPECT_EQ(db->exec_many("INSERT INTO many (n, id) VALUES (?, ?)",
                            {{int_value(1), text_value("e")}, {int_value(2), null_value()}}),
              "NOT NULL constraint failed: many.id");
    EXPECT_EQ(db->rows("many"), db->rows("one"));
}

TEST_P(WriteTest, ManyRowInsertConflictsSeeEarlierRowsOfTheBatch) {
    db->ddl("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER)");
    // The second 'a' meets the first 'a' stored by the same batch and is ignored, so rowcount is 2
    // and 'b' takes key 2.
    EXPECT_EQ(db->exec_many(
                  "INSERT OR IGNORE INTO t (id, n) VALUES (?, ?)",
                  {{text_value("a"), int_value(1)}, {text_value("a"), int_value(2)}, {text_value("b"), int_value(3)}}),
              "rowcount=2");
    EXPECT_EQ(db->rows("t"), "1:('a',1) 2:('b',3)");
    // The batch moved the generation although the connection dropped the column index.
    EXPECT_EQ(db->meta().col_generation(db->store(), "t").value(), 1);
}

// A batch into an empty table builds the table's indexes as it files its rows, whether the
// rows are stored, replaced or updated by the batch itself; a batch that fails part-way
// leaves none of them built; a single INSERT into the emptied table builds them again.
TEST(WritePaths, BatchIntoAnEmptyTableBuildsItsIndexes) {
    TempDir dir;
    Db indexed(dir.file("a"), Mode::Indexed);
    Db scanned(dir.file("b"), Mode::Scan);
    std::vector<std::vector<Value>> rows;
    // Because 7 and 300 share no factor, i*7 % 300 runs through all 300 ids for i from 0 to 299,
    // repeats them for 300 to 599, and repeats a third time for 600 to 699, so every id appears
    // two or three times.
    for (int i = 0; i < 700; ++i) {
        // k is NULL for every i divisible by 11; otherwise it is an integer when i is not
        // divisible by 3 and a half-step real otherwise, mixing types in one indexed column.
        const Value k = i % 11 == 0 ? null_value() : (i % 3 ? int_value(i % 17) : real_value((i % 17) / 2.0));
        rows.push_back({text_value("id" + std::to_string(i * 7 % 300)), k, text_value(i % 2 ? "x" : "y")});
    }
    const std::string upsert =
        "INSERT INTO t (id, k, s) VALUES (?, ?, ?) ON CONFLICT (id) DO UPDATE SET k = EXCLUDED.k, s = 'u'";
    // Any repeated id makes its update set the id to 'id0', which collides unless the conflicting
    // row is id0 itself.
    const std::string failing = "INSERT INTO t (id, k, s) VALUES (?, ?, ?) ON CONFLICT (id) DO UPDATE SET id = 'id0'";
    for (Db* db : {&indexed, &scanned}) {
        db->ddl("CREATE TABLE t (id TEXT PRIMARY KEY, k INTEGER, s TEXT)");
        db->ddl("CREATE INDEX t_k ON t (k)");
        db->ddl("CREATE INDEX t_s ON t (s)");
    }
    for (const std::string& sql : {std::string("INSERT OR REPLACE INTO t (id, k, s) VALUES (?, ?, ?)"), upsert}) {
        // On the first pass the table is already empty; on the second, deleting what the first
        // pass stored brings the table back to empty before the batch runs.
        ASSERT_EQ(indexed.exec("DELETE FROM t"), scanned.exec("DELETE FROM t"));
        indexed.expect_indexes_fresh("t");
        // Both databases must give the same result text, and then the same rows, for both the
        // REPLACE batch and the upsert batch.
        ASSERT_EQ(indexed.exec_many(sql, rows), scanned.exec_many(sql, rows)) << sql;
        ASSERT_EQ(indexed.rows("t"), scanned.rows("t")) << sql;
        EXPECT_TRUE(indexed.id_index("t")->built() && indexed.col_index("t")->built() &&
                    indexed.ordered_index("t")->built() && indexed.conflict_index("t")->built())
            << sql;
        indexed.expect_indexes_fresh("t");
    }
    // A repeated id whose update takes the id of another row fails the batch after the rows
    // before it were gathered.
    ASSERT_EQ(indexed.exec("DELETE FROM t"), "rowcount=300");
    // The rows have ids id0, id7, id14 and then id7 again; the repeat triggers DO UPDATE SET id =
    // 'id0', which rows[0] already holds, so the batch fails after three rows had been gathered.
    EXPECT_EQ(indexed.exec_many(failing, {rows[0], rows[1], rows[2], rows[1]}), "UNIQUE constraint failed: t.id");
    EXPECT_EQ(indexed.rows("t"), "");
    // The column index is checked with any_built, so not even one of its columns may be left
    // built.
    EXPECT_FALSE(indexed.id_index("t")->built() || indexed.col_index("t")->any_built() ||
                 indexed.ordered_index("t")->built() || indexed.conflict_index("t")->built());
    // indexes() does not rebuild the column or ordered index here, since both entries already
    // exist, so the builds confirmed on the next line come from the executor itself.
    EXPECT_EQ(indexed.exec("INSERT INTO t (id, k, s) VALUES ('one', 1, 'x')"), "rowcount=1");
    EXPECT_TRUE(indexed.col_index("t")->built() && indexed.ordered_index("t")->built());
    indexed.expect_indexes_fresh("t");
}

// ---- generations ----

TEST_P(WriteTest, GenerationMovesWithEveryWriteToAnIndexedTable) {
    db->ddl("CREATE TABLE t (id TEXT, n INTEGER, m)");
    db->ddl("CREATE INDEX t_n ON t (n)");
    // The generation is read after this insert, so only the effect of the following UPDATE is
    // measured.
    db->exec("INSERT INTO t (id, n) VALUES ('a', 1)");
    const auto before = db->meta().col_generation(db->store(), "t").value();
    // A SET of a column that is not indexed still changes what a filtered count sees.
    EXPECT_EQ(db->exec("UPDATE t SET m = 'x'"), "rowcount=1");
    const auto after = db->meta().col_generation(db->store(), "t").value();
    if (GetParam() == Mode::Indexed) {
        EXPECT_GT(after, before);
    } else {
        EXPECT_EQ(after, before);  // no column index supplied: nothing compares it
    }
    // An UPDATE that matches no row leaves the generation where it was.
    EXPECT_EQ(db->exec("UPDATE t SET m = 'y' WHERE id = 'none'"), "rowcount=0");
    EXPECT_EQ(db->meta().col_generation(db->store(), "t").value(), after);
}

// ---- transactions ----

TEST(TxnGuard, CommitsItsOwnTransactionAndLeavesTheCallersAlone) {
    TempDir dir;
    auto store = Store::open(dir.file("db")).value();
    {
        // false means no caller's transaction: the guard opens its own, and committing it ends
        // that transaction.
        auto g = TxnGuard::begin(*store, false);
        ASSERT_TRUE(g);
        EXPECT_TRUE(store->in_transaction());
        EXPECT_TRUE(g->commit());
        EXPECT_FALSE(store->in_transaction());
    }
    {
        // Dropping the guard without a commit rolls back its transaction, and the store is no
        // longer in one afterwards.
        auto g = TxnGuard::begin(*store, false);
        ASSERT_TRUE(g);
    }  // dropped without commit: rolled back
    EXPECT_FALSE(store->in_transaction());
    ASSERT_TRUE(store->begin_write());
    {
        // true means the caller's transaction is already open: commit succeeds but leaves that
        // transaction open, as the check after the next block shows.
        auto g = TxnGuard::begin(*store, true);
        ASSERT_TRUE(g);
        EXPECT_TRUE(g->commit());
    }
    { auto g = TxnGuard::begin(*store, true); }  // the caller's transaction is neither committed nor rolled back
    EXPECT_TRUE(store->in_transaction());
    // Asking for a transaction of its own while one is already open fails and leaves the open one
    // untouched.
    auto nested = TxnGuard::begin(*store, false);
    EXPECT_FALSE(nested);
    EXPECT_TRUE(store->in_transaction());
    // The caller's transaction is rolled back at the end so the store is left with none open.
    ASSERT_TRUE(store->rollback());
}

TEST_P(WriteTest, InsideACallersTransactionNothingCommitsByItself) {
    db->ddl("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, id TEXT)");
    db->exec("INSERT INTO t (id) VALUES ('a')");
    // The store opens a write transaction that the executor is told belongs to the caller, so none
    // of the three statements may commit it.
    ASSERT_TRUE(db->store().begin_write());
    db->set_in_tx(true);
    // Label 2 follows the committed label 1.
    EXPECT_EQ(db->exec("INSERT INTO t (id) VALUES ('b')"), "rowcount=1 lastrowid=2");
    EXPECT_EQ(db->exec("UPDATE t SET id = 'c' WHERE id = 'a'"), "rowcount=1");
    EXPECT_EQ(db->exec("DELETE FROM t WHERE id = 'b'"), "rowcount=1");
    EXPECT_TRUE(db->store().in_transaction());
    ASSERT_TRUE(db->store().rollback());
    db->set_in_tx(false);
    db->meta().forget_cached_rows();  // as the connection does on ROLLBACK
    db->reopen();
    // After the rollback only the committed row is left, with its old id.
    EXPECT_EQ(db->rows("t"), "1:(1,'a')");
    // Label 2 is given out again, so the rolled-back insert's label was not kept in the mark.
    EXPECT_EQ(db->exec("INSERT INTO t (id) VALUES ('d')"), "rowcount=1 lastrowid=2");
}

// ---- repeated ids ----

TEST_P(WriteTest, DeletingOneOfTwoRowsWithTheSameIdKeepsTheOtherFindable) {
    // With no PRIMARY KEY, plain INSERTs of the same id store two rows.
    db->ddl("CREATE TABLE t (id TEXT, n INTEGER)");
    db->exec("INSERT INTO t (id, n) VALUES ('a', 1)");
    db->exec("INSERT INTO t (id, n) VALUES ('a', 2)");
    EXPECT_EQ(db->exec("DELETE FROM t WHERE n = 2"), "rowcount=1");
    // After the delete, the id lookup must still find the row that is left, so rowcount is 1.
    EXPECT_EQ(db->exec("UPDATE t SET n = 7 WHERE id = 'a'"), "rowcount=1");
    EXPECT_EQ(db->rows("t"), "1:('a',7)");
    db->expect_indexes_fresh("t");
}

// ---- the same statements with and without indexes ----

// Random statements over a small domain, run on two databases: one served through the
// in-memory indexes (built early, then maintained), one by scans. After every statement
// both give the same result and hold the same rows, and every built index equals a fresh
// build. Ids are repeated only through conflict clauses: with plain INSERTs of repeated ids
// the single-valued id index names one holder, and an UPDATE through it changes only that
// one, where a scan changes all.
TEST(WritePaths, IndexesNeverChangeTheAnswer) {
    // Eight fixed seeds make each run repeatable; each seed gets new databases and a new
    // directory.
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        TempDir dir;
        Db indexed(dir.file("a"), Mode::Indexed);
        Db scanned(dir.file("b"), Mode::Scan);
        for (Db* db : {&indexed, &scanned}) {
            db->ddl("CREATE TABLE t (id TEXT PRIMARY KEY, k INTEGER, s TEXT)");
            db->ddl("CREATE INDEX t_k ON t (k)");
            db->ddl("CREATE INDEX t_s ON t (s)");
        }
        std::mt19937 rng(seed);
        // pick(n) returns a value from 0 to n - 1 taken from the seeded generator, so both
        // databases get the same statement sequence.
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        auto id = [&] { return text_value(std::string(1, static_cast<char>('a' + pick(6)))); };
        // k is NULL for one pick of five and otherwise one of 0 to 3, which keeps the values few
        // and makes repeated keys common.
        auto k = [&] { return pick(5) == 0 ? null_value() : int_value(pick(4)); };
        auto sv = [&] {
            return pick(4) == 0 ? null_value() : text_value(std::string(1, static_cast<char>('x' + pick(3))));
        };
        // fresh numbers the p ids of case 0 and the u ids of case 8, so those ids never repeat.
        int fresh = 0;
        for (int step = 0; step < 150; ++step) {
            std::string sql;
            std::vector<Value> params;
            // Cases 0 to 10 are chosen directly and pick value 11 falls to the default; each step
            // draws its statement and parameters once and runs the same strings on both databases.
            switch (pick(12)) {
                case 0:
                    sql = "INSERT INTO t (id, k, s) VALUES (?, ?, ?)";
                    params = {text_value("p" + std::to_string(fresh++)), k(), sv()};
                    break;
                case 1:
                    sql = "INSERT OR IGNORE INTO t (id, k, s) VALUES (?, ?, ?)";
                    params = {id(), k(), sv()};
                    break;
                case 2:
                    sql = "INSERT OR REPLACE INTO t (id, k) VALUES (?, ?)";
                    params = {id(), k()};
                    break;
                case 3:
                    sql = "INSERT INTO t (id, k, s) VALUES (?, ?, ?) ON CONFLICT (id) DO NOTHING";
                    params = {id(), k(), sv()};
                    break;
                case 4:
                    sql =
                        "INSERT INTO t (id, k, s) VALUES (?, ?, ?) ON CONFLICT (id) DO UPDATE SET k = EXCLUDED.k, s = "
                        "k";
                    params = {id(), k(), sv()};
                    break;
                case 5:
                    // The target id is drawn at random and may belong to another row, in which
                    // case both databases must report the same UNIQUE failure.
                    sql = "INSERT INTO t (id, k) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET id = '" +
                          std::string(1, static_cast<char>('a' + pick(6))) + "'";
                    params = {id(), k()};
                    break;
                case 6:
                    sql = "UPDATE t SET k = ? WHERE id = ?";
                    params = {k(), id()};
                    break;
                case 7:
                    sql = "UPDATE t SET s = ? WHERE k = ? OR s = ?";
                    params = {sv(), k(), sv()};
                    break;
                case 8:
                    sql = "UPDATE t SET k = ?, id = ? WHERE id IN (?, ?)";
                    // The new id comes from fresh, so an UPDATE matching two ids sets both to the
                    // same new id; the table declares id as PRIMARY KEY, and both paths must agree
                    // on the outcome.
                    params = {k(), text_value("u" + std::to_string(fresh++)), id(), id()};
                    break;
                case 9:
                    sql = "DELETE FROM t WHERE k = ?";
                    params = {k()};
                    break;
                case 10:
                    sql = "DELETE FROM t WHERE id = ? OR s = ?";
                    params = {id(), sv()};
                    break;
                default:
                    sql = "UPDATE t SET s = ? WHERE s IN (?, ?)";
                    params = {sv(), sv(), sv()};
                    break;
            }
            // Mostly inside a caller's transaction (committed every 25 statements), the
            // rest on their own.
            const bool in_tx = step % 25 < 23;
            for (Db* db : {&indexed, &scanned}) {
                // Traced: at step 0 a transaction begins, steps 0 to 22 run inside it, at step 23
                // it is committed before the statement runs, steps 23 and 24 run on their own, and
                // step 25 begins the next transaction.
                if (step % 25 == 23) ASSERT_TRUE(db->store().commit());
                if (step % 25 == 0) ASSERT_TRUE(db->store().begin_write());
                db->set_in_tx(in_tx);
            }
            const std::string a = indexed.exec(sql, params);
            const std::string b = scanned.exec(sql, params);
            ASSERT_EQ(a, b) << "seed " << seed << " step " << step << ": " << sql;
            ASSERT_EQ(indexed.rows("t"), scanned.rows("t")) << "seed " << seed << " step " << step << ": " << sql;
            indexed.expect_indexes_fresh("t");
            // Leaving at the first failure stops one mismatch from causing a cascade of later
            // ones, and also skips the remaining seeds.
            if (HasFailure()) return;
        }
    }
}

// ---- crash safety ----

struct CrashCase {
    // When true, the store is put into WAL mode before the setup writes; otherwise the journal is
    // used.
    bool wal;
    vuv::store::CrashPoint point;
};

class WriteCrash : public ::testing::TestWithParam<CrashCase> {};

// A writer killed while it commits a statement that changes many rows (one UPDATE, one
// many-row INSERT): after reopening, each statement is there whole or not at all, and the
// table and metadata trees are intact.
TEST_P(WriteCrash, StatementIsWholeOrAbsentAfterAKill) {
    using vuv::store::CrashPoint;
    TempDir dir;
    const std::string path = dir.file("db");
    // The 300-character pad makes each row large, so a statement that changes all rows writes a
    // great deal of data.
    const std::string filler(300, 'f');
    {
        // The setup runs in its own scope, so its handle is closed before any child process opens
        // the file.
        Db db(path, Mode::Scan);
        if (GetParam().wal) ASSERT_TRUE(db.store().enable_wal_mode());
        db.ddl("CREATE TABLE t (id TEXT, s TEXT, pad TEXT)");
        db.ddl("CREATE INDEX t_s ON t (s)");
        std::vector<std::vector<Value>> rows;
        for (int i = 0; i < 200; ++i) rows.push_back({text_value("r" + std::to_string(i)), text_value(filler)});
        ASSERT_EQ(db.exec_many("INSERT INTO t (id, pad) VALUES (?, ?)", rows), "rowcount=200");
        // All 200 rows start with s = 'old', so a mixed result after the crashed UPDATE would show
        // up as two distinct values.
        ASSERT_EQ(db.exec("UPDATE t SET s = 'old'"), "rowcount=200");
    }
    for (int statement = 0; statement < 2; ++statement) {
        // The statement runs in a child process whose armed crash point kills it during the
        // commit; the parent then inspects the file the child left behind.
        const int status = store_test::run_child([&] {
            Db db(path, Mode::Indexed);
            store_test::arm_crash(GetParam().point);
            if (statement == 0) {
                db.exec("UPDATE t SET s = 'new'");
            } else {
                std::vector<std::vector<Value>> rows;
                for (int i = 0; i < 200; ++i) rows.push_back({text_value("n" + std::to_string(i)), text_value(filler)});
                db.exec_many("INSERT INTO t (id, pad) VALUES (?, ?)", rows);
            }
            // This return is reached only if no kill happened, and the check that follows then
            // fails.
            return 0;
        });
        // Anything other than death by SIGKILL means the crash point was never reached.
        ASSERT_TRUE(store_test::killed_by_sigkill(status)) << "status " << status;
        // Opening in Scan mode lets the store recover from the kill, without the in-memory indexes
        // playing any part.
        Db db(path, Mode::Scan);
        auto all = scan_rows(db.store(), db.roots().at("t"), db.catalog().column_names("t").value()).value();
        std::set<std::string> values;
        size_t added = 0;
        for (const Row& row : all) {
            values.insert(debug_string(row.get_or_null("s")));
            // Only rows from the crashed many-row INSERT have ids starting with n, so added counts
            // how much of that statement survived.
            if (text_of(row.get_or_null("id")).starts_with("n")) ++added;
        }
        // Statement 1 runs on the file left by statement 0, so its s values are not checked, only
        // the count of added rows.
        if (statement == 0) {
            EXPECT_EQ(all.size(), 200u);
            EXPECT_EQ(values.size(), 1u) << "a mixture of old and new rows";
        } else {
            EXPECT_TRUE(added == 0 || added == 200) << added << " of 200 rows";
        }
        // The check audits one tree at a time, so the other tree's pages read as orphans;
        // and a rolled-back hot journal leaves the pages the dead transaction appended past
        // the recorded extent (the store's own finding, harmless to the trees).
        for (std::uint32_t root : {MetaTable::ROOT_PAGE, db.roots().at("t")}) {
            auto problems = db.store().check_integrity(root);
            ASSERT_TRUE(problems);
            for (const auto& p : *problems) {
                EXPECT_TRUE(p.find("orphaned page") != std::string::npos ||
                            p.find("trailing pages past the recorded extent") != std::string::npos)
                    << p;
            }
        }
    }
}

// Journal crash points are paired with wal = false and WAL crash points with wal = true.
const CrashCase CRASH_CASES[] = {
    {false, vuv::store::CrashPoint::JournalHot}, {false, vuv::store::CrashPoint::DbPagesHalfWritten},
    {false, vuv::store::CrashPoint::DbSynced},   {true, vuv::store::CrashPoint::WalFramesHalfWritten},
    {true, vuv::store::CrashPoint::WalSynced},
};
// Names are taken by parameter index, so this array must stay in the same order as CRASH_CASES.
const char* const CRASH_NAMES[] = {"journal_hot", "journal_half_written", "journal_db_synced", "wal_half_written",
                                   "wal_synced"};

std::string crash_name(const ::testing::TestParamInfo<CrashCase>& info) { return CRASH_NAMES[info.index]; }

INSTANTIATE_TEST_SUITE_P(Points, WriteCrash, ::testing::ValuesIn(CRASH_CASES), crash_name);

// Every TEST_P of WriteTest runs once in each mode, named scan and indexed.
INSTANTIATE_TEST_SUITE_P(Modes, WriteTest, ::testing::Values(Mode::Scan, Mode::Indexed), mode_name);

}  // namespace
