#include "engine/index/index_upkeep.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>

#include "common/invariant.hpp"

namespace vuv::engine {

std::optional<std::string> id_text_of(const Row& row) {
    const Value* v = row.get("id");
    if (v == nullptr || !v->is_text()) return std::nullopt;
    return v->as_text();
}

namespace {

// Equal type and bits: what every index keys on (0.0 and -0.0 differ, so do 1 and 1.0).
bool same_bits(const Value& a, const Value& b) {
    if (kind_of(a) != kind_of(b)) return false;
    switch (kind_of(a)) {
        case ValueKind::Null: return true;
        case ValueKind::Integer: return int_of(a) == int_of(b);
        case ValueKind::Real:
            return std::bit_cast<std::uint64_t>(real_of(a)) == std::bit_cast<std::uint64_t>(real_of(b));
        case ValueKind::Text: return text_of(a) == text_of(b);
        case ValueKind::Blob: return std::ranges::equal(blob_of(a), blob_of(b));
    }
    return false;
}

// The row's value of the column without copying it; Null when the row lacks the column.
const Value& value_in(const Row& row, std::string_view column) {
    static const Value NULL_VALUE = null_value();
    const Value* v = row.get(column);
    return v != nullptr ? *v : NULL_VALUE;
}

// Whether the two rows differ in any of the columns, as an index sees them.
bool differs(const Row& a, const Row& b, const std::vector<std::string>& columns) {
    for (const auto& c : columns) {
        if (!same_bits(value_in(a, c), value_in(b, c))) return true;
    }
    return false;
}

bool differs(const Row& a, const Row& b, const std::string& column) {
    return !same_bits(value_in(a, column), value_in(b, column));
}

// Whether the built index lists the key under every non-Null value the row gives its
// columns (what a probe must find after the row was filed).
bool posted(const ColIndex& index, const Row& row, RowKey key) {
    for (const auto& c : index.columns()) {
        if (!index.column_built(c)) continue;
        const Value& v = value_in(row, c);
        if (is_null(v)) continue;
        const auto keys = index.probe(c, v);
        if (!std::binary_search(keys.begin(), keys.end(), key)) return false;
    }
    return true;
}

}  // namespace

bool IndexUpkeep::any_built() const {
    bool any = (ix_.id != nullptr && ix_.id->built()) || (ix_.conflict != nullptr && ix_.conflict->built());
    for_each_col([&](const ColIndex& c) { any = any || c.any_built(); });
    for_each_ordered([&](const OrderedColIndex& o) { any = any || o.built(); });
    return any;
}

std::vector<std::string> IndexUpkeep::read_columns() const {
    // Built or not: finding the rows may build an index before the hooks run.
    std::vector<std::string> out;
    if (ix_.id != nullptr) out.emplace_back("id");
    for_each_col([&](const ColIndex& c) { out.insert(out.end(), c.columns().begin(), c.columns().end()); });
    for_each_ordered([&](const OrderedColIndex& o) { out.push_back(o.column()); });
    if (ix_.conflict != nullptr && ix_.conflict->built()) {
        out.insert(out.end(), ix_.conflict->columns().begin(), ix_.conflict->columns().end());
    }
    return out;
}

// ---- id and conflict indexes: every row holding a key has its own entry ----

void IndexUpkeep::id_added(const std::string& id, RowKey key) {
    ix_.id->insert(id, key);
    // An index whose adopted map could not be decoded is no longer built, and holds nothing.
    VUV_ASSERT(!ix_.id->built() || ix_.id->map()->contains(id, key), "an id lookup must find every row holding the id");
}

void IndexUpkeep::id_removed(const std::string& id, RowKey key) {
    ix_.id->remove(id, key);
    VUV_ASSERT(!ix_.id->map()->contains(id, key), "an id lookup must never name a row that is gone");
}

void IndexUpkeep::conflict_added(const std::string& ckey, RowKey key) {
    ix_.conflict->add(ckey, key);
    VUV_ASSERT(ix_.conflict->lookup(ckey) >= key, "the latest row holding a conflict key owns it");
}

void IndexUpkeep::conflict_removed(const std::string& ckey, RowKey key) {
    ix_.conflict->remove(ckey, key);
    VUV_ASSERT(!ix_.conflict->map().contains(ckey, key), "a conflict search must never name a row that is gone");
}

// ---- an empty table, and many rows at once ----

void IndexUpkeep::start_empty(const std::vector<std::string>& table_columns) {
    VUV_ASSERT(pending_ids_.empty() && pending_numbers_.empty(), "an emptied table leaves nothing gathered");
    planned_ = false;
    if (ix_.id != nullptr) ix_.id->install(SharedMap<IdIndex::Map>(), true);
    for_each_col([&](ColIndex& c) {
        ColPostings postings;
        for (const std::string& column : c.columns()) {
            if (std::find(table_columns.begin(), table_columns.end(), column) != table_columns.end())
                postings.column_mut(column);
        }
        c.install(SharedMap<ColPostings>(std::move(postings)), true);
    });
    for_each_ordered([](OrderedColIndex& o) { o.install(SharedMap<OrderedBuckets>(), true); });
    if (ix_.conflict != nullptr && ix_.conflict->built()) {
        std::vector<std::string> columns = ix_.conflict->columns();
        ix_.conflict->clear();
        ix_.conflict->mark_built_for(std::move(columns));
    }
}

void IndexUpkeep::gather_inserts(size_t expected_rows) {
    gathering_ = true;
    expected_rows_ = expected_rows;
}

void IndexUpkeep::plan_gathering() {
    pending_numbers_.clear();
    // Adopted maps are decoded now: one whose source fails is not built from here on, and
    // nothing is gathered for it.
    if (ix_.id != nullptr) ix_.id->map();
    for_each_ordered([](OrderedColIndex& o) { o.map(); });
    for_each_col([&](ColIndex& c) {
        if (!c.any_built()) return;
        for (const std::string& column : c.columns()) {
            // A column the table lacks has no entry and gets none, as in insert_row.
            if (c.map()->column(column) != nullptr) pending_numbers_.push_back(PendingNumbers{&c, nullptr, column, {}});
        }
    });
    for_each_ordered([&](OrderedColIndex& o) {
        if (o.built()) pending_numbers_.push_back(PendingNumbers{nullptr, &o, o.column(), {}});
    });
    // Sized once: the buffers are large enough to be mapped, and each regrowth would map,
    // fault in and copy them again.
    for (PendingNumbers& p : pending_numbers_) p.recs.reserve(expected_rows_);
    if (ix_.id != nullptr && ix_.id->built()) pending_ids_.reserve(expected_rows_);
    planned_ = true;
}

void IndexUpkeep::gather_value(PendingNumbers& p, const Value& v, RowKey key) {
    if (v.is_integer() || v.is_real()) {
        p.recs.push_back(OrderedBuckets::rec_of(order_key(v), key));
    } else if (p.col != nullptr) {
        p.col->map_for_upkeep().insert(p.column, v, key);
    } else {
        p.ordered->map_for_upkeep().insert(order_key(v), key);
    }
}

void IndexUpkeep::inserted(std::vector<Value> values, const std::shared_ptr<const RowLayout>& layout, RowKey key) {
    // The conflict key is formed from a row; so are rows whose names repeat.
    if (!gathering_ || !layout->direct() || (ix_.conflict != nullptr && ix_.conflict->built())) {
        inserted(make_row(std::move(values), layout, key), key);
        return;
    }
    if (!planned_) plan_gathering();
    values.resize(layout->given() - 1);  // as make_row pads them; the last name is the row key
    auto value_of = [&](std::string_view column) -> const Value* {
        const auto at = layout->find(column);
        return at && *at < values.size() ? &values[*at] : nullptr;
    };
    if (ix_.id != nullptr && ix_.id->built()) {
        if (const Value* id = value_of("id"); id != nullptr && id->is_text())
            pending_ids_.emplace_back(DigestMultimap::digest_of(text_of(*id)), key);
    }
    static const Value NULL_VALUE = null_value();
    for (PendingNumbers& p : pending_numbers_) {
        const Value* v = value_of(p.column);
        gather_value(p, v != nullptr ? *v : NULL_VALUE, key);
    }
}

void IndexUpkeep::gather(const Row& row, RowKey key) {
    if (!planned_) plan_gathering();
    if (ix_.id != nullptr && ix_.id->built()) {
        if (const Value* id = row.get("id"); id != nullptr && id->is_text())
            pending_ids_.emplace_back(DigestMultimap::digest_of(text_of(*id)), key);
    }
    if (ix_.conflict != nullptr && ix_.conflict->built()) {
        if (auto k = row_conflict_key(row, ix_.conflict->columns())) conflict_added(*k, key);
    }
    for (PendingNumbers& p : pending_numbers_) gather_value(p, value_in(row, p.column), key);
}

void IndexUpkeep::flush() {
    // An adopted map that failed to decode leaves its index not built: nothing to file.
    if (!pending_ids_.empty() && ix_.id->built()) ix_.id->map_for_upkeep().insert_all(std::move(pending_ids_));
    pending_ids_ = {};
    for (PendingNumbers& p : pending_numbers_) {
        if (p.recs.empty()) continue;
        if (p.col != nullptr) {
            if (p.col->any_built()) p.col->map_for_upkeep().column_mut(p.column).numbers.insert_many(std::move(p.recs));
        } else if (p.ordered->built()) {
            p.ordered->map_for_upkeep().insert_many(std::move(p.recs));
        }
        p.recs = {};
    }
}

// ---- hooks ----

void IndexUpkeep::inserted(const Row& row, RowKey key) {
    if (gathering_) {
        gather(row, key);
        return;
    }
    if (ix_.id != nullptr && ix_.id->built()) {
        if (auto id = id_text_of(row)) id_added(*id, key);
    }
    if (ix_.conflict != nullptr && ix_.conflict->built()) {
        if (auto k = row_conflict_key(row, ix_.conflict->columns())) conflict_added(*k, key);
    }
    for_each_col([&](ColIndex& c) {
        c.insert_row(row, key);
        VUV_ASSERT(posted(c, row, key), "a probe must find every row holding the value");
    });
    for_each_ordered([&](OrderedColIndex& o) { o.insert_row(row, key); });
}

void IndexUpkeep::replaced(const Row& old_row, const Row& new_row, RowKey key) {
    flush();
    if (ix_.id != nullptr && ix_.id->built()) {
        const auto old_id = id_text_of(old_row);
        const auto new_id = id_text_of(new_row);
        if (old_id != new_id) {
            if (old_id) id_removed(*old_id, key);
            if (new_id) id_added(*new_id, key);
        }
    }
    if (ix_.conflict != nullptr && ix_.conflict->built()) {
        const auto& columns = ix_.conflict->columns();
        const auto old_key = row_conflict_key(old_row, columns);
        const auto new_key = row_conflict_key(new_row, columns);
        if (old_key != new_key) {
            if (old_key) conflict_removed(*old_key, key);
            if (new_key) conflict_added(*new_key, key);
        }
    }
    for_each_col([&](ColIndex& c) {
        if (!c.any_built() || !differs(old_row, new_row, c.columns())) return;
        c.remove_row(old_row, key);
        c.insert_row(new_row, key);
        VUV_ASSERT(posted(c, new_row, key), "a probe must find every row holding the value");
    });
    for_each_ordered([&](OrderedColIndex& o) {
        if (!o.built() || !differs(old_row, new_row, o.column())) return;
        o.remove_row(old_row, key);
        o.insert_row(new_row, key);
    });
}

void IndexUpkeep::deleted(const Row& row, RowKey key) {
    flush();
    if (ix_.id != nullptr && ix_.id->built()) {
        if (auto id = id_text_of(row)) id_removed(*id, key);
    }
    if (ix_.conflict != nullptr && ix_.conflict->built()) {
        if (auto k = row_conflict_key(row, ix_.conflict->columns())) conflict_removed(*k, key);
    }
    for_each_col([&](ColIndex& c) { c.remove_row(row, key); });
    for_each_ordered([&](OrderedColIndex& o) { o.remove_row(row, key); });
}

void IndexUpkeep::drop_all() {
    pending_ids_ = {};
    pending_numbers_.clear();
    planned_ = false;
    if (ix_.id != nullptr) ix_.id->invalidate();
    if (ix_.conflict != nullptr) ix_.conflict->clear();
    for_each_col([](ColIndex& c) { c.invalidate(); });
    for_each_ordered([](OrderedColIndex& o) { o.invalidate(); });
}

}  // namespace vuv::engine
