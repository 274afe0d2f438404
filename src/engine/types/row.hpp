// The evaluation row: an ordered list of (column name, value). Names match exactly, byte
// for byte. Setting an existing name keeps its position.
//
// The names live in a RowLayout that the rows of one statement share (a scan decodes
// thousands of rows over the same columns), so a row costs its values only. A row that
// gains a name copies its layout first unless it holds the only reference.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/types/value.hpp"

namespace vuv::engine {

class RowLayout {
public:
    RowLayout() = default;
    // The distinct names in first-seen order; slot(i) is where names[i] went (a repeated
    // name shares the slot of its first occurrence).
    explicit RowLayout(const std::vector<std::string>& names);

    std::optional<size_t> find(std::string_view name) const;
    size_t add(std::string name);  // requires !find(name)
    const std::vector<std::string>& names() const { return names_; }
    size_t size() const { return names_.size(); }
    size_t slot(size_t i) const { return slots_.empty() ? i : slots_[i]; }
    // No repeated name among those given to the constructor: slot(i) == i.
    bool direct() const { return slots_.empty(); }
    // How many names the constructor was given, repeats included.
    size_t given() const { return given_; }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // Few names are found faster by comparing them than by hashing; the map is kept only
    // for wide layouts.
    static constexpr size_t LINEAR_FIND_MAX = 12;

    std::vector<std::string> names_;
    std::vector<size_t> slots_;  // empty when direct
    size_t given_ = 0;
    std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

class Row {
public:
    using Entry = std::pair<std::string, Value>;

    Row() = default;
    // values[i] belongs to the layout's i-th given name (values.size() == layout->given());
    // a repeated name keeps the position of its first occurrence and its last value.
    Row(std::shared_ptr<const RowLayout> layout, std::vector<Value> values);
    static Row from_pairs(std::vector<Entry> pairs);

    void set(std::string_view name, Value value);
    const Value* get(std::string_view name) const;
    Value get_or_null(std::string_view name) const;
    // get_or_null that moves the value out, leaving the row's slot unspecified.
    Value take_or_null(std::string_view name);

    // The value in a slot of the layout (slot < size()), as layout()->find gives it.
    Value& at_slot(size_t slot) { return values_[slot]; }

    std::vector<Entry> entries() const;
    size_t size() const { return values_.size(); }
    const std::shared_ptr<const RowLayout>& layout() const { return layout_; }
    // Exchanges this row's values with values, one per slot of the layout, so that a row
    // is refilled in place and its old values go back to be reused (RowBuilder).
    void swap_values(std::vector<Value>& values) { values_.swap(values); }

private:
    std::shared_ptr<const RowLayout> layout_;
    // This row made layout_ itself (so it may grow it while no copy of the row shares it).
    bool made_layout_ = false;
    std::vector<Value> values_;
};

}  // namespace vuv::engine
