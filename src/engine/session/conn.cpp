// Connection: opening, statement routing, explicit transactions, executemany and the
// read-only view refresh.
//
// Routing. Transaction words and maintenance words are recognised on the upper-cased,
// trimmed text; pragmas by their "PRAGMA " prefix. Everything else is parsed (through the
// statement cache) and dispatched on what the parser made of it. DDL in particular is
// routed by the parser's classification, not by a prefix of the text: "CREATE  TABLE"
// (two blanks) or a line break after CREATE must reach the scoped table creation and the
// history like any other spelling, or it would change the in-memory catalog only and be
// gone after a reopen.
//
// Caches. An index or cache may change the speed of an answer, never the answer:
//  - the count caches are keyed by the table's column generation, and besides that every
//    successful data change through this connection drops the table's cached counts, so
//    a count is never served across a write, whatever the write did to the generation;
//  - a column index built over another column set (before a CREATE INDEX) is replaced;
//  - any DDL that reaches the passthrough (ALTER, DROP, CREATE INDEX) clears the caches;
//  - ROLLBACK restores the catalog, metadata maps and roots as they were at BEGIN.
#include "engine/session/conn.hpp"

#include <algorithm>
#include <type_traits>

#include "engine/schema/column_check.hpp"
#include "engine/sql/lexer.hpp"
#include "engine/sql/parser.hpp"
#include "engine/session/pragma.hpp"
#include "engine/exec/select.hpp"
#include "engine/sharing/sharing.hpp"
#include "engine/types/utf8.hpp"
#include "engine/exec/write.hpp"
#include "store/store.hpp"

namespace vuv::engine {

namespace {

constexpr std::string_view READONLY_ERROR = "attempt to write a readonly database";

// Statement texts longer than this are parsed every time rather than cached: the cache
// keeps the text and its tree, and 256 large literal-laden texts would pin a lot of
// memory for a parse that costs little next to their size anyway.
constexpr size_t CACHEABLE_TEXT_BYTES = 16 * 1024;

// The first word of an upper-cased text after trailing semicolons and white space are
// removed, for the maintenance words.
std::string_view maintenance_word(std::string_view upper) {
    for (;;) {
        const size_t before = upper.size();
        while (!upper.empty() && upper.back() == ';') upper.remove_suffix(1);
        upper = trim_unicode_space(upper);
        if (upper.size() == before) break;
    }
    size_t end = 0;
    while (end < upper.size() && upper[end] != ' ' && upper[end] != '\t' && upper[end] != '\n' && upper[end] != '\r' &&
           upper[end] != '\f' && upper[end] != '\v')
        ++end;
    return upper.substr(0, end);
}

const std::string& statement_table(const Stmt& stmt) {
    return std::visit(
        [](const auto& s) -> const std::string& {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, DdlStmt>) {
                return s.sql;  // never asked for: DDL does not come here
            } else {
                return s.table;
            }
        },
        stmt);
}

// The part of the state a pragma or the DDL passthrough works on.
PragmaScope pragma_scope(ConnectionState& state) {
    return PragmaScope{
        *state.store_,     state.catalog_,      state.meta_,
        state.roots_,      state.read_only_,    state.in_transaction_,
        state.query_only_, state.busy_timeout_, [&state](std::string_view table) { state.forget_table(table); }};
}

CursorState count_result(const SelectStmt& stmt, std::uint64_t count) {
    std::vector<std::vector<Value>> rows;
    rows.push_back({int_value(static_cast<std::int64_t>(count))});
    return CursorState::from_rows({stmt.aggregate_alias.value_or("COUNT(*)")}, std::move(rows));
}

}  // namespace

// ---- opening ------------------------------------------------------------------------------

EngineResult<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail(EngineError::general("open: path contains a NUL byte"));
    auto store = VUV_TRY(engine::from_store(vuv::store::Store::open(path)));
    return from_store(std::move(store), false, path);
}

EngineResult<std::unique_ptr<Connection>> Connection::open_read_only(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return fail(EngineError::general("open_read_only: path contains a NUL byte"));
    auto store = VUV_TRY(engine::from_store(vuv::store::Store::open_read_only(path)));
    return from_store(std::move(store), true, path);
}

EngineResult<std::unique_ptr<Connection>> Connection::from_store(std::unique_ptr<vuv::store::Store> store,
                                                                 bool read_only, std::string path) {
    std::unique_ptr<Connection> conn(new Connection());
    conn->store_ = std::move(store);
    conn->path_ = std::move(path);
    conn->read_only_ = read_only;
    conn->query_only_ = read_only;
    auto meta = MetaTable::open(*conn->store_);
    if (!meta) {
        (void)conn->store_->unlock();
        return fail(std::move(meta).error());
    }
    conn->meta_ = std::move(*meta);
    auto replayed = conn->meta_.replay(*conn->store_, conn->catalog_, conn->roots_);
    if (!replayed) {
        (void)conn->store_->unlock();
        return fail(std::move(replayed).error());
    }
    adopt_persisted_indexes(sharing_scope(*conn));
    if (read_only) adopt_from_built_cache_or_demand(sharing_scope(*conn));
    return conn;
}

Connection::~Connection() = default;

// ---- routing ------------------------------------------------------------------------------

EngineResult<CursorState> Connection::execute_inner(std::string_view sql, std::vector<Value> positional,
                                                    std::optional<Binder::NamedMap> named) {
    const std::string_view trimmed = trim_unicode_space(sql);
    const std::string upper = ascii_upper(trimmed);

    if (!read_only_ && !in_transaction_) serve_pending_publications(sharing_scope(*this));
    if (read_only_) VUV_CHECK(engine::from_store(store_->pager().revalidate_ro_snapshot_fence()));
    if ((read_only_ || query_only_) && is_write_sql(upper))
        return fail(EngineError::general(std::string(READONLY_ERROR)));

    if (upper == "BEGIN" || upper == "BEGIN DEFERRED" || upper == "BEGIN IMMEDIATE" || upper == "BEGIN EXCLUSIVE")
        return begin_transaction();
    if (upper == "COMMIT") return commit_statement();
    if (upper == "ROLLBACK") return rollback_statement();

    const std::string_view word = maintenance_word(upper);
    if (word == "VACUUM") {
        // query_only keeps its promise here too: compaction rewrites the history.
        if (!read_only_ && !query_only_ && !in_transaction_) VUV_CHECK(meta_.compact_ddl_history(*store_));
        return CursorState::empty();
    }
    if (word == "ANALYZE" || word == "REINDEX") return CursorState::empty();

    if (upper.starts_with("PRAGMA ")) return execute_pragma(pragma_scope(*this), trimmed, upper);

    const auto stmt = VUV_TRY(parse_shared(trimmed));
    if (const auto* ddl = std::get_if<DdlStmt>(stmt.get())) return run_ddl(*ddl, trimmed);
    if (const auto* select = std::get_if<SelectStmt>(stmt.get()))
        return run_query(*select, trimmed, std::move(positional), std::move(named));
    return run_write(*stmt, std::move(positional), std::move(named));
}

EngineResult<std::shared_ptr<const Stmt>> Connection::parse_shared(std::string_view trimmed) {
    if (auto it = statement_cache_.find(trimmed); it != statement_cache_.end()) return it->second;
    auto stmt = std::make_shared<const Stmt>(VUV_TRY(parse(trimmed)));
    if (trimmed.size() <= CACHEABLE_TEXT_BYTES) {
        if (statement_cache_.size() >= STATEMENT_CACHE_LIMIT) statement_cache_.clear();
        statement_cache_.emplace(std::string(trimmed), stmt);
    }
    return stmt;
}

EngineResult<Stmt> Connection::parse_cached(const std::string& trimmed) {
    return Stmt(*VUV_TRY(parse_shared(trimmed)));
}

EngineResult<CursorState> Connection::run_ddl(const DdlStmt& ddl, std::string_view trimmed) {
    switch (ddl.kind) {
        case DdlKind::CreateTable:
            VUV_CHECK(meta_.create_table_scoped(*store_, catalog_, roots_, ddl, trimmed, in_transaction_));
            return CursorState::empty();
        case DdlKind::CreateIndex:
        case DdlKind::DropTable:
        case DdlKind::AlterAddColumn:
        case DdlKind::AlterDropColumn:
        case DdlKind::AlterRenameTable: {
            auto done = run_ddl_passthrough(pragma_scope(*this), ddl, trimmed);
            // A new index changes the indexed column set, ALTER changes what the rows hold
            // and DROP TABLE may come back under the same name: nothing built before stays
            // right.
            clear_caches();
            VUV_CHECK(done);
            return CursorState::empty();
        }
        case DdlKind::Other:
            // EXPLAIN, and pragma texts that missed the "PRAGMA " prefix: nothing to run.
            return CursorState::empty();
    }
    return CursorState::empty();
}

// ---- queries ------------------------------------------------------------------------------

EngineResult<CursorState> Connection::run_query(const SelectStmt& stmt, std::string_view trimmed,
                                                std::vector<Value> positional, std::optional<Binder::NamedMap> named) {
    const bool has_params = !positional.empty() || (named && !named->empty());
    SelectPlan plan = VUV_TRY(plan_select(stmt, catalog_, std::move(positional), std::move(named)));
    const bool table_source = plan.source == SelectSource::Table && roots_.contains(stmt.table);

    // A lone COUNT(*) on a table with indexed columns may come from the count caches. Any
    // parameter (even a LIMIT ?) keeps the statement off them, so a binding error is
    // always reported rather than hidden behind a cached answer.
    enum class CountShape { None, Plain, Filtered } shape = CountShape::None;
    std::int64_t generation = 0;
    if (!in_transaction_ && table_source && stmt.aggregate == AggregateFn::Count && !stmt.group_by &&
        !stmt.order_first && !stmt.order_second && stmt.exprs.empty() && stmt.group_items.empty() &&
        !stmt.limit_param && !stmt.offset_param && !has_params && !catalog_col_index_columns(stmt.table).empty()) {
        if (auto g = meta_.col_generation(*store_, stmt.table)) {
            generation = *g;
            shape = stmt.where_clause ? CountShape::Filtered : CountShape::Plain;
        }
    }
    if (shape == CountShape::Plain) {
        auto it = count_cache_.find(stmt.table);
        if (it != count_cache_.end() && it->second.first == generation) return count_result(stmt, it->second.second);
    } else if (shape == CountShape::Filtered) {
        auto it = filtered_count_cache_.find({stmt.table, std::string(trimmed)});
        if (it != filtered_count_cache_.end() && it->second.first == generation)
            return count_result(stmt, it->second.second);
    }

    IdIndex* id_index = nullptr;
    ColIndex* col_index = nullptr;
    OrderedColIndex* ordered_index = nullptr;
    ColIndex* label_index = nullptr;
    if (table_source) {
        id_index = &id_indexes_[stmt.table];
        const auto columns = catalog_col_index_columns(stmt.table);
        label_index = label_index_for(stmt.table, columns);
        if (!columns.empty()) col_index = &col_index_for(stmt.table, columns);
        // The column the statement orders by (or takes the MIN/MAX of), when an index
        // covers it: the column index's columns are exactly the covered ones.
        const std::string* ordered_column = nullptr;
        if (stmt.aggregate && is_min_max(*stmt.aggregate) && stmt.aggregate_column)
            ordered_column = &*stmt.aggregate_column;
        else if (stmt.order_first) ordered_column = &stmt.order_first->key_column;
        if (ordered_column && std::binary_search(columns.begin(), columns.end(), *ordered_column)) {
            ordered_index = &ordered_index_for(stmt.table, *ordered_column);
            // A built column index that holds the column's values already has its records.
            if (col_index != nullptr) ordered_index->take_from(*col_index);
        }
    }

    QueryResult result = VUV_TRY(
        execute_select(std::move(plan), *store_, catalog_, roots_, id_index, col_index, ordered_index, label_index));

    if (!in_transaction_) {
        const bool one_count = result.rows.size() == 1 && result.rows[0].size() == 1 &&
                               kind_of(result.rows[0][0]) == ValueKind::Integer && int_of(result.rows[0][0]) >= 0;
        if (one_count) {
            const auto count = static_cast<std::uint64_t>(int_of(result.rows[0][0]));
            if (shape == CountShape::Plain) {
                count_cache_[stmt.table] = {generation, count};
            } else if (shape == CountShape::Filtered) {
                if (filtered_count_cache_.size() >= FILTERED_COUNT_CACHE_LIMIT) filtered_count_cache_.clear();
                filtered_count_cache_[{stmt.table, std::string(trimmed)}] = {generation, count};
            }
        }
        if (read_only_ && table_source) maybe_publish_built_indexes(sharing_scope(*this), stmt.table);
    }
    return CursorState::from_rows(std::move(result.columns), std::move(result.rows));
}

// ---- data changes -------------------------------------------------------------------------

void Connection::add_write_indexes(const std::string& table, WriteIndexes& indexes) {
    auto columns = catalog_col_index_columns(table);
    indexes.label = label_index_for(table, columns);
    if (!columns.empty()) indexes.col = &col_index_for(table, columns);
    if (auto it = ordered_indexes_.find(table); it != ordered_indexes_.end()) indexes.ordered = &it->second;
    for (auto it = more_ordered_indexes_.lower_bound(std::pair{table, std::string()});
         it != more_ordered_indexes_.end() && it->first.first == table; ++it) {
        indexes.more_ordered.push_back(&it->second);
    }
}

EngineResult<CursorState> Connection::run_write(const Stmt& stmt, std::vector<Value> positional,
                                                std::optional<Binder::NamedMap> named) {
    VUV_CHECK(check_write_columns(stmt, catalog_));
    const std::string& table = statement_table(stmt);
    const bool is_insert = std::holds_alternative<InsertStmt>(stmt);
    WriteIndexes indexes;
    if (roots_.contains(table)) {
        indexes.id = &id_indexes_[table];
        if (is_insert) {
            indexes.conflict = &conflict_indexes_[table];
        } else if (auto it = conflict_indexes_.find(table); it != conflict_indexes_.end()) {
            indexes.conflict = &it->second;
        }
        add_write_indexes(table, indexes);
    }
    const WriteContext ctx{*store_, meta_, catalog_, roots_};
    EngineResult<WriteResult> result = std::visit(
        [&](const auto& s) -> EngineResult<WriteResult> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, InsertStmt>) {
                return execute_insert(s, ctx, std::move(positional), std::move(named), in_transaction_, indexes);
            } else if constexpr (std::is_same_v<S, UpdateStmt>) {
                return execute_update(s, ctx, std::move(positional), std::move(named), in_transaction_, indexes);
            } else if constexpr (std::is_same_v<S, DeleteStmt>) {
                return execute_delete(s, ctx, std::move(positional), std::move(named), in_transaction_, indexes);
            } else {
                return fail(EngineError::general("expected a data-change statement"));
            }
        },
        stmt);
    if (!result) {
        if (in_transaction_) statement_failed_ = true;
        return fail(std::move(result).error());
    }
    if (result->rowcount != 0) forget_counts(table);
    return CursorState::write_cursor(*result);
}

EngineResult<CursorState> Connection::executemany(std::string_view sql, const ParamBatch& param_lists) {
    if (param_lists.empty()) return CursorState::empty();
    const std::string_view trimmed = trim_unicode_space(sql);
    const std::string upper = ascii_upper(trimmed);
    // read_only as well as query_only: PRAGMA query_only=0 must not open a reader's file
    // to writes through this path either.
    if ((read_only_ || query_only_) && is_write_sql(upper))
        return fail(EngineError::general(std::string(READONLY_ERROR)));

    if (!in_transaction_ && leading_word(trimmed) == "INSERT") {
        const auto stmt = VUV_TRY(parse_shared(trimmed));
        const auto* insert = std::get_if<InsertStmt>(stmt.get());
        if (insert == nullptr) return fail(EngineError::general("executemany: expected an INSERT statement"));
        return run_bulk_insert(*insert, param_lists);
    }

    const bool owns_transaction = !in_transaction_;
    if (owns_transaction) VUV_CHECK(open_transaction());
    auto abandon = [&] {
        if (owns_transaction && in_transaction_) (void)discard_transaction();
    };
    std::int64_t total = 0;
    auto lists = param_lists.reader();
    for (size_t i = 0; i < param_lists.size(); ++i) {
        auto r = execute_inner(sql, lists.next(), std::nullopt);
        if (!r) {
            if (owns_transaction) abandon();
            else statement_failed_ = true;
            return fail(std::move(r).error());
        }
        if (r->rowcount > 0) total += r->rowcount;
    }
    // A COMMIT or ROLLBACK among the statements may already have ended the transaction.
    if (owns_transaction && in_transaction_) {
        if (auto committed = close_transaction(); !committed) {
            // The call's own transaction never outlives it, failed or not.
            abandon();
            return fail(std::move(committed).error());
        }
        if (statement_failed_) clear_caches();
        statement_failed_ = false;
    }
    CursorState state = CursorState::empty();
    state.rowcount = total;
    return state;
}

EngineResult<CursorState> Connection::run_bulk_insert(const InsertStmt& stmt, const ParamBatch& param_lists) {
    VUV_CHECK(check_write_columns(stmt, catalog_));
    const std::string& table = stmt.table;
    forget_counts(table);
    // The table's indexes are kept in step row by row inside the batch's transaction (a
    // query after a batch must not pay a rebuild); a failed batch drops them. The many-row
    // insert moves the table's column generation once for the batch.
    WriteIndexes indexes;
    if (roots_.contains(table)) {
        indexes.conflict = &conflict_indexes_[table];
        indexes.id = &id_indexes_[table];
        add_write_indexes(table, indexes);
    }
    const WriteContext ctx{*store_, meta_, catalog_, roots_};
    return CursorState::write_cursor(VUV_TRY(execute_insert_many(stmt, ctx, param_lists, indexes)));
}

// ---- transactions -------------------------------------------------------------------------

EngineResult<void> Connection::open_transaction() {
    VUV_CHECK(engine::from_store(store_->begin_write()));
    in_transaction_ = true;
    statement_failed_ = false;
    txn_schema_ = SchemaState{catalog_, meta_, roots_};
    return {};
}

EngineResult<void> Connection::close_transaction() {
    VUV_CHECK(engine::from_store(store_->commit()));
    in_transaction_ = false;
    txn_schema_.reset();
    return {};
}

EngineResult<void> Connection::discard_transaction() {
    auto rolled = store_->rollback();
    in_transaction_ = false;
    statement_failed_ = false;
    clear_caches();
    if (txn_schema_) {
        catalog_ = std::move(txn_schema_->catalog);
        meta_ = std::move(txn_schema_->meta);
        roots_ = std::move(txn_schema_->roots);
        txn_schema_.reset();
    }
    return engine::from_store(std::move(rolled));
}

EngineResult<CursorState> Connection::begin_transaction() {
    if (in_transaction_) return fail(EngineError::general("cannot start a transaction within a transaction"));
    // A reader's store cannot open a write transaction; say so plainly rather than pass
    // on the pager's refusal, which reads like damage.
    if (read_only_) return fail(EngineError::general(std::string(READONLY_ERROR)));
    VUV_CHECK(open_transaction());
    return CursorState::empty();
}

EngineResult<CursorState> Connection::commit_statement() {
    if (!in_transaction_) return fail(EngineError::general("cannot commit - no transaction is active"));
    VUV_CHECK(close_transaction());
    if (statement_failed_) clear_caches();
    else publish_indexes_on_demand(sharing_scope(*this));
    statement_failed_ = false;
    return CursorState::empty();
}

EngineResult<CursorState> Connection::rollback_statement() {
    if (!in_transaction_) return fail(EngineError::general("cannot rollback - no transaction is active"));
    VUV_CHECK(discard_transaction());
    return CursorState::empty();
}

EngineResult<void> Connection::commit() {
    if (in_transaction_) VUV_CHECK(close_transaction());
    if (statement_failed_) clear_caches();
    else if (!read_only_) publish_indexes_on_demand(sharing_scope(*this));
    statement_failed_ = false;
    return {};
}

EngineResult<void> Connection::rollback() {
    if (in_transaction_) return discard_transaction();
    statement_failed_ = false;
    clear_caches();
    return {};
}

// ---- read-only view -----------------------------------------------------------------------

EngineResult<bool> Connection::refresh_read_view() {
    if (!read_only_) return fail(EngineError::general("refresh_read_view: connection is not read-only"));
    std::map<std::string, std::int64_t, std::less<>> before;
    for (const auto& [table, root] : roots_) {
        if (auto g = meta_.col_generation(*store_, table)) before.emplace(table, *g);
    }
    if (!VUV_TRY(engine::from_store(store_->refresh_read_only()))) return false;

    auto meta = VUV_TRY(MetaTable::open(*store_));
    Catalog catalog;
    RootsMap roots;
    VUV_CHECK(meta.replay(*store_, catalog, roots));
    catalog_ = std::move(catalog);
    meta_ = std::move(meta);
    roots_ = std::move(roots);
    count_cache_.clear();
    filtered_count_cache_.clear();

    for (const auto& [table, root] : roots_) {
        bool keep = !catalog_col_index_columns(table).empty();
        if (keep) {
            auto g = meta_.col_generation(*store_, table);
            auto it = before.find(table);
            keep = g && it != before.end() && it->second == *g;
        }
        if (!keep) {
            col_indexes_.erase(table);
            label_indexes_.erase(table);
            id_indexes_.erase(table);
            ordered_indexes_.erase(table);
            forget_more_ordered(table);
        }
    }
    auto drop_unknown = [&](auto& map) {
        std::erase_if(map, [&](const auto& entry) { return !roots_.contains(entry.first); });
    };
    drop_unknown(col_indexes_);
    // Writes to a table without indexed columns leave its generation where it was.
    label_indexes_.clear();
    drop_unknown(id_indexes_);
    drop_unknown(ordered_indexes_);
    drop_unknown(conflict_indexes_);
    std::erase_if(more_ordered_indexes_, [&](const auto& entry) { return !roots_.contains(entry.first.first); });

    adopt_from_built_cache_or_demand(sharing_scope(*this));
    return true;
}

// ---- metadata and indexes -----------------------------------------------------------------

EngineResult<void> Connection::set_vec_label_hwm(std::string_view table, std::int64_t value) {
    if (read_only_) return fail(EngineError::general(std::string(READONLY_ERROR)));
    // The mark is written in a store transaction of its own, which cannot nest.
    if (in_transaction_) return fail(EngineError::general("set_vec_label_hwm: cannot run inside an open transaction"));
    return meta_.set_vec_label_hwm(*store_, table, value);
}

bool Connection::col_index_ready(std::string_view table) const {
    auto it = col_indexes_.find(table);
    return it != col_indexes_.end() && it->second.built();
}

bool Connection::id_index_ready(std::string_view table) const {
    auto it = id_indexes_.find(table);
    return it != id_indexes_.end() && it->second.built();
}

void Connection::clear_caches() {
    conflict_indexes_.clear();
    id_indexes_.clear();
    col_indexes_.clear();
    label_indexes_.clear();
    ordered_indexes_.clear();
    more_ordered_indexes_.clear();
    count_cache_.clear();
    filtered_count_cache_.clear();
}

ColIndex& Connection::col_index_for(const std::string& table, const std::vector<std::string>& columns) {
    auto it = col_indexes_.find(table);
    if (it == col_indexes_.end()) {
        it = col_indexes_.emplace(table, ColIndex(columns)).first;
    } else if (it->second.columns() != columns) {
        it->second = ColIndex(columns);
    }
    return it->second;
}

OrderedColIndex& Connection::ordered_index_for(const std::string& table, const std::string& column) {
    auto it = ordered_indexes_.find(table);
    if (it == ordered_indexes_.end()) {
        it = ordered_indexes_.emplace(table, OrderedColIndex(column)).first;
    } else if (it->second.column() != column) {
        auto more = more_ordered_indexes_.try_emplace(std::pair{table, column}, column).first;
        return more->second;
    }
    return it->second;
}

ColIndex* Connection::label_index_for(const std::string& table, const std::vector<std::string>& indexed) {
    constexpr std::string_view LABEL = "vec_label";
    if (std::find(indexed.begin(), indexed.end(), LABEL) != indexed.end()) return nullptr;
    auto metas = catalog_.get(table);
    const bool has_label = metas && std::any_of((*metas)->begin(), (*metas)->end(),
                                                [&](const ColumnMeta& c) { return c.name == LABEL; });
    if (!has_label) {
        if (auto it = label_indexes_.find(table); it != label_indexes_.end()) label_indexes_.erase(it);
        return nullptr;
    }
    auto it = label_indexes_.find(table);
    if (it == label_indexes_.end()) it = label_indexes_.emplace(table, ColIndex({std::string(LABEL)})).first;
    return &it->second;
}

}  // namespace vuv::engine
