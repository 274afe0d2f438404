#include "engine/schema/rowcodec.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "engine/schema/record_cells.hpp"
#include "engine/types/affinity.hpp"
#include "store/btree/leaf_scan.hpp"
#include "store/codec.hpp"
#include "store/pager.hpp"
#include "store/store.hpp"

namespace vuv::engine {

namespace {

EngineError row_decode_error(const vuv::store::StoreError& e) {
    return EngineError::general("row decode: " + e.message());
}

// One pass over a sound record's header, handing each column's serial type, body size and
// body to on_column (which returns false to refuse the record); false at the first thing
// the store's decoder would refuse (which then says what it is). Returns the number of
// columns the record holds through `columns`.
template <class OnColumn>
bool walk_sound_record(std::span<const std::uint8_t> record, size_t& columns, OnColumn&& on_column) {
    size_t pos = 0;
    std::uint64_t header_len = 0;
    if (!next_record_varint(record, pos, record.size(), header_len) || header_len > record.size()) return false;
    const auto header_end = static_cast<size_t>(header_len);
    size_t body = header_end;
    size_t column = 0;
    for (; pos < header_end; ++column) {
        std::uint64_t type = 0;
        if (!next_record_varint(record, pos, header_end, type)) return false;
        size_t size = 0;
        if (!serial_body_size(type, size)) return false;
        size_t end = 0;
        if (__builtin_add_overflow(body, size, &end) || end > record.size()) return false;
        if (!on_column(column, type, size, record.data() + body)) return false;
        body = end;
    }
    columns = column;
    return true;
}

// decode_row_columns_into for a sound record, in one pass over header and bodies.
bool decode_sound_record_into(std::span<const std::uint8_t> record, const std::vector<bool>& mask,
                              std::vector<Value>& values) {
    size_t column = 0;
    const bool sound = walk_sound_record(record, column,
                                         [&](size_t at, std::uint64_t type, size_t size, const std::uint8_t* body) {
                                             if (at >= values.size()) return true;
                                             Value& slot = values[at];
                                             if (mask[at]) return decode_cell_into(type, size, body, slot);
                                             if (!slot.is_null()) slot = Value::null();
                                             return true;
                                         });
    if (!sound) return false;
    for (; column < values.size(); ++column) {
        if (!values[column].is_null()) values[column] = Value::null();
    }
    return true;
}

}  // namespace

EngineResult<void> decode_row_columns_into(std::span<const std::uint8_t> record, const std::vector<bool>& mask,
                                           std::vector<Value>& values) {
    values.resize(mask.size());
    if (decode_sound_record_into(record, mask, values)) return {};
    // Whatever the one-pass reader stopped at, the store's decoder names it.
    auto decoded = VUV_TRY(decode_row_columns(record, mask));
    decoded.resize(mask.size());
    values = std::move(decoded);
    return {};
}

EngineResult<std::vector<Value>> decode_row(std::span<const std::uint8_t> record) {
    auto decoded = vuv::store::decode_record(record, 0);
    if (!decoded) return fail(row_decode_error(decoded.error()));
    return std::move(decoded->values);
}

EngineResult<std::vector<Value>> decode_row_columns(std::span<const std::uint8_t> record,
                                                    const std::vector<bool>& mask) {
    auto decoded = vuv::store::decode_record_columns(record, 0, mask);
    if (!decoded) return fail(row_decode_error(decoded.error()));
    return std::move(*decoded);
}

EngineResult<Row> decode_to_row(std::span<const std::uint8_t> record, const std::vector<std::string>& columns) {
    std::vector<Value> values = VUV_TRY(decode_row(record));
    values.resize(columns.size());  // pads short records with Null, drops a surplus
    return Row(std::make_shared<const RowLayout>(columns), std::move(values));
}

std::shared_ptr<const RowLayout> table_row_layout(const std::vector<std::string>& columns) {
    // Every statement asks for the layout of its table's rows, and a run of statements
    // mostly asks for the same table's: the last layout made on this thread is handed out
    // again while the columns are the same. A layout is never changed once shared (a row
    // that gains a name copies it), so handing it to rows of several statements is safe.
    thread_local std::vector<std::string> last_columns;
    thread_local std::shared_ptr<const RowLayout> last;
    if (last && last_columns == columns) return last;
    std::vector<std::string> names;
    names.reserve(columns.size() + 1);
    names.insert(names.end(), columns.begin(), columns.end());
    names.emplace_back(ROWKEY_COLUMN);
    last = std::make_shared<const RowLayout>(names);
    last_columns = columns;
    return last;
}

Row make_row(std::vector<Value> values, const std::shared_ptr<const RowLayout>& layout, RowKey key) {
    values.resize(layout->given() - 1);  // pads short records with Null, drops a surplus
    values.push_back(int_value(key));
    return Row(layout, std::move(values));
}

Row make_row(std::vector<Value> values, const std::vector<std::string>& columns, RowKey key) {
    return make_row(std::move(values), table_row_layout(columns), key);
}

Row& RowBuilder::load(std::vector<Value>& values, RowKey key) {
    if (!layout_->direct()) {
        row_ = make_row(std::move(values), layout_, key);
        return row_;
    }
    // make_row's padding and key, made in the vector itself, which then changes places
    // with the row's values: no value is moved one by one.
    values.resize(layout_->given());
    values.back() = int_value(key);
    if (row_.layout() != layout_) row_ = Row(layout_, {});
    row_.swap_values(values);
    return row_;
}

EngineResult<std::vector<Row>> scan_rows(vuv::store::Store& store, std::uint32_t root,
                                         const std::vector<std::string>& columns) {
    std::vector<Row> rows;
    std::optional<EngineError> failure;
    const auto layout = table_row_layout(columns);
    auto scanned = store.tree(root).full_scan_with(
        [&](std::int64_t key, std::span<const std::uint8_t> value) -> vuv::store::StoreResult<vuv::store::Visit> {
            auto decoded = vuv::store::decode_record(value, 0);
            if (!decoded) {
                failure = row_decode_error(decoded.error());
                return vuv::store::Visit::Stop;
            }
            rows.push_back(make_row(std::move(decoded->values), layout, key));
            return vuv::store::Visit::Continue;
        });
    VUV_CHECK(from_store(std::move(scanned)));
    if (failure) return fail(std::move(*failure));
    return rows;
}

EngineResult<void> visit_row_columns(vuv::store::Store& store, std::uint32_t root, const std::vector<bool>& mask,
                                     const RowVisitor& visit) {
    std::vector<Value> values;
    VUV_CHECK(scan_leaf_cells(
        store, root, 0, 0,
        [&](RowKey key, std::span<const std::uint8_t> record) -> EngineResult<bool> {
            VUV_CHECK(decode_row_columns_into(record, mask, values));
            return visit(key, values);
        },
        [] {}));
    return {};
}

EngineResult<void> decode_column_into(std::span<const std::uint8_t> record, size_t column, Value& slot) {
    size_t columns = 0;
    bool seen = false;
    const bool sound = walk_sound_record(record, columns,
                                         [&](size_t at, std::uint64_t type, size_t size, const std::uint8_t* body) {
                                             if (at != column) return true;
                                             seen = true;
                                             return decode_cell_into(type, size, body, slot);
                                         });
    if (sound) {
        if (!seen && !slot.is_null()) slot = Value::null();
        return {};
    }
    // Whatever the one-pass reader stopped at, the store's decoder names it.
    std::vector<bool> mask(column + 1, false);
    mask[column] = true;
    auto decoded = VUV_TRY(decode_row_columns(record, mask));
    slot = column < decoded.size() ? std::move(decoded[column]) : Value::null();
    return {};
}

EngineResult<std::vector<LeafRun>> table_leaf_runs(vuv::store::Store& store, std::uint32_t root, size_t min_leaves) {
    const auto second = VUV_TRY(from_store(vuv::store::btree::halving_leaf(store.pager(), root, min_leaves)));
    if (!second) return std::vector<LeafRun>{LeafRun{}};
    return std::vector<LeafRun>{LeafRun{0, *second}, LeafRun{*second, 0}};
}

EngineResult<bool> visit_column_batches(vuv::store::Store& store, std::uint32_t root, LeafRun run, size_t column,
                                        const ColumnBatchVisitor& visit) {
    std::vector<RowKey> keys;
    std::vector<Value> values;
    return scan_leaf_cells(
        store, root, run.first, run.stop,
        [&](RowKey key, std::span<const std::uint8_t> record) -> EngineResult<bool> {
            if (values.size() == keys.size()) values.emplace_back();
            VUV_CHECK(decode_column_into(record, column, values[keys.size()]));
            keys.push_back(key);
            return true;
        },
        [&] {
            if (keys.empty()) return;
            visit(keys, std::span<const Value>(values.data(), keys.size()));
            keys.clear();
        });
}

EngineResult<bool> visit_row_batches(vuv::store::Store& store, std::uint32_t root, LeafRun run,
                                     const std::vector<bool>& mask, const RowBatchVisitor& visit) {
    std::vector<RowKey> keys;
    std::vector<std::vector<Value>> rows;
    // A mask of one column (a build of one indexed column, the usual case) decodes that
    // column alone: the same values and errors, without testing the mask at every column.
    std::optional<size_t> single;
    if (std::count(mask.begin(), mask.end(), true) == 1) {
        single = static_cast<size_t>(std::find(mask.begin(), mask.end(), true) - mask.begin());
    }
    return scan_leaf_cells(
        store, root, run.first, run.stop,
        [&](RowKey key, std::span<const std::uint8_t> record) -> EngineResult<bool> {
            if (rows.size() == keys.size()) rows.emplace_back(mask.size());
            std::vector<Value>& row = rows[keys.size()];
            if (single) {
                VUV_CHECK(decode_column_into(record, *single, row[*single]));
            } else {
                VUV_CHECK(decode_row_columns_into(record, mask, row));
            }
            keys.push_back(key);
            return true;
        },
        [&] {
            if (keys.empty()) return;
            visit(keys, std::span<std::vector<Value>>(rows.data(), keys.size()));
            keys.clear();
        });
}

EngineResult<std::vector<Value>> build_payload(const std::vector<ColumnMeta>& columns, const ValueMap& values,
                                               std::string_view table) {
    std::vector<Value> payload;
    payload.reserve(columns.size());
    for (const ColumnMeta& col : columns) {
        auto it = values.find(col.name);
        payload.push_back(payload_value(col, it == values.end() ? nullptr : &it->second));
    }
    VUV_CHECK(enforce_not_null(columns, payload, table));
    return payload;
}

Value payload_value(const ColumnMeta& column, const Value* given) {
    if (given != nullptr && !is_null(*given)) return coerce_affinity(*given, column.affinity);
    // An explicit NULL takes the DEFAULT just as an omitted column does.
    if (column.default_value) return coerce_affinity(*column.default_value, column.affinity);
    return null_value();
}

EngineResult<void> enforce_not_null(const std::vector<ColumnMeta>& columns, const std::vector<Value>& values,
                                    std::string_view table) {
    const size_t n = std::min(columns.size(), values.size());
    for (size_t i = 0; i < n; ++i) {
        if (!columns[i].nullable && is_null(values[i])) {
            return fail(
                EngineError::general("NOT NULL constraint failed: " + std::string(table) + "." + columns[i].name));
        }
    }
    return {};
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0f]);
    }
    return out;
}

std::optional<std::string> value_tag(const Value& v) {
    switch (kind_of(v)) {
        case ValueKind::Null: return std::nullopt;
        case ValueKind::Integer: return "i" + std::to_string(int_of(v));
        // The bit pattern, so 0.0 and -0.0 (and every NaN payload) stay apart.
        case ValueKind::Real: return "f" + std::to_string(std::bit_cast<std::uint64_t>(real_of(v)));
        case ValueKind::Text: {
            std::string out = "t";
            out += text_of(v);
            return out;
        }
        case ValueKind::Blob: return "b" + hex_lower(blob_of(v));
    }
    return std::nullopt;
}

std::optional<std::string> conflict_key_string(const std::vector<std::string>& columns, const ValueMap& values) {
    std::string key;
    for (size_t i = 0; i < columns.size(); ++i) {
        auto it = values.find(columns[i]);
        if (it == values.end()) return std::nullopt;
        auto component = value_tag(it->second);
        if (!component) return std::nullopt;  // a Null never conflicts
        if (i > 0) key.push_back('\0');
        key += *component;
    }
    return key;
}

std::optional<std::string> row_conflict_key(const Row& row, const std::vector<std::string>& columns) {
    ValueMap values;
    for (const std::string& col : columns) values.insert_or_assign(col, row.get_or_null(col));
    return conflict_key_string(columns, values);
}

void resolve_rowid(Row& row) {
    const Value* label = row.get("vec_label");
    Value value = label ? *label : row.get_or_null(ROWKEY_COLUMN);
    row.set("rowid", std::move(value));
}

EngineResult<RowKey> next_row_key(vuv::store::Store& store, std::uint32_t root) {
    const auto max = VUV_TRY(from_store(store.tree(root).max_key()));
    if (!max) return RowKey{1};
    // Wrapping to INT64_MIN would put the new row before every other one and, once the
    // keys meet again, overwrite an existing row.
    if (*max == std::numeric_limits<RowKey>::max()) {
        return fail(EngineError::general("row key overflow: the table's largest row key is " + std::to_string(*max) +
                                         ", so no new row can be added"));
    }
    return *max + 1;
}

}  // namespace vuv::engine
