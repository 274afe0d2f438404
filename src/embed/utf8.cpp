#include "embed/utf8.hpp"

#include <utf8proc.h>

namespace vuv::embed {

namespace {

// The code point at the start of s and its length in bytes, or a length of 0 when s does
// not start with a valid sequence.
struct CodePoint {
    char32_t value;
    size_t length;
};

CodePoint next_code_point(std::string_view s) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                          static_cast<utf8proc_ssize_t>(s.size()), &cp);
    if (n <= 0) return {0, 0};
    return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        CodePoint c = next_code_point(s);
        if (c.length == 0) return false;
        s.remove_prefix(c.length);
    }
    return true;
}

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    while (!s.empty()) {
        CodePoint c = next_code_point(s);
        if (c.length == 0) c = {0xFFFD, 1};
        out.push_back(c.value);
        s.remove_prefix(c.length);
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string_view trim_white_space(std::string_view s) {
    for (CodePoint c; !s.empty() && (c = next_code_point(s)).length > 0 && is_white_space(c.value);)
        s.remove_prefix(c.length);
    while (!s.empty()) {
        // Step back over continuation bytes to the start of the last character.
        size_t i = s.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
        CodePoint c = next_code_point(s.substr(i));
        if (c.length == 0 || i + c.length != s.size() || !is_white_space(c.value)) break;
        s.remove_suffix(c.length);
    }
    return s;
}

}  // namespace vuv::embed
