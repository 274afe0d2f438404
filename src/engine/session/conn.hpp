// Connection: one open engine database. A page store plus everything the engine keeps in
// memory about it: the catalog (rebuilt by replaying the DDL history at open), the
// metadata table, the root page of each table, the per-table in-memory indexes, a
// statement cache and two count caches.
//
// execute_inner routes one SQL text: transaction words, maintenance words (VACUUM,
// ANALYZE, REINDEX), pragmas, DDL (CREATE TABLE through the scoped creation, the other DDL
// through the passthrough), then parsed queries and data changes.
//
// Thread safety: none inside. Every use goes through the mutex of the shared handle that
// the Python objects hold; the process-wide registries of sharing.hpp have their own.
//
// Clearing the caches always empties, together, the conflict, id, column and ordered index
// maps and both count caches; the statement cache, catalog, meta and roots stay.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/sql/ast.hpp"
#include "engine/sql/binder.hpp"
#include "engine/schema/catalog.hpp"
#include "engine/types/error.hpp"
#include "engine/index/indexes.hpp"
#include "engine/schema/meta.hpp"
#include "engine/sql/param_batch.hpp"
#include "engine/types/value.hpp"
#include "engine/exec/write.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

// One result row: its values and the result's column names (shared by every row).
struct ResultRow {
    std::vector<Value> values;
    ColumnNames columns;
};

struct CursorState {
    std::optional<std::int64_t> lastrowid;
    std::vector<ResultRow> rows;
    ColumnNames columns;  // never null; empty for statements without a result set
    size_t position = 0;
    std::int64_t rowcount = -1;

    static CursorState empty();
    static CursorState from_rows(std::vector<std::string> columns, std::vector<std::vector<Value>> rows);
    static CursorState write_cursor(const WriteResult& result);
    static CursorState query_only_report(bool flag);
};

// The write filter on upper-cased, trimmed text (used for read-only connections and the
// query_only switch): true when the statement's first word is INSERT, UPDATE, DELETE,
// CREATE, ALTER or DROP.
bool is_write_sql(std::string_view upper);
// The first word of a statement as the parser reads it (after white space and "--"
// comments; a [bracketed] word without its brackets), ASCII upper-cased; empty when the
// text does not start with a word.
std::string first_statement_word(std::string_view text);

// The per-handle query_only switch of a RawConn, applied before a text reaches the
// connection.
struct RawConn {
    enum class GateKind : std::uint8_t { Handled, Report, Refused, Pass };
    struct Gate {
        GateKind kind;
        bool flag = false;    // Report
        std::string trimmed;  // Pass
    };
    static Gate gate(bool& query_only, std::string_view sql);
};

class Connection {
public:
    static EngineResult<std::unique_ptr<Connection>> open(const std::string& path);
    static EngineResult<std::unique_ptr<Connection>> open_read_only(const std::string& path);
    static EngineResult<std::unique_ptr<Connection>> from_store(std::unique_ptr<vuv::store::Store> store,
                                                                bool read_only, std::string path);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    EngineResult<CursorState> execute_inner(std::string_view sql, std::vector<Value> positional,
                                            std::optional<Binder::NamedMap> named);
    EngineResult<CursorState> executemany(std::string_view sql, const ParamBatch& param_lists);
    EngineResult<Stmt> parse_cached(const std::string& trimmed);
    EngineResult<void> commit();    // the API call: no error when nothing is open
    EngineResult<void> rollback();  // the API call
    EngineResult<bool> refresh_read_view();
    EngineResult<void> set_vec_label_hwm(std::string_view table, std::int64_t value);

    bool col_index_ready(std::string_view table) const;
    bool id_index_ready(std::string_view table) const;
    void clear_caches();

    vuv::store::Store& store() { return *store_; }
    const std::string& path() const { return path_; }
    bool read_only() const { return read_only_; }
    bool in_transaction() const { return in_transaction_; }

    // ---- state shared with pragma.cpp and sharing.cpp (always under the owner's lock) ----
    using CountCache = std::map<std::string, std::pair<std::int64_t, std::uint64_t>, std::less<>>;
    using FilteredCountCache = std::map<std::pair<std::string, std::string>, std::pair<std::int64_t, std::uint64_t>>;

    std::unique_ptr<vuv::store::Store> store_;
    std::string path_;
    Catalog catalog_;
    MetaTable meta_;
    RootsMap roots_;
    std::map<std::string, IdIndex, std::less<>> id_indexes_;
    std::map<std::string, ConflictIndex, std::less<>> conflict_indexes_;
    std::map<std::string, ColIndex, std::less<>> col_indexes_;
    std::map<std::string, OrderedColIndex, std::less<>> ordered_indexes_;
    // The ordered indexes of a table's other indexed columns, by (table, column). The one in
    // ordered_indexes_ is what persistence and sharing carry; a query ordering by another
    // column gets its own here instead of replacing it, so alternating orders rebuild nothing.
    std::map<std::pair<std::string, std::string>, OrderedColIndex, std::less<>> more_ordered_indexes_;
    CountCache count_cache_;                   // table -> (generation, count)
    FilteredCountCache filtered_count_cache_;  // (table, SQL text) -> (generation, count)
    // Parsed statements by trimmed text, shared so a hit costs no copy of the tree.
    std::unordered_map<std::string, std::shared_ptr<const Stmt>, TextHash, std::equal_to<>> statement_cache_;
    bool in_transaction_ = false;
    bool statement_failed_ = false;
    bool query_only_ = false;
    std::int64_t busy_timeout_ = 0;
    bool read_only_ = false;

    // Drops every per-table index and count entry of one table (rename, drop).
    void forget_table(std::string_view table);
    // Columns named by at least one non-partial index of the table, sorted by name.
    std::vector<std::string> catalog_col_index_columns(std::string_view table) const;
    // The column when it has a non-partial index (for ORDER BY / MIN / MAX).
    std::optional<std::string> catalog_ordered_index_column(std::string_view table, std::string_view column) const;

    static constexpr size_t STATEMENT_CACHE_LIMIT = 256;
    static constexpr size_t FILTERED_COUNT_CACHE_LIMIT = 64;

private:
    Connection() = default;

    // What ROLLBACK must put back: DDL and label/generation bumps inside an explicit
    // transaction change these in memory, and the store's rollback alone would leave them
    // naming tables and pages that no longer exist.
    struct SchemaState {
        Catalog catalog;
        MetaTable meta;
        RootsMap roots;
    };

    EngineResult<std::shared_ptr<const Stmt>> parse_shared(std::string_view trimmed);
    EngineResult<CursorState> begin_transaction();
    EngineResult<CursorState> commit_statement();
    EngineResult<CursorState> rollback_statement();
    EngineResult<CursorState> run_ddl(const DdlStmt& ddl, std::string_view trimmed);
    EngineResult<CursorState> run_query(const SelectStmt& stmt, std::string_view trimmed, std::vector<Value> positional,
                                        std::optional<Binder::NamedMap> named);
    EngineResult<CursorState> run_write(const Stmt& stmt, std::vector<Value> positional,
                                        std::optional<Binder::NamedMap> named);
    EngineResult<CursorState> run_bulk_insert(const InsertStmt& stmt, const ParamBatch& param_lists);
    // The table's column index over its current indexed columns; one built over another
    // column set (before a CREATE INDEX) is replaced by a fresh one.
    ColIndex& col_index_for(const std::string& table, std::vector<std::string> columns);
    OrderedColIndex& ordered_index_for(const std::string& table, const std::string& column);
    // Drops the ordered indexes of the table's other columns (more_ordered_indexes_).
    void forget_more_ordered(std::string_view table);
    // A data change made the table's cached counts unusable.
    void forget_counts(std::string_view table);
    void begin_schema_guard();
    void restore_schema_guard();

    std::optional<SchemaState> txn_schema_;
};

}  // namespace vuv::engine
