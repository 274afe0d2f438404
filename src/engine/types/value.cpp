/*
 * Out-of-line helpers over store values: text construction, exact equality for tests, and a short
 * debugging form.
 */
#include "engine/types/value.hpp"

#include <algorithm>
#include <cstdio>

#include "engine/types/numeric.hpp"

namespace vuv::engine {

Value text_value(std::string s) { return Value::text(std::move(s)); }

bool same_value(const Value& a, const Value& b) {
    if (kind_of(a) != kind_of(b)) return false;
    switch (kind_of(a)) {
        case ValueKind::Null: return true;
        case ValueKind::Integer: return int_of(a) == int_of(b);
        case ValueKind::Real: {
            double x = real_of(a), y = real_of(b);
            // x != x holds only for NaN, so two NaNs count as the same value, unlike SortKey
            // equality.
            return x == y || (x != x && y != y);
        }
        case ValueKind::Text: return text_of(a) == text_of(b);
        case ValueKind::Blob: {
            auto x = blob_of(a), y = blob_of(b);
            return std::equal(x.begin(), x.end(), y.begin(), y.end());
        }
    }
    return false;
}

std::string debug_string(const Value& v) {
    switch (kind_of(v)) {
        case ValueKind::Null: return "NULL";
        case ValueKind::Integer: return std::to_string(int_of(v));
        // Reals carry a "real:" prefix, so 2.0 prints as real:2.0, distinct from integer 2.
        case ValueKind::Real: return "real:" + render_float_text(real_of(v));
        case ValueKind::Text: {
            std::string out(1, '\'');
            // The text goes between quotes as is, with no escaping.
            out.append(text_of(v));
            out.push_back('\'');
            return out;
        }
        case ValueKind::Blob: {
            std::string out = "X'";
            char buf[4];
            for (auto b : blob_of(v)) {
                // Each byte becomes two uppercase hex digits; buf holds them and the terminator,
                // so bytes {10, 255} give X'0AFF'.
                std::snprintf(buf, sizeof buf, "%02X", b);
                out += buf;
            }
            return out + "'";
        }
    }
    return "?";
}

}  // namespace vuv::engine
