// The engine's view of the shared store `Value`: a handful of accessors and constructors
// so that the rest of the engine does not depend on how the store spells its variants.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store/value.hpp"

namespace vuv::engine {

using Value = vuv::store::Value;
using Bytes = vuv::store::Bytes;

// Kinds in the store's variant order: the order values are ranked by.
enum class ValueKind : std::uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };

inline ValueKind kind_of(const Value& v) { return static_cast<ValueKind>(v.kind()); }
inline bool is_null(const Value& v) { return v.is_null(); }
inline std::int64_t int_of(const Value& v) { return v.as_integer(); }                 // requires Integer
inline double real_of(const Value& v) { return v.as_real(); }                         // requires Real
inline std::string_view text_of(const Value& v) { return v.as_text(); }               // requires Text
inline std::span<const std::uint8_t> blob_of(const Value& v) { return v.as_blob(); }  // requires Blob

inline Value null_value() { return Value::null(); }
inline Value int_value(std::int64_t i) { return Value::integer(i); }
inline Value real_value(double r) { return Value::real(r); }
// Out of line: inlining the variant construction trips a false -Wfree-nonheap-object in g++ 12.
Value text_value(std::string s);
inline Value blob_value(Bytes b) { return Value::blob(std::move(b)); }

// Exact equality of kind and payload (Real by float equality); for tests and assertions.
bool same_value(const Value& a, const Value& b);
// A short debugging form: NULL, 7, 1.5, 'x', X'0A'.
std::string debug_string(const Value& v);

}  // namespace vuv::engine
