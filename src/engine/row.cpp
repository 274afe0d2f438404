/*
 * Keeps a Row's entries_ and index_ in step. set either overwrites the value at the position
 * index_ holds for the name or appends a new entry and records its position. Lookups go through
 * index_ into entries_.
 */
#include "engine/row.hpp"

namespace vuv::engine {

Row Row::from_pairs(std::vector<Entry> pairs) {
    Row row;
    row.entries_.reserve(pairs.size());
    // Duplicate names in pairs collapse into the first one's position and keep the last value.
    for (auto& [name, value] : pairs) row.set(name, std::move(value));
    return row;
}

void Row::set(std::string_view name, Value value) {
    if (auto it = index_.find(name); it != index_.end()) {
        entries_[it->second].second = std::move(value);
        return;
    }
    index_.emplace(std::string(name), entries_.size());
    entries_.emplace_back(std::string(name), std::move(value));
}

const Value* Row::get(std::string_view name) const {
    auto it = index_.find(name);
    // The pointer points into entries_, so a later set of a new name may reallocate the vector and
    // leave it dangling.
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

Value Row::get_or_null(std::string_view name) const {
    const Value* v = get(name);
    return v ? *v : null_value();
}

}  // namespace vuv::engine
