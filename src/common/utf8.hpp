// UTF-8 as every service reads it, strictly (RFC 3629): no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF. Stored text, model files and SQL are checked
// and decoded with these, so one service never accepts bytes another refuses.
//
// A decoder that must go on past bad bytes replaces each maximal invalid subpart by one
// U+FFFD (Unicode's recommended practice, also what Python's "replace" handler does), so
// the number of replacements does not depend on who decodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vuv {

struct Utf8Char {
    char32_t code_point;  // U+FFFD when the bytes are not valid
    uint8_t length;       // bytes read: the whole sequence, or its maximal invalid subpart (>= 1)
    bool valid;
};

// Decodes the character that starts at p; left (at least 1) bytes are readable.
inline Utf8Char decode_utf8_char(const unsigned char* p, size_t left) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {b0, 1, true};
    uint8_t need;
    char32_t cp;
    // The second byte's range also refuses overlong forms, surrogates and values above
    // U+10FFFF, so the first invalid byte ends the subpart.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    for (uint8_t k = 1; k < need; ++k) {
        if (k >= left || p[k] < lo || p[k] > hi) return {0xFFFD, k, false};
        cp = (cp << 6) | (p[k] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return {cp, need, true};
}

inline Utf8Char decode_utf8_char(std::string_view text, size_t pos) {
    return decode_utf8_char(reinterpret_cast<const unsigned char*>(text.data()) + pos, text.size() - pos);
}

bool is_valid_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::span<const uint8_t> bytes) {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The code points of bytes, each maximal invalid subpart read as one U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of cp (a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

// Unicode's White_Space property: the characters SQL and text inputs treat as blank.
constexpr bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// text without the white space (is_unicode_space) at either end. Invalid bytes are not
// white space: trimming stops at them.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vuv
