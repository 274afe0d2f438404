// Planning and the top of SELECT execution: the source of the rows, binding, and the
// dispatch to expression lists, GROUP BY, the aggregates and the access paths.
#include "engine/exec/select.hpp"

#include "common/quoted.hpp"
#include "engine/exec/aggregate.hpp"
#include "engine/sql/lexer.hpp"
#include "engine/exec/recognise.hpp"
#include "engine/exec/select_internal.hpp"
#include "store/store.hpp"

namespace vuv::engine {

namespace {

// The database size is reported in fixed 4096-byte units, whatever the page size.
constexpr std::int64_t DBSTAT_PAGE_UNIT = 4096;

const std::vector<std::string>& schema_columns() {
    static const std::vector<std::string> columns{"type", "name", "tbl_name", "rootpage", "sql"};
    return columns;
}

// The plan with its select expressions and WHERE bound, and the effective LIMIT/OFFSET.
struct BoundSelect {
    SelectPlan plan;
    Bound limit;
    Bound offset;
    const Expr* where() const { return plan.stmt.where_clause ? &*plan.stmt.where_clause : nullptr; }
};

// Positional values are consumed in this order: the select expressions, WHERE, LIMIT,
// OFFSET; any left over are an error. The plan is taken over, not copied: a statement's
// tree is copied once, when it is planned.
EngineResult<BoundSelect> bind_select(SelectPlan plan) {
    Binder binder(std::move(plan.positional), std::move(plan.named));
    BoundSelect out;
    out.plan = std::move(plan);
    SelectStmt& stmt = out.plan.stmt;
    for (auto& e : stmt.exprs) e.expr = VUV_TRY(binder.bind(e.expr));
    if (stmt.where_clause) stmt.where_clause = VUV_TRY(binder.bind(*stmt.where_clause));
    out.limit = VUV_TRY(binder.resolve_limit(stmt.limit, stmt.limit_param));
    out.offset = VUV_TRY(binder.resolve_limit(stmt.offset, stmt.offset_param));
    if (binder.remaining_positional() > 0) return fail(too_many_bindings_error(binder.remaining_positional()));
    return out;
}

bool is_min_max(const SelectStmt& s) { return s.aggregate && is_min_max(*s.aggregate); }

// sqlite_master: the catalog's schema rows. Expression lists and GROUP BY run over them as
// they would over a table, rather than being ignored.
EngineResult<QueryResult> execute_schema(SelectPlan plan, vuv::store::Store& store, const Catalog& catalog) {
    BoundSelect b = VUV_TRY(bind_select(std::move(plan)));
    const auto& columns = schema_columns();
    std::vector<Row> rows;
    for (auto& r : catalog.sqlite_master_rows()) {
        Row row = Row::from_pairs({{columns[0], text_value(std::move(r.type))},
                                   {columns[1], text_value(std::move(r.name))},
                                   {columns[2], text_value(std::move(r.tbl_name))},
                                   {columns[3], int_value(static_cast<std::int64_t>(r.rootpage))},
                                   {columns[4], std::move(r.sql)}});
        if (where_holds(b.where(), row)) rows.push_back(std::move(row));
    }
    const SelectStmt& stmt = b.plan.stmt;
    if (!stmt.exprs.empty()) {
        return execute_select_exprs(store, 0, b.plan, columns, std::move(rows), nullptr, b.limit, b.offset);
    }
    if (stmt.group_by) return group_rows(std::move(rows), b.plan, b.limit, b.offset);
    if (stmt.aggregate) {
        return aggregate_scalar(*stmt.aggregate, stmt.aggregate_column, rows, b.limit, stmt.aggregate_alias);
    }
    return finish_row_pipeline(std::move(rows), b.plan, columns, b.limit, b.offset);
}

QueryResult execute_dbstat(const SelectPlan& plan, vuv::store::Store& store) {
    auto pages = store.db_size();
    std::int64_t size = pages ? static_cast<std::int64_t>(*pages) * DBSTAT_PAGE_UNIT : 0;
    return {{plan.stmt.aggregate_column.value_or("pgsize")}, {{int_value(size)}}};
}

}  // namespace

EngineResult<SelectPlan> plan_select(const SelectStmt& stmt, const Catalog& catalog, std::vector<Value> positional,
                                     std::optional<Binder::NamedMap> named) {
    SelectPlan plan;
    if (iequals_ascii(stmt.table, "sqlite_master") || iequals_ascii(stmt.table, "sqlite_schema")) {
        plan.source = SelectSource::Schema;
    } else if (iequals_ascii(stmt.table, "dbstat")) {
        plan.source = SelectSource::Dbstat;
    } else {
        plan.source = SelectSource::Table;
        plan.table_columns = VUV_TRY(catalog.column_names(stmt.table));
    }
    plan.stmt = stmt;
    plan.positional = std::move(positional);
    plan.named = std::move(named);
    return plan;
}

EngineResult<QueryResult> execute_select(SelectPlan plan, vuv::store::Store& store, const Catalog& catalog,
                                         const RootsMap& roots, IdIndex* id_index, ColIndex* col_index,
                                         OrderedColIndex* ordered_index, ColIndex* label_index) {
    if (plan.source == SelectSource::Schema) return execute_schema(std::move(plan), store, catalog);
    if (plan.source == SelectSource::Dbstat) return execute_dbstat(plan, store);

    const std::string& table = plan.stmt.table;
    auto root_it = roots.find(table);
    if (root_it == roots.end()) return fail(EngineError::general("execute: unknown table " + vuv::quoted(table)));
    const std::vector<ColumnMeta>* metas = VUV_TRY(catalog.get(table));
    // The plan's table columns are the catalog's, read when it was made.
    std::vector<std::string> columns = plan.table_columns;
    BoundSelect b = VUV_TRY(bind_select(std::move(plan)));
    auto layout = table_row_layout(columns);
    TableQuery q{store,    root_it->second, std::move(columns), metas,         std::move(b.plan), b.limit,
                 b.offset, id_index,        col_index,          ordered_index, std::move(layout), label_index};
    const SelectStmt& stmt = q.plan.stmt;
    const Expr* where = q.where();

    if (!stmt.exprs.empty()) {
        std::optional<std::vector<Row>> candidates;
        if (col_index && where) {
            if (auto probes = indexed_in_columns(*where, col_index->columns(), q.metas)) {
                candidates = VUV_TRY(probe_rows(q, *probes, nullptr));
            }
        }
        return execute_select_exprs(store, q.root, q.plan, q.columns, std::move(candidates), where, q.limit, q.offset);
    }
    if (stmt.group_by) return execute_group_by(store, q.root, q.plan, q.columns, where, q.limit, q.offset);
    if (is_min_max(stmt) && ordered_index && stmt.aggregate_column &&
        ordered_index->column() == *stmt.aggregate_column && ordered_index_usable(*ordered_index, q.columns)) {
        return execute_indexed_min_max(store, q.root, q.plan, q.columns, *ordered_index, where, q.limit);
    }
    if (stmt.aggregate == AggregateFn::Count && !stmt.order_first) {
        return execute_count(store, q.root, q.plan, q.columns, where);
    }
    return run_access_paths(q);
}

}  // namespace vuv::engine
