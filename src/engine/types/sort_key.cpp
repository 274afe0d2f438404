/*
 * Builds sort keys from values and orders them: order_key gives a rank and an owned key,
 * compare_ranked and compare_directed compare ranks first, and SortKey::compare orders keys within
 * one rank, comparing integers and doubles exactly.
 */
#include "engine/types/sort_key.hpp"

#include <algorithm>
#include <cstring>

#include "engine/types/compare_bytes.hpp"
#include "engine/types/datetime.hpp"
#include "engine/types/numeric.hpp"

namespace vuv::engine {

int SortKey::compare(const SortKey& a, const SortKey& b) {
    const auto& x = a.v;
    const auto& y = b.v;
    if (auto* i = std::get_if<std::int64_t>(&x)) {
        if (auto* j = std::get_if<std::int64_t>(&y)) return *i < *j ? -1 : (*i > *j ? 1 : 0);
        if (auto* g = std::get_if<double>(&y)) return compare_int_float(*i, *g);
        // An integer against a text, blob or Null key counts as equal; keys built by order_key
        // with equal ranks never reach this.
        return 0;
    }
    if (auto* f = std::get_if<double>(&x)) {
        if (auto* g = std::get_if<double>(&y)) return compare_float(*f, *g);
        // The arguments are reversed here, so the integer-first result is negated.
        if (auto* j = std::get_if<std::int64_t>(&y)) return -compare_int_float(*j, *f);
        return 0;
    }
    if (auto* s = std::get_if<std::string>(&x)) {
        if (auto* t = std::get_if<std::string>(&y)) return compare_bytes(*s, *t);
        return 0;
    }
    if (auto* s = std::get_if<Bytes>(&x)) {
        if (auto* t = std::get_if<Bytes>(&y)) return compare_bytes(*s, *t);
        return 0;
    }
    return 0;  // Null against anything in its rank
}

bool operator==(const SortKey& a, const SortKey& b) {
    // Different variants are never equal, so Int 1 and Float 1.0 differ even though compare
    // returns 0 for them.
    if (a.v.index() != b.v.index()) return false;
    switch (a.v.index()) {
        case 0: return true;
        case 1: return std::get<1>(a.v) == std::get<1>(b.v);
        // Double equality, so a NaN key is not equal to itself.
        case 2: return std::get<2>(a.v) == std::get<2>(b.v);
        case 3: return std::get<3>(a.v) == std::get<3>(b.v);
        default: return std::get<4>(a.v) == std::get<4>(b.v);
    }
}

int value_rank(const Value& v) {
    switch (kind_of(v)) {
        case ValueKind::Null: return 0;
        case ValueKind::Integer:
        case ValueKind::Real: return 1;
        case ValueKind::Text: return 2;
        case ValueKind::Blob: return 3;
    }
    return 0;
}

RankedKey order_key(const Value& v) {
    switch (kind_of(v)) {
        case ValueKind::Null: return {0, SortKey{SortKey::Null{}}};
        case ValueKind::Integer: return {1, SortKey{int_of(v)}};
        case ValueKind::Real: return {1, SortKey{real_of(v)}};
        // Text and blob payloads are copied so the key outlives the value.
        case ValueKind::Text: return {2, SortKey{std::string(text_of(v))}};
        case ValueKind::Blob: {
            auto b = blob_of(v);
            return {3, SortKey{Bytes(b.begin(), b.end())}};
        }
    }
    return {0, SortKey{SortKey::Null{}}};
}

int compare_ranked(const RankedKey& a, const RankedKey& b) {
    if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
    return SortKey::compare(a.key, b.key);
}

DirectedKey sort_value(const Value& v, bool descending, bool as_datetime) {
    // Values that fail date-time parsing become Null and so take rank 0.
    RankedKey k = as_datetime ? order_key(datetime_scalar(v)) : order_key(v);
    return DirectedKey{k.rank, std::move(k.key), descending};
}

int compare_directed(const DirectedKey& a, const DirectedKey& b) {
    int c = a.rank != b.rank ? (a.rank < b.rank ? -1 : 1) : SortKey::compare(a.key, b.key);
    // Only the left key's flag is consulted, so both keys of one column must carry the same
    // direction.
    return a.descending ? -c : c;
}

}  // namespace vuv::engine
