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

#if __has_include("store/value.hpp")
#include "store/value.hpp"
#else
// Temporary stand-in until the store's codec lands on this branch.
namespace vuv::store {
struct Value {
    std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>> v;
};
}  // namespace vuv::store
#define VUV_ENGINE_VALUE_STANDIN 1
#endif

namespace vuv::engine {

using Value = vuv::store::Value;
using Bytes = std::vector<std::uint8_t>;

// Kinds in the store's variant order: the order values are ranked by.
enum class ValueKind : std::uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };

ValueKind kind_of(const Value& v);
inline bool is_null(const Value& v) { return kind_of(v) == ValueKind::Null; }
std::int64_t int_of(const Value& v);          // requires Integer
double real_of(const Value& v);               // requires Real
std::string_view text_of(const Value& v);     // requires Text
std::span<const std::uint8_t> blob_of(const Value& v);  // requires Blob

Value null_value();
Value int_value(std::int64_t i);
Value real_value(double r);
Value text_value(std::string s);
Value blob_value(Bytes b);

// Exact equality of kind and payload (Real by float equality); for tests and assertions.
bool same_value(const Value& a, const Value& b);
// A short debugging form: NULL, 7, 1.5, 'x', X'0A'.
std::string debug_string(const Value& v);

}  // namespace vuv::engine
