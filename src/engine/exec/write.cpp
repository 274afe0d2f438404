// What the three data-changing statements share: constant values, rows by key, the stored
// form of new values, conflict-key searches and the UNIQUE error.
#include "engine/exec/write.hpp"

#include "common/quoted.hpp"
#include "engine/types/affinity.hpp"
#include "engine/exec/eval.hpp"
#include "engine/sql/lexer.hpp"
#include "engine/exec/recognise.hpp"
#include "engine/exec/row_finder.hpp"
#include "engine/exec/select_pipeline.hpp"
#include "engine/exec/write_rows.hpp"
#include "store/codec.hpp"
#include "store/store.hpp"

#include <algorithm>

namespace vuv::engine {

// Resolves the table's root from ctx.roots first, so an unknown table fails with the verb in the
// message before the catalog is asked; the column names and the metas pointer then come from the
// catalog as it gives them.
EngineResult<WriteTable> write_table(WriteContext ctx, std::string_view verb, const std::string& table) {
    auto root = ctx.roots.find(table);
    if (root == ctx.roots.end()) {
        return fail(EngineError::general(std::string(verb) + ": unknown table " + vuv::quoted(table)));
    }
    auto columns = VUV_TRY(ctx.catalog.column_names(table));
    const std::vector<ColumnMeta>* metas = VUV_TRY(ctx.catalog.get(table));
    return WriteTable{root->second, std::move(columns), metas};
}

// WHERE binds first, so it takes its positional parameters in text order; any still left
// afterwards fail the statement, e.g. DELETE ... WHERE a = ? given two parameters reports a
// surplus of one.
EngineResult<std::optional<Expr>> bind_where(Binder& binder, const std::optional<Expr>& where_clause) {
    std::optional<Expr> where;
    if (where_clause) where = VUV_TRY(binder.bind(*where_clause));
    if (binder.remaining_positional() > 0) return fail(too_many_bindings_error(binder.remaining_positional()));
    return where;
}

// Builds the TableAccess from the table's root, columns, metas, layout and indexes; a statement
// without WHERE passes a null pointer, and the mask limits which columns each found row decodes.
EngineResult<std::vector<Row>> find_write_rows(WriteContext ctx, const WriteTable& table, const WriteIndexes& indexes,
                                               const std::optional<Expr>& where, const std::vector<bool>* mask) {
    const TableAccess access{
        ctx.store,    table.root, table.columns, table.metas, indexes.id, indexes.col, table_row_layout(table.columns),
        indexes.label};
    return find_rows(access, where ? &*where : nullptr, mask);
}

EngineResult<Value> bind_constant(Binder& binder, const Expr& e) {
    // The two forms a VALUES list is nearly always made of, without an expression built
    // and evaluated for each row.
    if (e.as<expr::Placeholder>()) return binder.take_positional();
    if (const auto* lit = e.as<expr::Literal>()) return lit->value;
    // Any other expression is bound, then evaluated against an empty Row, so it has no column
    // values to read.
    const Expr bound = VUV_TRY(binder.bind(e));
    return to_value(eval_expr(bound, Row()));
}

// Gives none when the tree holds no record under key; otherwise the decoded row also carries the
// key under ROWKEY_COLUMN, as rows found by scanning do.
EngineResult<std::optional<Row>> fetch_row(vuv::store::Store& store, std::uint32_t root, RowKey key,
                                           const std::vector<std::string>& columns) {
    const auto bytes = VUV_TRY(from_store(store.tree(root).get(key)));
    if (!bytes) return std::optional<Row>();
    Row row = VUV_TRY(decode_to_row(*bytes, columns));
    row.set(ROWKEY_COLUMN, int_value(key));
    return std::optional<Row>(std::move(row));
}

// The table is empty exactly when its tree has no largest key.
EngineResult<bool> table_is_empty(vuv::store::Store& store, std::uint32_t root) {
    return !VUV_TRY(from_store(store.tree(root).max_key())).has_value();
}

// A column missing from values reaches payload_value as a null pointer, meaning not given.
Value stored_value(const ColumnMeta& column, const ValueMap& values) {
    auto it = values.find(column.name);
    return payload_value(column, it == values.end() ? nullptr : &it->second);
}

// The copy keeps names that are not catalog columns; every catalog column, named by the statement
// or not, is then overwritten with its stored form.
ValueMap stored_values(const std::vector<ColumnMeta>& columns, const ValueMap& values) {
    ValueMap out = values;
    for (const ColumnMeta& col : columns) out[col.name] = stored_value(col, values);
    return out;
}

// Exact, case-sensitive match on the name; the first column with that name wins.
const ColumnMeta* find_column(const std::vector<ColumnMeta>& columns, std::string_view name) {
    for (const ColumnMeta& c : columns) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

Value coerce_for_column(const std::vector<ColumnMeta>& columns, std::string_view name, const Value& value) {
    const ColumnMeta* col = find_column(columns, name);
    // A name with no catalog column is coerced under TEXT affinity.
    return coerce_affinity(value, col ? col->affinity : Affinity::Text);
}

const ColumnMeta* auto_label_column(const std::vector<ColumnMeta>& columns) {
    for (const ColumnMeta& c : columns) {
        // Only a column named vec_label in any ASCII case that is also a primary key with INTEGER
        // affinity qualifies; the first such column is returned.
        if (iequals_ascii(c.name, "vec_label") && c.pk && c.affinity == Affinity::Integer) return &c;
    }
    return nullptr;
}

EngineResult<void> keep_label_mark(WriteContext ctx, std::string_view table, const std::vector<ColumnMeta>& columns,
                                   const std::vector<Value>& row_values, bool& meta_written) {
    const ColumnMeta* label = auto_label_column(columns);
    if (label == nullptr) return {};
    // row_values are in catalog order, so the label column's offset in columns is its offset in
    // the row.
    const size_t at = static_cast<size_t>(label - columns.data());
    // A row too short to hold the label, or whose label is not an integer, leaves the mark
    // unchanged.
    if (at >= row_values.size() || !row_values[at].is_integer()) return {};
    // Set before the raise, so the metadata counts as written even if raise_vec_label_hwm fails.
    meta_written = true;
    return ctx.meta.raise_vec_label_hwm(ctx.store, table, row_values[at].as_integer(), true);
}

namespace {

// The last row in key order (other than exclude) whose conflict key over the columns is the
// given one: with repeated keys the latest row owns a key, as in the conflict index.
// Decodes only the conflict columns of each row; the match is decoded whole when want_row
// is set.
EngineResult<std::optional<std::pair<RowKey, Row>>> last_row_with_key(vuv::store::Store& store, std::uint32_t root,
                                                                      const std::vector<std::string>& conflict_columns,
                                                                      const std::vector<std::string>& table_columns,
                                                                      std::string_view key, bool want_row,
                                                                      std::optional<RowKey> exclude) {
    // Only the table columns named in conflict_columns are decoded for each row.
    std::vector<bool> mask(table_columns.size(), false);
    for (size_t i = 0; i < table_columns.size(); ++i) {
        for (const auto& c : conflict_columns) {
            if (table_columns[i] == c) mask[i] = true;
        }
    }
    std::optional<RowKey> found;
    vuv::store::Bytes found_record;
    std::optional<EngineError> error;
    auto visit = [&](std::int64_t row_key,
                     std::span<const std::uint8_t> record) -> vuv::Result<vuv::store::Visit, vuv::store::StoreError> {
        // The excluded row is skipped; with exclude empty, no row key compares equal and none is
        // skipped.
        if (row_key == exclude) return vuv::store::Visit::Continue;
        auto values = decode_row_columns(record, mask);
        if (!values) {
            error = std::move(values).error();
            return vuv::store::Visit::Stop;
        }
        ValueMap by_name;
        for (size_t i = 0; i < table_columns.size() && i < values->size(); ++i) {
            if (mask[i]) by_name[table_columns[i]] = std::move((*values)[i]);
        }
        auto row_key_text = conflict_key_string(conflict_columns, by_name);
        // Each match overwrites found, so the last match in scan order wins: if rows 3 and 7 share
        // the key, 7 is returned.
        if (row_key_text && *row_key_text == key) {
            found = row_key;
            // Only the matching record's bytes are kept; they are decoded whole after the scan
            // ends.
            if (want_row) found_record.assign(record.begin(), record.end());
        }
        return vuv::store::Visit::Continue;
    };
    auto r = store.tree(root).full_scan_with(visit);
    // A decode error stops the scan early and is reported ahead of whatever the store returned.
    if (error) return fail(std::move(*error));
    VUV_CHECK(from_store(std::move(r)));
    if (!found) return std::optional<std::pair<RowKey, Row>>();
    Row row;
    // Without want_row the pair carries an empty Row; callers use only the key.
    if (want_row) {
        row = VUV_TRY(decode_to_row(found_record, table_columns));
        row.set(ROWKEY_COLUMN, int_value(*found));
    }
    return std::optional<std::pair<RowKey, Row>>(std::in_place, *found, std::move(row));
}

}  // namespace

EngineResult<std::optional<std::pair<RowKey, Row>>> scan_conflict(vuv::store::Store& store, std::uint32_t root,
                                                                  const std::vector<std::string>& conflict_columns,
                                                                  const ValueMap& new_values,
                                                                  const std::vector<std::string>& table_columns) {
    auto key = conflict_key_string(conflict_columns, new_values);
    // New values that form no conflict key cannot conflict with any row.
    if (!key) return std::optional<std::pair<RowKey, Row>>();
    return last_row_with_key(store, root, conflict_columns, table_columns, *key, true, std::nullopt);
}

EngineResult<std::optional<RowKey>> existing_owner_of_ckey(vuv::store::Store& store, std::uint32_t root,
                                                           const ConflictIndex* conflict,
                                                           const std::vector<std::string>& conflict_columns,
                                                           const std::vector<std::string>& table_columns,
                                                           std::string_view conflict_key,
                                                           std::optional<RowKey> other_than) {
    // The index answers only when it was built over exactly these columns; otherwise the scan
    // below decides.
    if (conflict != nullptr && conflict->built_for(conflict_columns)) {
        // The index files every holder: the latest one other than other_than.
        const std::vector<RowKey> holders = conflict->lookup_all(conflict_key);
        // Walks from the latest holder backwards: holders [2, 5] with other_than 5 give 2, and [5]
        // alone gives none.
        for (auto it = holders.rbegin(); it != holders.rend(); ++it) {
            if (*it != other_than) return std::optional<RowKey>(*it);
        }
        return std::optional<RowKey>();
    }
    // The scan never decodes whole rows here, since only the owner's key is returned.
    const auto found = VUV_TRY(
        last_row_with_key(store, root, conflict_columns, table_columns, conflict_key, false, other_than));
    if (!found) return std::optional<RowKey>();
    return std::optional<RowKey>(found->first);
}

EngineError unique_constraint_error(std::string_view table, const std::vector<std::string>& conflict_columns) {
    std::string message = "UNIQUE constraint failed: ";
    // Table t with columns a and b gives "UNIQUE constraint failed: t.a, t.b".
    for (size_t i = 0; i < conflict_columns.size(); ++i) {
        if (i) message += ", ";
        message += std::string(table) + "." + conflict_columns[i];
    }
    return EngineError::general(std::move(message));
}

}  // namespace vuv::engine
