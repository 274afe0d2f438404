// Column type affinity: how a declared type maps to one of five affinities and how a value
// is coerced when it is stored in (or declared as the default of) a column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/types/numeric.hpp"
#include "engine/types/value.hpp"

namespace vuv::engine {

enum class Affinity : std::uint8_t { Integer, Real, Numeric, Text, Blob };

// "INTEGER", "REAL", "NUMERIC", "TEXT" or "BLOB": how PRAGMA table_info names it.
std::string_view affinity_name(Affinity affinity);
Affinity affinity_for(std::string_view declared_type);
Value coerce_affinity(const Value& value, Affinity affinity);
// Pairs of hexadecimal digits to bytes; an odd length or another character fails.
std::optional<Bytes> decode_hex(std::string_view text);

}  // namespace vuv::engine
