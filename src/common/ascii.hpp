// ASCII case mapping for names and keywords that compare without regard to case (SQL
// keywords, identifiers, "inf"/"nan"). Only A-Z and a-z change: every other byte, UTF-8
// included, stays as it is, so the result never depends on the locale.
#pragma once

#include <string>
#include <string_view>

namespace vuv {

constexpr char ascii_to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ascii_to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_to_upper(c);
    return out;
}

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_to_lower(c);
    return out;
}

constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_to_upper(a[i]) != ascii_to_upper(b[i])) return false;
    }
    return true;
}

}  // namespace vuv
