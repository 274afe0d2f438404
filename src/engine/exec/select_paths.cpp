// The access paths of a table SELECT, tried in a fixed order: one id with a LIMIT, the rows
// an index names (row_finder.hpp: ids, row keys, column-index probes), ordered top-k,
// ordered walk, LIMIT 0, column-subset scan, full scan.
//
// An index may change how fast an answer comes, never the answer. So every path that
// reads through an index hands the pipeline the rows a scan would have produced, in the
// scan's order (ascending row key) before ORDER BY sorts them stably:
//   - probes list every stored value the comparison can find equal (recognise.cpp);
//   - the ordered paths read a group of buckets whose keys compare equal (Integer 1 and
//     Real 1.0 sit in two buckets but sort as one key) in ascending row key, the order the
//     stable sort leaves such ties in, so they may stop at any row of it;
//   - the top-k path is refused where its text bound would cut off matching numbers, and
//     for DATETIME keys, whose order is not the stored values' order.
#include <algorithm>

#include "engine/exec/aggregate.hpp"
#include "engine/exec/recognise.hpp"
#include "engine/exec/row_finder.hpp"
#include "engine/exec/select_internal.hpp"
#include "engine/exec/select_pipeline.hpp"
#include "engine/types/sort_key.hpp"
#include "store/store.hpp"

namespace vuv::engine {

namespace {

constexpr std::string_view ROWID = "rowid";
constexpr std::string_view VEC_LABEL = "vec_label";

bool positive(Bound b) { return b && *b > 0; }

QueryResult project_direct(std::vector<Row> rows, const TableQuery& q) {
    const auto& projection = q.plan.stmt.columns;
    return {output_columns(projection, q.columns), project_rows(rows, projection, q.columns)};
}

QueryResult pipeline(std::vector<Row> rows, const TableQuery& q) {
    return finish_row_pipeline(std::move(rows), q.plan, q.columns, q.limit, q.offset);
}

// The first row in key order for which WHERE holds, read through the counted cell scan.
EngineResult<std::optional<Row>> first_match_by_scan(const TableQuery& q, const Expr& where) {
    std::vector<bool> all(q.columns.size(), true);
    auto rows = VUV_TRY(scan_masked(q.store, q.root, q.columns, all, &where, 1));
    if (rows.empty()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows.front()));
}

TableAccess access_of(const TableQuery& q) {
    return TableAccess{q.store, q.root, q.columns, q.metas, q.id_index, q.col_index, q.layout, q.label_index};
}

// a. WHERE id = 'text' with a positive LIMIT: zero or one row, the first in key order,
// projected directly (ORDER BY and OFFSET play no part). When the id index cannot list the
// id's rows (a text that reads as a number also equals stored numbers; ids that repeat),
// the first match comes from a scan.
EngineResult<std::optional<QueryResult>> one_id_path(const TableQuery& q) {
    const Expr* where = q.where();
    if (!where || !positive(q.limit)) return std::nullopt;
    auto id = extract_id_eq(*where);
    if (!id) return std::nullopt;
    std::optional<Row> row;
    if (!q.id_index && !text_reads_as_number(*id)) {
        row = VUV_TRY(first_id_match_by_scan(q.store, q.root, q.columns, *id, where));
    } else {
        std::optional<IndexedRows> found;
        if (q.id_index) found = VUV_TRY(find_indexed_rows(access_of(q), *where, nullptr));
        if (found) {
            // In ascending key order, as a scan meets them.
            if (!found->rows.empty()) row = std::move(found->rows.front());
        } else {
            row = VUV_TRY(first_match_by_scan(q, *where));
        }
    }
    std::vector<Row> rows;
    if (row) rows.push_back(std::move(*row));
    return std::optional<QueryResult>(project_direct(std::move(rows), q));
}

// The columns a column-subset read must decode.
std::vector<bool> subset_mask(const TableQuery& q);

// The columns the pipeline reads from the rows of an ordered walk: all of them for *.
std::vector<bool> walk_mask(const TableQuery& q) {
    return is_star(q.plan.stmt.columns) ? std::vector<bool>(q.columns.size(), true) : subset_mask(q);
}

// Keys read per walk over the leaves while an ordered walk gathers its rows: enough for
// any top-k a caller asks for in one read, few enough that a long walk never holds much of
// the table's records at once.
constexpr size_t WALK_READ_MAX = 256;

// The first `target` rows for which WHERE holds, in the order ORDER BY on the index's
// column puts the rows a scan delivers: buckets in walk order, and within a group of
// buckets whose keys compare equal (Integer 1 and Real 1.0), ascending row key, as the
// stable sort leaves them. The keys are gathered in that order and read in chunks of as
// many as rows are still wanted, each chunk in one walk over the leaves (recent rows sit
// side by side, so ten of them usually cost one descent); the rows are then tested in walk
// order, so the walk stops at the row that completes the target. Rows come back in that
// order, which is already the order ORDER BY gives them (the pipeline then finds nothing
// to move).
EngineResult<std::vector<Row>> walk_rows(const TableQuery& q, bool descending, const std::optional<RankedKey>& bound,
                                         const Expr* where, std::uint64_t target) {
    std::vector<Row> rows;
    if (target == 0) return rows;
    const std::vector<bool> mask = walk_mask(q);
    std::vector<RowKey> pending;  // keys in walk order; those before `next` are read
    size_t next = 0;
    std::vector<RowKey> ascending;
    // Reads pending keys chunk by chunk, a chunk only when it is whole unless `all`; true
    // once target is met.
    auto read_pending = [&](bool all) -> EngineResult<bool> {
        while (next < pending.size()) {
            const size_t want = std::min<std::uint64_t>(target - rows.size(), WALK_READ_MAX);
            const size_t have = pending.size() - next;
            if (!all && have < want) break;
            const std::span<const RowKey> chunk(pending.data() + next, std::min(want, have));
            next += chunk.size();
            ascending.assign(chunk.begin(), chunk.end());
            std::sort(ascending.begin(), ascending.end());
            ascending.erase(std::unique(ascending.begin(), ascending.end()), ascending.end());
            auto cells = VUV_TRY(from_store(q.store.tree(q.root).get_each(ascending)));
            for (RowKey key : chunk) {
                auto cell = std::lower_bound(cells.begin(), cells.end(), key,
                                             [](const auto& c, RowKey k) { return c.first < k; });
                if (cell == cells.end() || cell->first != key) continue;  // the row is gone
                // Room for the row key too, so that make_row adds it without moving the values.
                std::vector<Value> values;
                values.reserve(mask.size() + 1);
                VUV_CHECK(decode_row_columns_into(cell->second, mask, values));
                Row row = make_row(std::move(values), q.layout, key);
                if (!where_holds(where, row)) continue;
                rows.push_back(std::move(row));
                if (rows.size() >= target) return true;
            }
        }
        if (next == pending.size()) {
            pending.clear();
            next = 0;
        }
        return false;
    };
    // The current group: its key and where its keys start in pending, each bucket's keys
    // appended as the walk hands them out (the walk's own buffer is reused per bucket).
    std::optional<RankedKey> group_key;
    size_t group_from = 0;
    size_t group_buckets = 0;
    // Puts the current group's keys in ascending key order and reads what is whole; true
    // once target is met.
    auto take_group = [&]() -> EngineResult<bool> {
        if (group_buckets > 1) std::sort(pending.begin() + static_cast<std::ptrdiff_t>(group_from), pending.end());
        group_buckets = 0;
        return read_pending(false);
    };
    std::optional<EngineError> failure;
    bool done = false;
    q.ordered->map()->visit(descending, bound, [&](const RankedKey& key, std::span<const RowKey> keys) {
        if (group_buckets > 0 && compare_ranked(key, *group_key) != 0) {
            auto met = take_group();
            if (!met) {
                failure = std::move(met.error());
                return false;
            }
            if (*met) {
                done = true;
                return false;
            }
        }
        if (group_buckets == 0) {
            group_key = key;
            group_from = pending.size();
        }
        ++group_buckets;
        pending.insert(pending.end(), keys.begin(), keys.end());
        return true;
    });
    if (failure) return fail(std::move(*failure));
    if (!done && group_buckets > 0) done = VUV_TRY(take_group());
    if (!done) VUV_CHECK(read_pending(true));
    return rows;
}

// d. ORDER BY c DESC LIMIT k with at most c > 'text' bounds: from the top bucket down.
EngineResult<std::optional<QueryResult>> ordered_topk_path(const TableQuery& q) {
    const SelectStmt& s = q.plan.stmt;
    OrderedColIndex* ordered = q.ordered;
    if (!ordered || !ordered_index_usable(*ordered, q.columns)) return std::nullopt;
    if (!s.order_first || s.order_second) return std::nullopt;
    const OrderKey& key = *s.order_first;
    if (!key.descending || key.as_datetime || key.key_column != ordered->column()) return std::nullopt;
    if (q.offset && *q.offset > 0) return std::nullopt;
    if (!positive(q.limit)) return std::nullopt;
    const Expr* where = q.where();
    std::optional<std::string> bound;
    if (where) {
        auto accepted = strict_ordered_lower_bound(*where, ordered->column());
        if (!accepted) return std::nullopt;
        bound = std::move(*accepted);
    }
    VUV_CHECK(ordered->ensure_built(q.store, q.root, q.columns));
    std::optional<RankedKey> bound_key;
    if (bound) bound_key = order_key(text_value(*bound));
    const auto k = static_cast<std::uint64_t>(*q.limit);
    auto rows = VUV_TRY(walk_rows(q, true, bound_key, where, k));
    return std::optional<QueryResult>(pipeline(std::move(rows), q));
}

// e. ORDER BY c [DESC] LIMIT n: buckets in order until LIMIT + OFFSET rows pass WHERE.
EngineResult<std::optional<QueryResult>> ordered_walk_path(const TableQuery& q) {
    const SelectStmt& s = q.plan.stmt;
    OrderedColIndex* ordered = q.ordered;
    if (!ordered || !ordered_index_usable(*ordered, q.columns)) return std::nullopt;
    if (!s.order_first || s.order_second || s.aggregate) return std::nullopt;
    const OrderKey& key = *s.order_first;
    if (key.key_column != ordered->column() || key.as_datetime) return std::nullopt;
    if (!positive(q.limit)) return std::nullopt;
    VUV_CHECK(ordered->ensure_built(q.store, q.root, q.columns));
    const Expr* where = q.where();
    auto bound = ordered_walk_lower_bound(where, ordered->column());
    const auto target = static_cast<std::uint64_t>(limit_plus_offset(*q.limit, q.offset));
    auto rows = VUV_TRY(walk_rows(q, key.descending, bound, where, target));
    return std::optional<QueryResult>(pipeline(std::move(rows), q));
}

std::vector<bool> subset_mask(const TableQuery& q) {
    const SelectStmt& s = q.plan.stmt;
    std::vector<std::string> needed;
    if (const Expr* where = q.where()) referenced_columns(*where, needed);
    bool wants_rowid = false;
    for (const auto& c : s.columns) {
        if (c == ROWID) {
            wants_rowid = true;
        } else if (c != "*") {
            needed.push_back(c);
        }
    }
    if (add_order_columns(s, needed)) wants_rowid = true;
    if (wants_rowid && has_column(q.columns, VEC_LABEL)) needed.emplace_back(VEC_LABEL);
    return column_mask(q.columns, needed);
}

// The column-subset scan without ORDER BY: what the row pipeline makes of the scanned rows
// (OFFSET, LIMIT, projection), done as the scan goes, so a kept row costs its projected
// values only. Every row is still visited and tested, as the pipeline's scan does.
EngineResult<QueryResult> scan_projected(const TableQuery& q, const Expr* where) {
    const auto& projection = q.plan.stmt.columns;
    const RowProjector projector(projection, q.columns);
    std::uint64_t skip = q.offset && *q.offset > 0 ? static_cast<std::uint64_t>(*q.offset) : 0;
    std::optional<std::uint64_t> room;  // a negative LIMIT is none
    if (q.limit && *q.limit >= 0) room = static_cast<std::uint64_t>(*q.limit);
    std::vector<std::vector<Value>> out;
    VUV_CHECK(visit_where_rows(q.store, q.root, q.layout, subset_mask(q), where, [&](Row& row) {
        if (skip > 0) {
            --skip;
        } else if (!room || out.size() < *room) {
            out.push_back(projector.take(row));
        }
        return true;
    }));
    return QueryResult{output_columns(projection, q.columns), std::move(out)};
}

// g. The scan: the column-subset scan for a plain column list, else every row decoded.
EngineResult<QueryResult> scan_path(const TableQuery& q) {
    const SelectStmt& s = q.plan.stmt;
    const Expr* where = q.where();
    std::vector<Row> rows;
    const bool star = is_star(s.columns);
    if (!star && !s.aggregate && !s.order_first && !s.order_second) return scan_projected(q, where);
    if (!star && !s.aggregate) {
        rows = VUV_TRY(scan_masked(q.store, q.root, q.columns, subset_mask(q), where));
    } else {
        rows = VUV_TRY(scan_rows(q.store, q.root, q.columns));
        if (where) {
            std::erase_if(rows, [&](const Row& row) { return !where_holds(where, row); });
        }
    }
    if (s.aggregate) return aggregate_scalar(*s.aggregate, s.aggregate_column, rows, q.limit, s.aggregate_alias);
    return pipeline(std::move(rows), q);
}

}  // namespace

EngineResult<std::vector<Row>> probe_rows(const TableQuery& q, const std::vector<std::pair<std::string, Value>>& probes,
                                          const Expr* where) {
    const TableAccess access = access_of(q);
    auto keys = VUV_TRY(probed_row_keys(access, *q.col_index, probes));
    return fetch_rows(access, keys, where, nullptr);
}

EngineResult<QueryResult> run_access_paths(const TableQuery& q) {
    const SelectStmt& s = q.plan.stmt;
    if (!s.aggregate) {
        if (auto r = VUV_TRY(one_id_path(q))) return std::move(*r);
        if (const Expr* where = q.where()) {
            const std::vector<bool> mask = walk_mask(q);
            if (auto found = VUV_TRY(find_indexed_rows(access_of(q), *where, &mask))) {
                return pipeline(std::move(found->rows), q);
            }
        }
        if (auto r = VUV_TRY(ordered_topk_path(q))) return std::move(*r);
        if (auto r = VUV_TRY(ordered_walk_path(q))) return std::move(*r);
        if (q.limit && *q.limit == 0) return QueryResult{output_columns(s.columns, q.columns), {}};
    }
    return scan_path(q);
}

}  // namespace vuv::engine
