// The row pipeline every table access path ends in (ORDER BY, rowid, OFFSET, LIMIT,
// projection, output names), and the helpers the paths share.
#include "engine/exec/select_pipeline.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "engine/exec/recognise.hpp"
#include "engine/exec/select_internal.hpp"
#include "engine/schema/record_cells.hpp"
#include "engine/types/sort_key.hpp"
#include "store/store.hpp"

namespace vuv::engine {

namespace {

constexpr std::string_view ROWID = "rowid";
constexpr std::string_view VEC_LABEL = "vec_label";

}  // namespace

bool is_star(const std::vector<std::string>& projection) {
    return projection.empty() || (projection.size() == 1 && projection[0] == "*");
}

std::vector<bool> column_mask(const std::vector<std::string>& table_columns, const std::vector<std::string>& names) {
    std::vector<bool> mask(table_columns.size(), false);
    for (size_t i = 0; i < table_columns.size(); ++i) mask[i] = has_column(names, table_columns[i]);
    return mask;
}

EngineResult<std::optional<Row>> fetch_row(vuv::store::Store& store, std::uint32_t root,
                                           const std::shared_ptr<const RowLayout>& layout, RowKey key,
                                           const std::vector<bool>* mask) {
    auto bytes = VUV_TRY(from_store(store.tree(root).get(key)));
    if (!bytes) return std::optional<Row>();
    auto values = VUV_TRY(mask ? decode_row_columns(*bytes, *mask) : decode_row(*bytes));
    return std::optional<Row>(make_row(std::move(values), layout, key));
}

namespace {

// The old-fashioned read of one row: every masked column decoded, then the test. The
// two-step read below falls back to it for any record it cannot read, so such a record
// fails (or, should the store's decoder take it after all, passes) exactly as it does here.
EngineResult<bool> full_row(std::span<const std::uint8_t> record, RowKey key, const std::vector<bool>& mask,
                            std::vector<Value>& values, RowBuilder& builder, const Expr* where,
                            const RowMatch& on_match) {
    VUV_CHECK(decode_row_columns_into(record, mask, values));
    Row& row = builder.load(values, key);
    if (!where_holds(where, row)) return true;
    return on_match(row);
}

}  // namespace

EngineResult<void> visit_where_rows(vuv::store::Store& store, std::uint32_t root,
                                    const std::shared_ptr<const RowLayout>& layout, const std::vector<bool>& mask,
                                    const Expr* where, const RowMatch& on_match) {
    RowBuilder builder(layout);
    std::vector<Value> values;
    auto full = [&](RowKey key, std::span<const std::uint8_t> record) {
        return full_row(record, key, mask, values, builder, where, on_match);
    };
    // The columns WHERE reads are decoded first; the rest of the mask only for a row that
    // passes. A row that fails has the rest checked instead (a text must be UTF-8), so the
    // rows that raise are the rows a full decode raises at, with its error. A WHERE that
    // compares one column with a literal is tested on that column's value alone, a
    // stored text where it lies.
    std::vector<size_t> first;
    std::vector<size_t> rest;
    std::vector<size_t> masked;
    std::optional<ColumnComparison> compare;
    if (where && layout->direct()) {
        std::vector<std::string> names;
        referenced_columns(*where, names);
        const std::vector<bool> tested = column_mask(layout->names(), names);
        for (size_t i = 0; i < mask.size(); ++i) {
            if (!mask[i]) continue;
            (tested[i] ? first : rest).push_back(i);
            masked.push_back(i);
        }
        compare = column_comparison(*where);
        if (compare && (first.size() != 1 || layout->names()[first[0]] != compare->column)) compare.reset();
    }
    if (rest.empty() && !compare) {
        return visit_records(store, root,
                             [&](RowKey key, std::span<const std::uint8_t> record) { return full(key, record); });
    }
    RecordCells cells;
    Value scratch;  // the tested value of a row whose stored text cannot be compared in place
    return visit_records(store, root, [&](RowKey key, std::span<const std::uint8_t> record) -> EngineResult<bool> {
        if (!cells.read(record)) return full(key, record);
        if (compare) {
            const size_t tested = first[0];
            std::optional<bool> pass;
            if (compare->text_literal()) {
                if (const auto text = cells.text(tested)) {
                    if (!text_is_utf8(*text)) return full(key, record);
                    pass = compare->holds_text(*text);
                }
            }
            if (!pass) {
                if (!cells.decode_into(tested, scratch)) return full(key, record);
                pass = compare->holds(scratch);
            }
            if (!*pass) {
                for (size_t i : rest) {
                    if (!cells.sound(i)) return full(key, record);
                }
                return true;
            }
            values.resize(mask.size());
            for (size_t i : masked) {
                if (!cells.decode_into(i, values[i])) return full(key, record);
            }
            return on_match(builder.load(values, key));
        }
        // The vector comes back from the row with the previous row's values: columns out of
        // the mask are Null in it, and stay so.
        values.resize(mask.size());
        for (size_t i : first) {
            if (!cells.decode_into(i, values[i])) return full(key, record);
        }
        Row& row = builder.load(values, key);
        if (!where_holds(where, row)) {
            for (size_t i : rest) {
                if (!cells.sound(i)) return full(key, record);
            }
            return true;
        }
        for (size_t i : rest) {
            if (!cells.decode_into(i, row.at_slot(i))) return full(key, record);
        }
        return on_match(row);
    });
}

EngineResult<std::vector<Row>> scan_masked(vuv::store::Store& store, std::uint32_t root,
                                           const std::vector<std::string>& columns, const std::vector<bool>& mask,
                                           const Expr* where, std::optional<size_t> limit) {
    std::vector<Row> rows;
    if (limit && *limit == 0) return rows;
    VUV_CHECK(visit_where_rows(store, root, table_row_layout(columns), mask, where, [&](Row& row) {
        rows.push_back(std::move(row));
        return !(limit && rows.size() >= *limit);
    }));
    return rows;
}

std::int64_t limit_plus_offset(std::int64_t limit, Bound offset) {
    std::int64_t extra = offset && *offset > 0 ? *offset : 0;
    std::int64_t sum;
    if (__builtin_add_overflow(limit, extra, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

bool ordered_index_usable(const OrderedColIndex& index, const std::vector<std::string>& columns) {
    const std::string& c = index.column();
    return c != ROWID && c != ROWKEY_COLUMN && has_column(columns, c);
}

bool add_order_columns(const SelectStmt& s, std::vector<std::string>& names) {
    bool rowid = false;
    for (const auto* k : {&s.order_first, &s.order_second}) {
        if (!*k) continue;
        if ((*k)->key_column == ROWID) {
            rowid = true;
        } else {
            names.push_back((*k)->key_column);
        }
    }
    return rowid;
}

void order_rows(std::vector<Row>& rows, const SelectPlan& plan, const std::vector<std::string>& table_columns) {
    const std::string_view rowid_column = has_column(table_columns, VEC_LABEL) ? VEC_LABEL : ROWKEY_COLUMN;
    static const Value null = null_value();
    // The key value is read in place: a copy would copy every text key.
    sort_by_order_keys(rows, plan.stmt, [&](const Row& row, std::string_view column) -> const Value& {
        const Value* v = row.get(column == ROWID ? rowid_column : column);
        return v ? *v : null;
    });
}

RowProjector::RowProjector(const std::vector<std::string>& projection, const std::vector<std::string>& table_columns)
    : names_(is_star(projection) ? table_columns : projection),
      wants_rowid_(!is_star(projection) && has_column(projection, ROWID)),
      last_use_(names_.size(), true) {
    // A value is moved out at the last place the projection names its column and copied at
    // any earlier one.
    for (size_t i = 0; i < names_.size(); ++i) {
        for (size_t j = i + 1; j < names_.size() && last_use_[i]; ++j) last_use_[i] = names_[j] != names_[i];
    }
}

std::vector<Value> RowProjector::take(Row& row) const {
    std::vector<Value> values;
    values.reserve(names_.size());
    if (wants_rowid_ || !row.layout()) {
        // resolve_rowid may give the row a name of its own: found by name, as it is then.
        if (wants_rowid_) resolve_rowid(row);
        for (size_t i = 0; i < names_.size(); ++i) {
            values.push_back(last_use_[i] ? row.take_or_null(names_[i]) : row.get_or_null(names_[i]));
        }
        return values;
    }
    if (layout_ != row.layout()) {
        layout_ = row.layout();
        slots_.clear();
        for (const auto& name : names_) slots_.push_back(layout_->find(name).value_or(SIZE_MAX));
    }
    for (size_t i = 0; i < names_.size(); ++i) {
        if (slots_[i] == SIZE_MAX) {
            values.push_back(null_value());
        } else {
            Value& v = row.at_slot(slots_[i]);
            values.push_back(last_use_[i] ? std::move(v) : v);
        }
    }
    return values;
}

std::vector<std::vector<Value>> project_rows(std::vector<Row>& rows, const std::vector<std::string>& projection,
                                             const std::vector<std::string>& table_columns) {
    const RowProjector projector(projection, table_columns);
    std::vector<std::vector<Value>> out;
    out.reserve(rows.size());
    for (Row& row : rows) out.push_back(projector.take(row));
    return out;
}

std::vector<std::string> output_columns(const std::vector<std::string>& projection,
                                        const std::vector<std::string>& table_columns) {
    return is_star(projection) ? table_columns : projection;
}

QueryResult finish_row_pipeline(std::vector<Row> rows, const SelectPlan& plan,
                                const std::vector<std::string>& table_columns, Bound limit, Bound offset) {
    const auto& projection = plan.stmt.columns;
    if (plan.stmt.order_first) order_rows(rows, plan, table_columns);
    if (limit && *limit == 0) return {output_columns(projection, table_columns), {}};
    // rowid is resolved by project_rows, on the rows that survive OFFSET and LIMIT.
    if (offset && *offset > 0) {
        size_t drop = std::min<std::uint64_t>(static_cast<std::uint64_t>(*offset), rows.size());
        rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    if (limit && *limit > 0 && static_cast<std::uint64_t>(*limit) < rows.size()) {
        rows.resize(static_cast<size_t>(*limit));
    }
    return {output_columns(projection, table_columns), project_rows(rows, projection, table_columns)};
}

EngineError too_many_bindings_error(size_t surplus) {
    return EngineError::binding("Incorrect number of bindings supplied: " + std::to_string(surplus) +
                                " surplus parameter(s)");
}

}  // namespace vuv::engine
