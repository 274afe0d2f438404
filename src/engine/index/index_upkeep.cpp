#include "engine/index/index_upkeep.hpp"

#include <optional>

namespace vuv::engine {

std::optional<std::string> id_text_of(const Row& row) {
    const Value* v = row.get("id");
    if (v == nullptr || !v->is_text()) return std::nullopt;
    return v->as_text();
}

namespace {

// Whether the two rows differ in any of the columns, by type and bits (what every index
// keys on).
bool differs(const Row& a, const Row& b, const std::vector<std::string>& columns) {
    for (const auto& c : columns) {
        if (value_tag(a.get_or_null(c)) != value_tag(b.get_or_null(c))) return true;
    }
    return false;
}

}  // namespace

bool IndexUpkeep::any_built() const {
    bool any = (ix_.id != nullptr && ix_.id->built()) || (ix_.conflict != nullptr && ix_.conflict->built()) ||
               (ix_.col != nullptr && ix_.col->built());
    for_each_ordered([&](const OrderedColIndex& o) { any = any || o.built(); });
    return any;
}

std::vector<std::string> IndexUpkeep::read_columns() const {
    // Built or not: finding the rows may build an index before the hooks run.
    std::vector<std::string> out;
    if (ix_.id != nullptr) out.emplace_back("id");
    if (ix_.col != nullptr) out.insert(out.end(), ix_.col->columns().begin(), ix_.col->columns().end());
    for_each_ordered([&](const OrderedColIndex& o) { out.push_back(o.column()); });
    if (ix_.conflict != nullptr && ix_.conflict->built()) {
        out.insert(out.end(), ix_.conflict->columns().begin(), ix_.conflict->columns().end());
    }
    return out;
}

// ---- id index: every row holding an id has its own entry ----

void IndexUpkeep::id_added(const std::string& id, RowKey key) { ix_.id->insert(id, key); }

void IndexUpkeep::id_removed(const std::string& id, RowKey key) { ix_.id->remove(id, key); }

// ---- conflict index: one row per conflict key ----

void IndexUpkeep::conflict_added(const std::string& ckey, RowKey key, bool owns) {
    ConflictIndex& index = *ix_.conflict;
    if (!owns) {
        auto current = index.lookup(ckey);
        if (current && *current >= key) return;
    }
    index.set(ckey, key);
}

void IndexUpkeep::conflict_removed(const std::string& ckey, RowKey key) {
    // The index knows one holder per key; another row may hold it too.
    if (ix_.conflict->lookup(ckey) == key) ix_.conflict->clear();
}

// ---- hooks ----

void IndexUpkeep::inserted(const Row& row, RowKey key, bool owns_conflict_key) {
    if (ix_.id != nullptr && ix_.id->built()) {
        if (auto id = id_text_of(row)) id_added(*id, key);
    }
    if (ix_.conflict != nullptr && ix_.conflict->built()) {
        if (auto k = row_conflict_key(row, ix_.conflict->columns())) conflict_added(*k, key, owns_conflict_key);
    }
    if (ix_.col != nullptr) ix_.col->insert_row(row, key);
    for_each_ordered([&](OrderedColIndex& o) { o.insert_row(row, key); });
}

void IndexUpkeep::replaced(const Row& old_row, const Row& new_row, RowKey key) {
    if (ix_.id != nullptr && ix_.id->built()) {
        const auto old_id = id_text_of(old_row);
        const auto new_id = id_text_of(new_row);
        if (old_id != new_id) {
            if (old_id) id_removed(*old_id, key);
            if (new_id && ix_.id->built()) id_added(*new_id, key);
        }
    }
    if (ix_.conflict != nullptr && ix_.conflict->built()) {
        const auto& columns = ix_.conflict->columns();
        const auto old_key = row_conflict_key(old_row, columns);
        const auto new_key = row_conflict_key(new_row, columns);
        if (old_key != new_key) {
            if (old_key) conflict_removed(*old_key, key);
            if (new_key && ix_.conflict->built()) conflict_added(*new_key, key, false);
        }
    }
    if (ix_.col != nullptr && ix_.col->built() && differs(old_row, new_row, ix_.col->columns())) {
        ix_.col->remove_row(old_row, key);
        ix_.col->insert_row(new_row, key);
    }
    for_each_ordered([&](OrderedColIndex& o) {
        if (!o.built() || !differs(old_row, new_row, {o.column()})) return;
        o.remove_row(old_row, key);
        o.insert_row(new_row, key);
    });
}

void IndexUpkeep::deleted(const Row& row, RowKey key) {
    if (ix_.id != nullptr && ix_.id->built()) {
        if (auto id = id_text_of(row)) id_removed(*id, key);
    }
    if (ix_.conflict != nullptr && ix_.conflict->built()) {
        if (auto k = row_conflict_key(row, ix_.conflict->columns())) conflict_removed(*k, key);
    }
    if (ix_.col != nullptr) ix_.col->remove_row(row, key);
    for_each_ordered([&](OrderedColIndex& o) { o.remove_row(row, key); });
}

void IndexUpkeep::drop_all() {
    if (ix_.id != nullptr) ix_.id->invalidate();
    if (ix_.conflict != nullptr) ix_.conflict->clear();
    if (ix_.col != nullptr) ix_.col->invalidate();
    for_each_ordered([](OrderedColIndex& o) { o.invalidate(); });
}

}  // namespace vuv::engine
