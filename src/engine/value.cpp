/*
 * Gives the engine exact value comparison and a short readable form for debugging, both over
 * accessors that read the store's Value by kind. Under VUV_ENGINE_VALUE_STANDIN the accessors and
 * constructors work on the variant directly.
 */
#include "engine/value.hpp"

#include <algorithm>
#include <cstdio>

#include "engine/numeric.hpp"

namespace vuv::engine {

#ifdef VUV_ENGINE_VALUE_STANDIN
// The cast relies on ValueKind's numbers matching the variant's alternative order: monostate 0,
// int64 1, double 2, string 3, bytes 4.
ValueKind kind_of(const Value& v) { return static_cast<ValueKind>(v.v.index()); }
std::int64_t int_of(const Value& v) { return std::get<1>(v.v); }
double real_of(const Value& v) { return std::get<2>(v.v); }
std::string_view text_of(const Value& v) { return std::get<3>(v.v); }
std::span<const std::uint8_t> blob_of(const Value& v) { return std::get<4>(v.v); }
Value null_value() { return Value{}; }
Value int_value(std::int64_t i) { return Value{i}; }
Value real_value(double r) { return Value{r}; }
Value text_value(std::string s) { return Value{std::move(s)}; }
Value blob_value(Bytes b) { return Value{std::move(b)}; }
#endif

bool same_value(const Value& a, const Value& b) {
    if (kind_of(a) != kind_of(b)) return false;
    switch (kind_of(a)) {
        case ValueKind::Null: return true;
        case ValueKind::Integer: return int_of(a) == int_of(b);
        case ValueKind::Real: {
            double x = real_of(a), y = real_of(b);
            // x != x holds only for NaN, so two NaNs count as the same value although == says they
            // differ. +0.0 and -0.0 compare equal.
            return x == y || (x != x && y != y);
        }
        case ValueKind::Text: return text_of(a) == text_of(b);
        case ValueKind::Blob: {
            auto x = blob_of(a), y = blob_of(b);
            // The four-iterator std::equal also compares lengths, so a blob that is a prefix of
            // the other is not equal to it.
            return std::equal(x.begin(), x.end(), y.begin(), y.end());
        }
    }
    // Reached only for a kind outside the enum.
    return false;
}

std::string debug_string(const Value& v) {
    switch (kind_of(v)) {
        case ValueKind::Null: return "NULL";
        case ValueKind::Integer: return std::to_string(int_of(v));
        case ValueKind::Real: return "real:" + render_float_text(real_of(v));
        case ValueKind::Text: {
            std::string out(1, '\'');
            out.append(text_of(v));
            out.push_back('\'');
            return out;
        }
        case ValueKind::Blob: {
            std::string out = "X'";
            // Two hex digits and the terminator fit in four bytes. For example, byte 10 appends
            // "0A".
            char buf[4];
            for (auto b : blob_of(v)) {
                std::snprintf(buf, sizeof buf, "%02X", b);
                out += buf;
            }
            return out + "'";
        }
    }
    return "?";
}

}  // namespace vuv::engine
