/*
 * Maps a declared column type to one of five affinities, converts values toward an affinity when
 * they are stored, and decodes hexadecimal text to bytes. affinity_for upper-cases the declared
 * type and scans kAffinityNames twice: first for an exact name, then for the first name contained
 * in the type, in table order. coerce_affinity branches on the target affinity and the value's
 * kind, and it uses integral_in_i64 to decide when a real may become an integer.
 */
#include "engine/types/affinity.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "common/ascii.hpp"

namespace vuv::engine {

namespace {

// Exact names first; then, in this order, the first name found inside the declared type.
constexpr std::array<std::pair<std::string_view, Affinity>, 16> kAffinityNames = {{
    {"INTEGER", Affinity::Integer},
    {"INT", Affinity::Integer},
    {"REAL", Affinity::Real},
    {"FLOAT", Affinity::Real},
    {"DOUBLE", Affinity::Real},
    {"BLOB", Affinity::Blob},
    {"NONE", Affinity::Blob},
    {"NUMERIC", Affinity::Numeric},
    {"DECIMAL", Affinity::Numeric},
    {"BOOLEAN", Affinity::Numeric},
    {"DATE", Affinity::Numeric},
    {"DATETIME", Affinity::Numeric},
    {"TEXT", Affinity::Text},
    {"CHAR", Affinity::Text},
    {"CLOB", Affinity::Text},
    {"VARCHAR", Affinity::Text},
}};

// An integral real that a 64-bit integer holds exactly: -2^63 <= r < 2^63. One outside
// keeps its REAL value: saturating it would store another number.
bool integral_in_i64(double r) {
    // This is 2^63, which a double holds exactly. The upper bound is exclusive because 2^63 itself
    // exceeds the largest int64.
    constexpr double kTwo63 = 9223372036854775808.0;
    return std::isfinite(r) && std::trunc(r) == r && r >= -kTwo63 && r < kTwo63;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks a character that is not a hex digit.
    return -1;
}

}  // namespace

std::string_view affinity_name(Affinity affinity) {
    switch (affinity) {
        case Affinity::Integer: return "INTEGER";
        case Affinity::Real: return "REAL";
        case Affinity::Numeric: return "NUMERIC";
        case Affinity::Text: return "TEXT";
        case Affinity::Blob: return "BLOB";
    }
    // Reached only by a value outside the enumerators.
    return "TEXT";
}

Affinity affinity_for(std::string_view declared_type) {
    std::string upper = ascii_upper(declared_type);
    for (const auto& [name, affinity] : kAffinityNames)
        if (upper == name) return affinity;
    // In the substring pass, "VARCHAR(20)" matches CHAR, which comes first in the table, and gives
    // Text. "BIGINT" contains INT and gives Integer. A type that matches nothing gives Text.
    for (const auto& [name, affinity] : kAffinityNames)
        if (upper.find(name) != std::string::npos) return affinity;
    return Affinity::Text;
}

Value coerce_affinity(const Value& value, Affinity affinity) {
    ValueKind k = kind_of(value);
    // Null and Blob values pass through unchanged, and so does every value under Blob affinity.
    if (k == ValueKind::Null || k == ValueKind::Blob || affinity == Affinity::Blob) return value;
    if (affinity == Affinity::Integer || affinity == Affinity::Numeric) {
        // For example, 3.0 becomes integer 3, while 3.5 or 1e30 stays real.
        if (k == ValueKind::Real) {
            double r = real_of(value);
            return integral_in_i64(r) ? int_value(static_cast<std::int64_t>(r)) : value;
        }
        if (k == ValueKind::Text) {
            // Text that parses as a strict integer becomes an integer. Otherwise it is tried as a
            // float: "2.0" becomes integer 2 under Integer but stays real 2.0 under Numeric.
            if (auto i = parse_i64_strict(text_of(value))) return int_value(*i);
            // A text that reads as NaN stays text: a NaN equals nothing, not even itself.
            if (auto r = parse_f64_text(text_of(value)); r && !std::isnan(*r)) {
                if (affinity == Affinity::Integer && integral_in_i64(*r))
                    return int_value(static_cast<std::int64_t>(*r));
                return real_value(*r);
            }
        }
        return value;
    }
    if (affinity == Affinity::Real) {
        // Every integer becomes a double, which can round values beyond 2^53.
        if (k == ValueKind::Integer) return real_value(static_cast<double>(int_of(value)));
        if (k == ValueKind::Text) {
            if (auto r = parse_f64_text(text_of(value)); r && !std::isnan(*r)) return real_value(*r);
        }
        return value;
    }
    if (affinity == Affinity::Text) {
        // Under Text affinity, numbers are rendered as text, while blobs and nulls have already
        // returned unchanged above.
        if (k == ValueKind::Integer) return text_value(std::to_string(int_of(value)));
        if (k == ValueKind::Real) return text_value(render_float_text(real_of(value)));
        return value;
    }
    return value;
}

std::optional<Bytes> decode_hex(std::string_view text) {
    // An odd length fails before any byte is produced.
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example, "4f" gives 4*16+15 = 79.
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

}  // namespace vuv::engine
