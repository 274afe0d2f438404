// Lone aggregates: COUNT, SUM, MIN and MAX over working rows, the counting scan, and MIN/MAX
// read from one end of the ordered index.
#include "engine/exec/aggregate.hpp"

#include <cmath>

#include "engine/types/numeric.hpp"
#include "engine/exec/recognise.hpp"
#include "engine/exec/select_internal.hpp"
#include "engine/types/sort_key.hpp"
#include "store/store.hpp"

namespace vuv::engine {

namespace {

std::string count_name(const std::optional<std::string>& alias) { return alias.value_or("COUNT(*)"); }

// SUM: exact in integers while they fit, Neumaier-compensated in floats from the first
// float addend on. An integer sum that would leave the 64-bit range continues in floats
// rather than wrapping to a number of the wrong sign.
class Sum {
public:
    void add_int(std::int64_t v) {
        seen_ = true;
        if (!floating_) {
            std::int64_t t;
            if (!__builtin_add_overflow(int_sum_, v, &t)) {
                int_sum_ = t;
                return;
            }
            to_float();
        }
        add_float_term(static_cast<double>(v));
    }
    void add_float(double v) {
        seen_ = true;
        if (!floating_) to_float();
        add_float_term(v);
    }
    Value result() const {
        if (!seen_) return null_value();
        if (!floating_) return int_value(int_sum_);
        return real_value(s_ + c_);
    }

private:
    void to_float() {
        floating_ = true;
        s_ = static_cast<double>(int_sum_);
        c_ = 0.0;
    }
    void add_float_term(double v) {
        double t = s_ + v;
        if (std::fabs(s_) >= std::fabs(v)) {
            c_ += (s_ - t) + v;
        } else {
            c_ += (v - t) + s_;
        }
        s_ = t;
    }

    bool seen_ = false;
    bool floating_ = false;
    std::int64_t int_sum_ = 0;
    double s_ = 0.0;
    double c_ = 0.0;
};

Value sum_of(const std::vector<Row>& rows, const std::string& column) {
    Sum sum;
    for (const Row& row : rows) {
        const Value* v = row.get(column);
        if (!v) continue;
        switch (kind_of(*v)) {
            case ValueKind::Null: break;
            case ValueKind::Integer: sum.add_int(int_of(*v)); break;
            case ValueKind::Real: sum.add_float(real_of(*v)); break;
            case ValueKind::Text:
                if (auto i = parse_i64_strict(text_of(*v))) {
                    sum.add_int(*i);
                } else if (auto f = parse_f64_text(text_of(*v))) {
                    sum.add_float(*f);
                } else {
                    sum.add_int(0);
                }
                break;
            case ValueKind::Blob: sum.add_int(0); break;
        }
    }
    return sum.result();
}

// The first value of the smallest (or greatest) order key: a later value replaces the kept
// one only when strictly smaller (greater), so Integer 2 and Real 2.0 keep the first seen.
Value extreme_of(const std::vector<Row>& rows, const std::string& column, bool want_max) {
    const Value* best = nullptr;
    RankedKey best_key;
    for (const Row& row : rows) {
        const Value* v = row.get(column);
        if (!v || is_null(*v)) continue;
        RankedKey k = order_key(*v);
        int c = best ? compare_ranked(k, best_key) : 0;
        if (!best || (want_max ? c > 0 : c < 0)) {
            best = v;
            best_key = std::move(k);
        }
    }
    return best ? *best : null_value();
}

}  // namespace

QueryResult aggregate_scalar(AggregateFn fn, const std::optional<std::string>& column, const std::vector<Row>& rows,
                             Bound limit, const std::optional<std::string>& alias) {
    const std::string col = column.value_or("");
    std::string out_name;
    switch (fn) {
        case AggregateFn::Count: out_name = count_name(alias); break;
        case AggregateFn::Sum: out_name = "SUM(" + col + ")"; break;
        case AggregateFn::Min: out_name = "MIN(" + col + ")"; break;
        case AggregateFn::Max: out_name = "MAX(" + col + ")"; break;
    }
    if (limit && *limit == 0) return {{out_name}, {}};
    Value v;
    switch (fn) {
        case AggregateFn::Count: v = int_value(static_cast<std::int64_t>(rows.size())); break;
        case AggregateFn::Sum: v = sum_of(rows, col); break;
        case AggregateFn::Min:
        case AggregateFn::Max: v = extreme_of(rows, col, fn == AggregateFn::Max); break;
    }
    return {{out_name}, {{std::move(v)}}};
}

EngineResult<std::uint64_t> count_rows_no_decode(vuv::store::Store& store, std::uint32_t root) {
    return from_store(store.tree(root).count_cells());
}

EngineResult<QueryResult> execute_count(vuv::store::Store& store, std::uint32_t root, const SelectPlan& plan,
                                        const std::vector<std::string>& table_columns, const Expr* where) {
    std::uint64_t count = 0;
    if (!where) {
        count = VUV_TRY(count_rows_no_decode(store, root));
    } else {
        std::vector<std::string> needed;
        referenced_columns(*where, needed);
        RowBuilder builder(table_row_layout(table_columns));
        VUV_CHECK(visit_row_columns(store, root, column_mask(table_columns, needed),
                                    [&](RowKey key, std::vector<Value>& values) {
                                        if (where_holds(where, builder.load(values, key))) ++count;
                                        return true;
                                    }));
    }
    return QueryResult{{count_name(plan.stmt.aggregate_alias)}, {{int_value(static_cast<std::int64_t>(count))}}};
}

EngineResult<QueryResult> execute_indexed_min_max(vuv::store::Store& store, std::uint32_t root, const SelectPlan& plan,
                                                  const std::vector<std::string>& table_columns,
                                                  OrderedColIndex& ordered, const Expr* where, Bound limit) {
    const SelectStmt& s = plan.stmt;
    const bool want_max = s.aggregate == AggregateFn::Max;
    VUV_CHECK(ordered.ensure_built(store, root, table_columns));
    auto bound = ordered_walk_lower_bound(where, ordered.column());
    // The first passing row ends the walk, but buckets whose keys compare equal to its
    // bucket (Integer 2 and Real 2.0) are looked at too: of equal values the scan keeps the
    // one with the lowest row key.
    std::optional<Row> found;
    std::optional<RankedKey> found_at;
    const auto layout = table_row_layout(table_columns);
    // A walk that stops at the first passing group reads only the buckets it reached; each
    // bucket is read where the index keeps it.
    std::optional<EngineError> failure;
    ordered.map()->visit(want_max, bound, [&](const RankedKey& bucket_key, std::span<const RowKey> keys) {
        if (bucket_key.rank == 0) return true;  // the Null bucket
        if (found_at && compare_ranked(bucket_key, *found_at) != 0) return false;
        for (RowKey key : keys) {
            if (found && key >= int_of(found->get_or_null(ROWKEY_COLUMN))) break;
            auto row = fetch_row(store, root, layout, key);
            if (!row) {
                failure = std::move(row.error());
                return false;
            }
            if (*row && where_holds(where, **row)) {
                found = std::move(*row);
                if (!found_at) found_at = bucket_key;
                break;
            }
        }
        return true;
    });
    if (failure) return fail(std::move(*failure));
    std::vector<Row> rows;
    if (found) rows.push_back(std::move(*found));
    return aggregate_scalar(*s.aggregate, s.aggregate_column, rows, limit, s.aggregate_alias);
}

bool compare_int(BinaryOp op, std::int64_t a, std::int64_t b) {
    return comparison_holds(op, a < b ? -1 : (a > b ? 1 : 0));
}

Value out_get(const std::vector<std::pair<std::string, Value>>& row, std::string_view name) {
    for (const auto& [n, v] : row) {
        if (n == name) return v;
    }
    return null_value();
}

}  // namespace vuv::engine
