// How a table row is laid out in its tree and read back: the key is the row key, the value
// one record of the table's values in catalog column order (only as many values as the
// table had columns when the row was last written; missing trailing values read as Null).
// Also: the value list of a new row (affinity, defaults, NOT NULL), the virtual column
// rowid, and the conflict-key texts that uniqueness tests and the conflict index use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema/catalog.hpp"
#include "engine/types/error.hpp"
#include "engine/types/row.hpp"
#include "engine/types/value.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

using RowKey = std::int64_t;
// New values of an INSERT by exact column name.
using ValueMap = std::map<std::string, Value, std::less<>>;

// The internal column holding the row key in every decoded row.
inline constexpr std::string_view ROWKEY_COLUMN = "_rowkey";

EngineResult<std::vector<Value>> decode_row(std::span<const std::uint8_t> record);
// Null at every position whose mask flag is false (and past the mask's end).
EngineResult<std::vector<Value>> decode_row_columns(std::span<const std::uint8_t> record,
                                                    const std::vector<bool>& mask);
// decode_row_columns into values, resized to the mask's length as visit_row_columns pads
// and cuts a record, with the same result and the same errors. Texts and blobs already in
// values keep their buffers for the new ones, so a loop that decodes record after record
// into one vector allocates nothing once the buffers have grown.
EngineResult<void> decode_row_columns_into(std::span<const std::uint8_t> record, const std::vector<bool>& mask,
                                           std::vector<Value>& values);
// The row without _rowkey; short records padded with Null, surplus values dropped.
EngineResult<Row> decode_to_row(std::span<const std::uint8_t> record, const std::vector<std::string>& columns);
// The layout of a table's decoded rows: its columns in catalog order, then _rowkey. Made
// once per statement and shared by every row it decodes.
std::shared_ptr<const RowLayout> table_row_layout(const std::vector<std::string>& columns);
// Pairs padded values with the layout's columns, then sets _rowkey to key (a table column
// that is itself named _rowkey is overwritten in place by the key).
Row make_row(std::vector<Value> values, const std::shared_ptr<const RowLayout>& layout, RowKey key);
// The same, making the layout for this one row.
Row make_row(std::vector<Value> values, const std::vector<std::string>& columns, RowKey key);

// make_row for the rows of a scan: one row is refilled in place, so a row that the filter
// drops costs no allocation of its own; take() hands the current row out.
class RowBuilder {
public:
    explicit RowBuilder(std::shared_ptr<const RowLayout> layout) : layout_(std::move(layout)) {}
    // The row make_row(values, layout, key) would give, valid until the next load or take.
    // The values are moved from; for a layout without repeated names they change places
    // with the row's previous values, so a decoding loop gets those buffers back to reuse.
    Row& load(std::vector<Value>& values, RowKey key);
    Row take() { return std::move(row_); }

private:
    std::shared_ptr<const RowLayout> layout_;
    Row row_;
};
// Every row of the table in ascending key order, with _rowkey (one full scan of the store).
EngineResult<std::vector<Row>> scan_rows(vuv::store::Store& store, std::uint32_t root,
                                         const std::vector<std::string>& columns);

EngineResult<std::vector<Value>> build_payload(const std::vector<ColumnMeta>& columns, const ValueMap& values,
                                               std::string_view table);
// The value a column stores for a new row: the given value under the column's affinity, or
// its default (coerced the same way) when none is given or it is Null, else Null.
Value payload_value(const ColumnMeta& column, const Value* given);
EngineResult<void> enforce_not_null(const std::vector<ColumnMeta>& columns, const std::vector<Value>& values,
                                    std::string_view table);

std::optional<std::string> conflict_key_string(const std::vector<std::string>& columns, const ValueMap& values);
std::optional<std::string> row_conflict_key(const Row& row, const std::vector<std::string>& columns);
std::string hex_lower(std::span<const std::uint8_t> bytes);
// One value's component of a conflict key (and its column-index tag): "i<n>", "f<bits>",
// "t<text>", "b<hex>"; none for Null.
std::optional<std::string> value_tag(const Value& v);
void resolve_rowid(Row& row);

// Streams the table's rows in ascending key order, decoding only the columns whose mask
// flag is set (the others, and columns past the mask, read as Null; short records are
// padded to the mask's length). Every visited cell adds one to the store's cells-visited
// counter. The visitor returns false to stop early. A damaged record fails with the "row
// decode" error; store errors are converted. Every row is decoded into the same vector
// (decode_row_columns_into): a visitor may move values out of it but not keep a reference.
using RowVisitor = std::function<bool(RowKey key, std::vector<Value>& values)>;
EngineResult<void> visit_row_columns(vuv::store::Store& store, std::uint32_t root, const std::vector<bool>& mask,
                                     const RowVisitor& visit);

// The one column of a record at that position into slot (Null past the record's end), with
// the result and errors of decode_row_columns_into for a mask that sets only it; the
// other columns' bodies are stepped over, not read.
EngineResult<void> decode_column_into(std::span<const std::uint8_t> record, size_t column, Value& slot);

// Part of a table's leaf chain, for a build that reads the table in runs (one per core):
// the leaves from first (0: the leftmost) up to the leaf stop (not read; 0: the chain's
// end). The default run is the whole table.
struct LeafRun {
    std::uint32_t first = 0;
    std::uint32_t stop = 0;
};

// The runs to read a table in: two halves of about as many leaves when it has at least
// min_leaves leaves, else the one run of the whole table. Reads interior pages only.
EngineResult<std::vector<LeafRun>> table_leaf_runs(vuv::store::Store& store, std::uint32_t root, size_t min_leaves);

// The rows of one leaf as the batch visitors hand them over: keys ascending, with their
// values (one column's, or a row of the mask's columns). Valid only during the call; the
// values are refilled leaf after leaf, reusing their text and blob buffers.
using ColumnBatchVisitor = std::function<void(std::span<const RowKey> keys, std::span<const Value> values)>;
using RowBatchVisitor = std::function<void(std::span<const RowKey> keys, std::span<std::vector<Value>> rows)>;

// Every row of the run in ascending key order, a leaf at a time: for one column (at that
// position; Null past a record's end), or for the columns a mask sets (as
// visit_row_columns decodes them). Every visited cell adds one to the store's
// cells-visited counter. A damaged record stops the run with the "row decode" error after
// the rows before it were handed over; store errors are converted. True when the run
// reached its stop page, false when it ended at the chain's end first (a damaged chain,
// when a stop was given).
EngineResult<bool> visit_column_batches(vuv::store::Store& store, std::uint32_t root, LeafRun run, size_t column,
                                        const ColumnBatchVisitor& visit);
EngineResult<bool> visit_row_batches(vuv::store::Store& store, std::uint32_t root, LeafRun run,
                                     const std::vector<bool>& mask, const RowBatchVisitor& visit);

// The next row key: the tree's largest key plus one, or 1 for an empty tree.
EngineResult<RowKey> next_row_key(vuv::store::Store& store, std::uint32_t root);

}  // namespace vuv::engine
