// Sort keys: the total order of values used by ORDER BY, MIN, MAX and the ordered column
// index. Ranks first (Null, numbers, Text, Blob), then the key; integers and floats are
// compared exactly, never by rounding the integer to a double.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "engine/types/value.hpp"

namespace vuv::engine {

struct SortKey {
    struct Null {};
    // Variant order is also the order of names when keys are persisted.
    using Variant = std::variant<Null, std::int64_t, double, std::string, Bytes>;
    Variant v;

    // Three-way order inside one rank: -1, 0 or 1. NaN sorts below every other number;
    // Int against Float is exact; keys of unrelated variants compare equal.
    static int compare(const SortKey& a, const SortKey& b);
    // Exact per variant: Int 1 and Float 1.0 are different keys; NaN is not equal to itself.
    friend bool operator==(const SortKey& a, const SortKey& b);
};

// Rank of a value: Null 0, Integer and Real 1, Text 2, Blob 3.
int value_rank(const Value& v);

struct RankedKey {
    int rank = 0;
    SortKey key;
};

RankedKey order_key(const Value& v);
// Rank first, then SortKey::compare.
int compare_ranked(const RankedKey& a, const RankedKey& b);

struct DirectedKey {
    int rank = 0;
    SortKey key;
    bool descending = false;
};

// When as_datetime is set the value is first normalised with datetime_scalar, so that rows
// sort by their date-time text and unparseable values sort as Null.
DirectedKey sort_value(const Value& v, bool descending, bool as_datetime);
// Ranks, then keys; reversed when the left key is descending.
int compare_directed(const DirectedKey& a, const DirectedKey& b);

}  // namespace vuv::engine
