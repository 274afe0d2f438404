// Steps that INSERT, UPDATE and DELETE share: constant values from bound expressions,
// reading rows by key, the stored form of new values, and running a statement's writes
// under one transaction. Internal to the write_*.cpp files.
#pragma once

#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/ast.hpp"
#include "engine/sql/binder.hpp"
#include "engine/schema/catalog.hpp"
#include "engine/types/error.hpp"
#include "engine/types/row.hpp"
#include "engine/schema/rowcodec.hpp"
#include "engine/schema/txn_guard.hpp"
#include "engine/types/value.hpp"
#include "engine/exec/write.hpp"

namespace vuv::engine {

// The table a statement writes: the root of its tree, its column names and their metadata
// (owned by the catalog).
struct WriteTable {
    std::uint32_t root;
    std::vector<std::string> columns;
    const std::vector<ColumnMeta>* metas;
};
// The table by name; one the connection does not know fails as '<verb>: unknown table "name"'.
EngineResult<WriteTable> write_table(WriteContext ctx, std::string_view verb, const std::string& table);

// The statement's WHERE bound with the parameters that what was bound before it left; a
// positional parameter still left after it is an error.
EngineResult<std::optional<Expr>> bind_where(Binder& binder, const std::optional<Expr>& where_clause);
// The rows WHERE selects (every row without one), found as SELECT finds them, decoding the
// columns the mask keeps (all without one).
EngineResult<std::vector<Row>> find_write_rows(WriteContext ctx, const WriteTable& table, const WriteIndexes& indexes,
                                               const std::optional<Expr>& where, const std::vector<bool>* mask);

// Binds the expression and evaluates it against an empty row (a column reads as Null; a
// truth becomes 1, 0 or Null).
EngineResult<Value> bind_constant(Binder& binder, const Expr& e);

// Whether the table's tree holds no row (one descent).
EngineResult<bool> table_is_empty(vuv::store::Store& store, std::uint32_t root);
// The row under the key, decoded with _rowkey set; none when the tree has no such key.
EngineResult<std::optional<Row>> fetch_row(vuv::store::Store& store, std::uint32_t root, RowKey key,
                                           const std::vector<std::string>& columns);

// The value a column would store for the new values: the given value under the column's
// affinity, or its default (coerced the same way) when the value is absent or Null.
Value stored_value(const ColumnMeta& column, const ValueMap& values);
// The new values as they would be stored: every table column by stored_value, plus the
// given values of names that are not table columns, unchanged.
ValueMap stored_values(const std::vector<ColumnMeta>& columns, const ValueMap& values);

const ColumnMeta* find_column(const std::vector<ColumnMeta>& columns, std::string_view name);

// The rows' values under the column's affinity ("TEXT" for a name the table lacks).
Value coerce_for_column(const std::vector<ColumnMeta>& columns, std::string_view name, const Value& value);

// The column that takes automatic labels: named vec_label in any letter case, part of the
// primary key, with the affinity INTEGER.
const ColumnMeta* auto_label_column(const std::vector<ColumnMeta>& columns);
// Inside the statement's transaction: raises the table's label mark to the Integer that the
// row stores in its automatic-label column, if that is higher, so a label written
// explicitly (by INSERT, a conflict resolution or UPDATE) is never assigned again.
EngineResult<void> keep_label_mark(WriteContext ctx, std::string_view table, const std::vector<ColumnMeta>& columns,
                                   const std::vector<Value>& row_values, bool& meta_written);

// Runs work(meta_written) inside one TxnGuard and commits it. work sets meta_written
// before it writes the metadata table. When the statement's own transaction is rolled
// back after such a write, the MetaTable's caches (generations, label marks and the keys
// of their rows) are ahead of the store: they are dropped and read again, so a cached key never
// names a row that no longer exists (the next append would reuse that key).
template <class Work>
EngineResult<void> run_in_transaction(WriteContext ctx, bool in_transaction, Work&& work);

template <class Work>
EngineResult<void> run_in_transaction(WriteContext ctx, bool in_transaction, Work&& work) {
    bool meta_written = false;
    EngineResult<void> r = TxnGuard::run(ctx.store, in_transaction, [&] { return work(meta_written); });
    if (!r && meta_written && !in_transaction) ctx.meta.forget_cached_rows();
    return r;
}

}  // namespace vuv::engine
