// Select lists of expressions (aliases, literals, COALESCE, DATETIME): rows from the column
// index or from a two-phase cell scan, then rowid, ORDER BY over table columns, OFFSET,
// LIMIT and evaluation.
#include "engine/exec/aggregate.hpp"
#include "engine/exec/recognise.hpp"
#include "engine/exec/select_internal.hpp"
#include "engine/exec/select_pipeline.hpp"
#include "store/store.hpp"

namespace vuv::engine {

namespace {

constexpr std::string_view ROWID = "rowid";
constexpr std::string_view VEC_LABEL = "vec_label";

// The scan decodes per cell first the columns WHERE and ORDER BY need, and only for a row
// that passes WHERE the rest of what the expressions read. stop_after ends it early.
EngineResult<std::vector<Row>> two_phase_scan(vuv::store::Store& store, std::uint32_t root, const SelectPlan& plan,
                                              const std::vector<std::string>& columns, const Expr* where,
                                              std::optional<size_t> stop_after) {
    const SelectStmt& s = plan.stmt;
    std::vector<std::string> filter_names;
    if (where) referenced_columns(*where, filter_names);
    bool rowid_needed = add_order_columns(s, filter_names);
    std::vector<std::string> select_names;
    for (const auto& e : s.exprs) referenced_columns(e.expr, select_names);
    if (has_column(select_names, ROWID)) rowid_needed = true;
    // When rowid is needed and the table has a vec_label column, vec_label is decoded in the first
    // phase along with the filter columns, so every kept row carries it.
    if (rowid_needed && has_column(columns, VEC_LABEL)) filter_names.emplace_back(VEC_LABEL);

    // The second-phase mask keeps only expression columns the first phase did not decode. For
    // example, with columns a, b, c, WHERE on a and a select of a+c, the filter mask is {1,0,0}
    // and the rest mask {0,0,1}. An all-false rest mask leaves any_rest false, and passing rows
    // then skip the second decode.
    const std::vector<bool> filter_mask = column_mask(columns, filter_names);
    std::vector<bool> rest_mask = column_mask(columns, select_names);
    bool any_rest = false;
    for (size_t i = 0; i < rest_mask.size(); ++i) {
        rest_mask[i] = rest_mask[i] && !filter_mask[i];
        any_rest = any_rest || rest_mask[i];
    }

    std::vector<Row> rows;
    // A stop count of zero returns no rows without reading the tree.
    if (stop_after && *stop_after == 0) return rows;
    const auto layout = table_row_layout(columns);
    std::optional<EngineError> failure;
    std::uint64_t visited = 0;
    auto scanned = store.tree(root).scan_cells_with(
        [&](std::int64_t key, std::span<const std::uint8_t> record) -> vuv::store::StoreResult<vuv::store::Visit> {
            // Every cell visited is counted, passing or not, and the total goes to the pager after
            // the scan, even when the scan fails.
            ++visited;
            auto values = decode_row_columns(record, filter_mask);
            // The callback can only return a Visit, so a decode error is kept in failure and the
            // scan is stopped; it is reported after the scan's own error.
            if (!values) {
                failure = std::move(values.error());
                return vuv::store::Visit::Stop;
            }
            // The vector is widened to the full column count so make_row pairs each value with its
            // layout position; columns not yet decoded stay default-constructed until the second
            // phase fills them.
            values->resize(columns.size());
            Row row = make_row(std::move(*values), layout, key);
            if (!where_holds(where, row)) return vuv::store::Visit::Continue;
            if (any_rest) {
                auto rest = decode_row_columns(record, rest_mask);
                if (!rest) {
                    failure = std::move(rest.error());
                    return vuv::store::Visit::Stop;
                }
                // Bounded by both sizes, so a decode that returns fewer values than the mask has
                // entries cannot be indexed past its end.
                for (size_t i = 0; i < rest_mask.size() && i < rest->size(); ++i) {
                    if (rest_mask[i]) row.set(columns[i], std::move((*rest)[i]));
                }
            }
            rows.push_back(std::move(row));
            // Stops as soon as stop_after rows have passed WHERE. For example, LIMIT 5 OFFSET 10
            // stops after 15 rows.
            return stop_after && rows.size() >= *stop_after ? vuv::store::Visit::Stop : vuv::store::Visit::Continue;
        });
    store.pager().note_cells_visited(visited);
    // The store's scan error is checked before a decode failure from the callback.
    if (!scanned) return fail(EngineError::from_store(scanned.error()));
    if (failure) return fail(std::move(*failure));
    return rows;
}

}  // namespace

EngineResult<QueryResult> execute_select_exprs(vuv::store::Store& store, std::uint32_t root, const SelectPlan& plan,
                                               const std::vector<std::string>& table_columns,
                                               std::optional<std::vector<Row>> candidates, const Expr* where,
                                               Bound limit, Bound offset) {
    const SelectStmt& s = plan.stmt;
    std::vector<Row> rows;
    // Candidate rows are filtered by WHERE here; without candidates the scan applies WHERE itself.
    if (candidates) {
        rows = std::move(*candidates);
        if (where) std::erase_if(rows, [&](const Row& row) { return !where_holds(where, row); });
    } else {
        // Without ORDER BY the first LIMIT + OFFSET passing rows are all that can be shown.
        std::optional<size_t> stop_after;
        // With ORDER BY every passing row must be read, since the rows kept depend on the sort. No
        // LIMIT, or a LIMIT that is not positive, also scans fully.
        if (!s.order_first && limit && *limit > 0) {
            stop_after = static_cast<size_t>(limit_plus_offset(*limit, offset));
        }
        rows = VUV_TRY(two_phase_scan(store, root, plan, table_columns, where, stop_after));
    }
    // Rowid is resolved on every row before ordering and evaluation read it.
    for (Row& row : rows) resolve_rowid(row);
    if (s.order_first) order_rows(rows, plan, table_columns);

    QueryResult result;
    for (const auto& e : s.exprs) result.columns.push_back(e.name);
    // LIMIT 0 still reports the column names, with no rows.
    if (limit && *limit == 0) return result;
    // Evaluation has no side effects, so the rows OFFSET and LIMIT drop are not evaluated.
    size_t begin = offset && *offset > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(*offset), rows.size())
                                         : 0;
    // begin clamps OFFSET to the row count and end clamps begin + LIMIT. For example, 7 rows with
    // OFFSET 5 and LIMIT 4 give rows 5 and 6. A LIMIT or OFFSET that is not positive counts as
    // none.
    size_t end = rows.size();
    if (limit && *limit > 0) end = std::min<std::uint64_t>(end, begin + static_cast<std::uint64_t>(*limit));
    result.rows.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        std::vector<Value> values;
        values.reserve(s.exprs.size());
        // Each expression is evaluated against the row, and its result is converted with to_value,
        // in select-list order.
        for (const auto& e : s.exprs) values.push_back(to_value(eval_expr(e.expr, rows[i])));
        result.rows.push_back(std::move(values));
    }
    return result;
}

}  // namespace vuv::engine
