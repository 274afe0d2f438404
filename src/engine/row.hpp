// The evaluation row: an ordered list of (column name, value) with a hash index by name.
// Names match exactly, byte for byte. Setting an existing name keeps its position.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/value.hpp"

namespace vuv::engine {

class Row {
public:
    using Entry = std::pair<std::string, Value>;

    Row() = default;
    static Row from_pairs(std::vector<Entry> pairs);

    void set(std::string_view name, Value value);
    const Value* get(std::string_view name) const;
    Value get_or_null(std::string_view name) const;

    const std::vector<Entry>& entries() const { return entries_; }
    size_t size() const { return entries_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

}  // namespace vuv::engine
