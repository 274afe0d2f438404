#include "engine/exec/row_finder.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "common/invariant.hpp"
#include "engine/exec/eval.hpp"
#include "engine/exec/recognise.hpp"
#include "engine/exec/select_internal.hpp"
#include "store/store.hpp"

namespace vuv::engine {

namespace {

// WHERE is exactly _rowkey = n or _rowkey IN (n, ...), with Integer literals: the keys.
std::optional<std::vector<RowKey>> extract_rowkeys(const Expr& where) {
    auto integer = [](const Expr& e) -> std::optional<RowKey> {
        const auto* lit = e.as<expr::Literal>();
        if (!lit || kind_of(lit->value) != ValueKind::Integer) return std::nullopt;
        return int_of(lit->value);
    };
    auto is_rowkey = [](const Expr& e) {
        const auto* c = e.as<expr::Column>();
        return c && c->name == ROWKEY_COLUMN;
    };
    if (const auto* b = where.as<expr::Binary>()) {
        if (!is_equality(b->op)) return std::nullopt;
        if (is_rowkey(*b->left)) {
            if (auto k = integer(*b->right)) return std::vector<RowKey>{*k};
        } else if (is_rowkey(*b->right)) {
            if (auto k = integer(*b->left)) return std::vector<RowKey>{*k};
        }
        return std::nullopt;
    }
    if (const auto* in = where.as<expr::In>()) {
        if (!is_rowkey(*in->operand)) return std::nullopt;
        std::vector<RowKey> keys;
        keys.reserve(in->items.size());
        for (const auto& item : in->items) {
            auto k = integer(item);
            if (!k) return std::nullopt;
            keys.push_back(*k);
        }
        return keys;
    }
    return std::nullopt;
}

void sort_unique(std::vector<RowKey>& keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// The rows of each listed id, in list order; none when some id cannot be listed exactly or
// the index names a row that is gone.
EngineResult<std::optional<std::vector<Row>>> rows_of_ids(const TableAccess& t, const std::vector<std::string>& ids,
                                                          const Expr& where, const std::vector<bool>* mask) {
    std::vector<std::vector<RowKey>> per_id;
    per_id.reserve(ids.size());
    std::vector<RowKey> all;
    for (const auto& id : ids) {
        auto keys = VUV_TRY(id_row_keys(t, id));
        if (!keys) return std::nullopt;
        all.insert(all.end(), keys->begin(), keys->end());
        per_id.push_back(std::move(*keys));
    }
    sort_unique(all);
    size_t missing = 0;
    // WHERE is tested below, in list order, so that each row is fetched once.
    auto fetched = VUV_TRY(fetch_rows(t, all, nullptr, mask, &missing));
    if (missing > 0) return std::nullopt;
    std::vector<std::optional<Row>> by_position(fetched.size());
    for (size_t i = 0; i < fetched.size(); ++i) by_position[i] = std::move(fetched[i]);
    std::vector<Row> out;
    for (size_t i = 0; i < per_id.size(); ++i) {
        for (RowKey key : per_id[i]) {
            const size_t at = static_cast<size_t>(std::lower_bound(all.begin(), all.end(), key) - all.begin());
            if (!by_position[at]) continue;  // an earlier id of the list took it
            // The index names candidates: a row of another id goes to that id's place.
            const Value& held = by_position[at]->get_or_null("id");
            if (!held.is_text() || held.as_text() != ids[i]) continue;
            Row row = std::move(*by_position[at]);
            by_position[at].reset();
            if (where_holds(&where, row)) out.push_back(std::move(row));
        }
    }
    return std::optional<std::vector<Row>>(std::move(out));
}

}  // namespace

EngineResult<std::optional<std::vector<RowKey>>> id_row_keys(const TableAccess& t, std::string_view id) {
    if (t.id == nullptr || text_reads_as_number(id)) return std::nullopt;
    VUV_CHECK(t.id->ensure_built(t.store, t.root, t.columns));
    return std::optional<std::vector<RowKey>>(t.id->lookup_all(id));
}

EngineResult<std::vector<RowKey>> probed_row_keys(const TableAccess& t, ColIndex& index,
                                                  const std::vector<std::pair<std::string, Value>>& probes) {
    // Only the probed columns are built: one column's index costs a fraction of all.
    std::vector<std::string> probed;
    probed.reserve(probes.size());
    for (const auto& probe : probes) probed.push_back(probe.first);
    VUV_CHECK(index.ensure_columns_built(t.store, t.root, t.columns, probed));
    std::vector<RowKey> keys;
    for (const auto& [column, value] : probes) {
        auto found = index.probe(column, value);
        keys.insert(keys.end(), found.begin(), found.end());
    }
    sort_unique(keys);
    return keys;
}

EngineResult<std::vector<Row>> fetch_rows(const TableAccess& t, const std::vector<RowKey>& ascending_keys,
                                          const Expr* where, const std::vector<bool>* mask, size_t* missing) {
    std::vector<Row> rows;
    if (missing) *missing = 0;
    if (ascending_keys.empty()) return rows;
    VUV_ASSERT(std::adjacent_find(ascending_keys.begin(), ascending_keys.end(), std::greater_equal<>()) ==
                   ascending_keys.end(),
               "one walk over the leaves reads strictly ascending keys");
    auto cells = VUV_TRY(from_store(t.store.tree(t.root).get_each(ascending_keys)));
    if (missing) *missing = ascending_keys.size() - cells.size();
    rows.reserve(cells.size());
    // The one-pass record reader, as a scan uses it; without a mask every table column is
    // decoded (a record's values past them are dropped by the row anyway). A row WHERE
    // rejects hands its buffers back to the next decode.
    const std::vector<bool> all = mask ? std::vector<bool>() : std::vector<bool>(t.columns.size(), true);
    const std::vector<bool>& decoded = mask ? *mask : all;
    std::vector<Value> values;
    RowBuilder builder(t.layout);
    for (const auto& [key, bytes] : cells) {
        // Room for the row key too, so that a kept row takes the vector without a move.
        values.reserve(decoded.size() + 1);
        VUV_CHECK(decode_row_columns_into(bytes, decoded, values));
        Row& row = builder.load(values, key);
        if (where_holds(where, row)) rows.push_back(builder.take());
    }
    return rows;
}

EngineResult<std::optional<IndexedRows>> find_indexed_rows(const TableAccess& t, const Expr& where,
                                                           const std::vector<bool>* mask) {
    if (auto id = extract_id_eq(where)) {
        if (auto keys = VUV_TRY(id_row_keys(t, *id))) {
            size_t missing = 0;
            auto rows = VUV_TRY(fetch_rows(t, *keys, &where, mask, &missing));
            if (missing == 0) return std::optional<IndexedRows>(IndexedRows{FoundBy::Id, std::move(rows)});
        }
    } else if (auto ids = extract_id_in(where)) {
        if (auto rows = VUV_TRY(rows_of_ids(t, *ids, where, mask))) {
            return std::optional<IndexedRows>(IndexedRows{FoundBy::IdList, std::move(*rows)});
        }
    } else if (auto keys = extract_rowkeys(where)) {
        sort_unique(*keys);
        auto rows = VUV_TRY(fetch_rows(t, *keys, &where, mask));
        return std::optional<IndexedRows>(IndexedRows{FoundBy::RowKey, std::move(rows)});
    }
    // The table's column index first; then vec_label's, which no CREATE INDEX covers.
    for (ColIndex* index : {t.col, t.label}) {
        if (index == nullptr) continue;
        auto probes = indexed_in_columns(where, index->columns(), t.metas);
        if (!probes) continue;
        auto keys = VUV_TRY(probed_row_keys(t, *index, *probes));
        auto rows = VUV_TRY(fetch_rows(t, keys, &where, mask));
        return std::optional<IndexedRows>(IndexedRows{FoundBy::Probe, std::move(rows)});
    }
    return std::nullopt;
}

EngineResult<std::vector<Row>> find_rows(const TableAccess& t, const Expr* where, const std::vector<bool>* mask) {
    if (where) {
        if (auto found = VUV_TRY(find_indexed_rows(t, *where, mask))) return std::move(found->rows);
    }
    // One full scan that decodes, for every row, only the columns WHERE reads and those the
    // mask asks for, decides WHERE on that, and decodes the rest of a row only when it
    // matched and the caller wants every column.
    std::vector<std::string> wanted;
    if (where) referenced_columns(*where, wanted);
    std::vector<bool> scan_mask = column_mask(t.columns, wanted);
    if (mask) {
        for (size_t i = 0; i < scan_mask.size() && i < mask->size(); ++i) scan_mask[i] = scan_mask[i] || (*mask)[i];
    }
    std::vector<Row> rows;
    std::optional<EngineError> error;
    std::vector<Value> values;
    RowBuilder builder(t.layout);
    auto visit = [&](std::int64_t key,
                     std::span<const std::uint8_t> record) -> vuv::Result<vuv::store::Visit, vuv::store::StoreError> {
        if (auto r = decode_row_columns_into(record, scan_mask, values); !r) {
            error = std::move(r).error();
            return vuv::store::Visit::Stop;
        }
        Row& row = builder.load(values, key);
        if (!where_holds(where, row)) return vuv::store::Visit::Continue;
        if (mask) {
            rows.push_back(builder.take());
            return vuv::store::Visit::Continue;
        }
        auto whole = decode_row(record);
        if (!whole) {
            error = std::move(whole).error();
            return vuv::store::Visit::Stop;
        }
        rows.push_back(make_row(std::move(*whole), t.layout, key));
        return vuv::store::Visit::Continue;
    };
    auto r = t.store.tree(t.root).full_scan_with(visit);
    if (error) return fail(std::move(*error));
    if (!r) return fail(EngineError::from_store(r.error()));
    return rows;
}

}  // namespace vuv::engine
