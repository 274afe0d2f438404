// Connection: one open engine database. Its state (the page store plus everything the
// engine keeps in memory about it: see ConnectionState) and the routing of statements.
//
// execute_inner routes one SQL text: transaction words, maintenance words (VACUUM,
// ANALYZE, REINDEX), pragmas, DDL (CREATE TABLE through the scoped creation, the other DDL
// through the passthrough), then parsed queries and data changes.
//
// Thread safety: none inside. Every use goes through the mutex of the shared handle that
// the Python objects hold; the process-wide registries of sharing.hpp have their own.
//
// Clearing the caches always empties, together, the conflict, id, column, vec_label and
// ordered index maps and both count caches; the statement cache, catalog, meta and roots stay.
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
#include "engine/session/cursor_state.hpp"
#include "engine/sharing/connection_state.hpp"
#include "engine/sharing/sharing.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

// The write filter (used for read-only connections and the query_only switch): true when
// the statement's first token is one of the words INSERT, UPDATE, DELETE, CREATE, ALTER or
// DROP, in any case.
bool is_write_sql(std::string_view text);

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

// The state is a private base: the statement routing below, the pragmas and index sharing
// (which take the state alone) change it, nothing else.
class Connection : private ConnectionState {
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

    using ConnectionState::in_transaction;
    using ConnectionState::path;
    using ConnectionState::read_only;
    using ConnectionState::store;

    // Index persistence and sharing between connections (sharing.hpp), on this connection.
    EngineResult<void> persist_col_indexes() { return engine::persist_col_indexes(sharing_scope(*this)); }
    EngineResult<void> publish_read_models() { return engine::publish_read_models(sharing_scope(*this)); }
    IndexSnapshot export_built_indexes() { return engine::export_built_indexes(sharing_scope(*this)); }
    void adopt_built_indexes(const IndexSnapshot& snapshot) {
        engine::adopt_built_indexes(sharing_scope(*this), snapshot);
    }

    // The whole state, for tests that look at caches no API shows.
    ConnectionState& state_for_tests() { return *this; }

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
    // The column, vec_label and ordered indexes a data change on the table keeps in step.
    void add_write_indexes(const std::string& table, WriteIndexes& indexes);
    EngineResult<CursorState> run_bulk_insert(const InsertStmt& stmt, const ParamBatch& param_lists);
    // The table's column index over its current indexed columns; one built over another
    // column set (before a CREATE INDEX) is replaced by a fresh one.
    ColIndex& col_index_for(const std::string& table, const std::vector<std::string>& columns);
    OrderedColIndex& ordered_index_for(const std::string& table, const std::string& column);
    // The table's vec_label index, or null when the table has no column vec_label or its
    // column index already covers it (indexed are the table's indexed columns).
    ColIndex* label_index_for(const std::string& table, const std::vector<std::string>& indexed);
    // The three steps of an explicit transaction, shared by BEGIN/COMMIT/ROLLBACK, the API
    // calls and executemany's own transaction. open: the store's write transaction with
    // the schema saved. close: commits it (on failure it stays open). discard: rolls the
    // store back, puts the schema back and clears the caches; returns the store's result.
    EngineResult<void> open_transaction();
    EngineResult<void> close_transaction();
    EngineResult<void> discard_transaction();

    std::optional<SchemaState> txn_schema_;
};

}  // namespace vuv::engine
