/*
 * Builds name layouts shared by rows and the rows over them: RowLayout gives each distinct name a
 * slot, moving from linear search to a hash index once wide, and Row holds one value per slot,
 * copying its layout before adding a name unless it alone holds a layout it made.
 */
#include "engine/types/row.hpp"

namespace vuv::engine {

RowLayout::RowLayout(const std::vector<std::string>& names) : given_(names.size()) {
    names_.reserve(names.size());
    std::vector<size_t> slots;
    slots.reserve(names.size());
    bool repeated = false;
    for (const std::string& name : names) {
        // A repeat reuses its first slot: names {a, b, a} give names_ {a, b} and slots {0, 1, 0}.
        if (auto at = find(name)) {
            slots.push_back(*at);
            repeated = true;
        } else {
            slots.push_back(add(name));
        }
    }
    // slots_ stays empty when nothing repeated, which is what direct() reports.
    if (repeated) slots_ = std::move(slots);
}

std::optional<size_t> RowLayout::find(std::string_view name) const {
    if (index_.empty()) {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name) return i;
        }
        return std::nullopt;
    }
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

size_t RowLayout::add(std::string name) {
    const size_t at = names_.size();
    names_.push_back(std::move(name));
    // Once the index exists every later name is entered; the first time the count exceeds
    // LINEAR_FIND_MAX, the whole list is indexed at once.
    if (!index_.empty()) {
        index_.emplace(names_.back(), at);
    } else if (names_.size() > LINEAR_FIND_MAX) {
        for (size_t i = 0; i < names_.size(); ++i) index_.emplace(names_[i], i);
    }
    return at;
}

Row::Row(std::shared_ptr<const RowLayout> layout, std::vector<Value> values) : layout_(std::move(layout)) {
    if (layout_->direct()) {
        values_ = std::move(values);
        return;
    }
    // With the layout from {a, b, a} and values {1, 2, 3}, the third value overwrites slot 0,
    // giving {3, 2}.
    values_.assign(layout_->size(), null_value());
    for (size_t i = 0; i < values.size(); ++i) values_[layout_->slot(i)] = std::move(values[i]);
}

Row Row::from_pairs(std::vector<Entry> pairs) {
    Row row;
    row.values_.reserve(pairs.size());
    for (auto& [name, value] : pairs) row.set(name, std::move(value));
    return row;
}

void Row::set(std::string_view name, Value value) {
    if (layout_) {
        if (auto at = layout_->find(name)) {
            values_[*at] = std::move(value);
            return;
        }
    }
    // A use_count() of 1 means no other row or holder sees the layout, so growing it changes no
    // one else's view.
    if (made_layout_ && layout_.use_count() == 1) {
        // Made mutable by this row and held by no other: growing it in place is safe.
        const_cast<RowLayout&>(*layout_).add(std::string(name));
    } else {
        // The layout may be shared with other rows, so this row takes its own.
        auto own = layout_ ? std::make_shared<RowLayout>(*layout_) : std::make_shared<RowLayout>();
        own->add(std::string(name));
        layout_ = std::move(own);
        made_layout_ = true;
    }
    values_.push_back(std::move(value));
}

const Value* Row::get(std::string_view name) const {
    if (!layout_) return nullptr;
    auto at = layout_->find(name);
    return at ? &values_[*at] : nullptr;
}

Value Row::get_or_null(std::string_view name) const {
    const Value* v = get(name);
    return v ? *v : null_value();
}

Value Row::take_or_null(std::string_view name) {
    if (!layout_) return null_value();
    auto at = layout_->find(name);
    return at ? std::move(values_[*at]) : null_value();
}

std::vector<Row::Entry> Row::entries() const {
    std::vector<Entry> out;
    out.reserve(values_.size());
    // A default row has no values, so the loop never touches its null layout.
    for (size_t i = 0; i < values_.size(); ++i) out.emplace_back(layout_->names()[i], values_[i]);
    return out;
}

}  // namespace vuv::engine
