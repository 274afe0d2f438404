// Column type affinity: how a declared type maps to one of five affinities and how a value
// is coerced when it is stored in (or declared as the default of) a column.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/types/numeric.hpp"
#include "engine/types/value.hpp"

namespace vuv::engine {

// "INTEGER", "REAL", "NUMERIC", "TEXT" or "BLOB".
std::string affinity_for(std::string_view declared_type);
Value coerce_affinity(const Value& value, std::string_view affinity);
// Pairs of hexadecimal digits to bytes; an odd length or another character fails.
std::optional<Bytes> decode_hex(std::string_view text);

}  // namespace vuv::engine
