/*
 * Validates, decodes, encodes and trims UTF-8 by stepping through the text with decode_utf8_char,
 * so every function here agrees on what a character and a maximal invalid subpart are.
 */
#include "common/utf8.hpp"

#include <cstring>

namespace vuv {

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t left = bytes.size();
    while (left > 0) {
        // Eight ASCII bytes at a time: most text is mostly ASCII.
        if (left >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            // A byte with its high bit set sends this word to the one-character decoder, which
            // advances past that character only before the fast path is tried again.
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                left -= 8;
                continue;
            }
        }
        const Utf8Char c = decode_utf8_char(p, left);
        if (!c.valid) return false;
        p += c.length;
        left -= c.length;
    }
    return true;
}

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    // Every code point takes at least one byte, so bytes.size() elements always suffice.
    out.reserve(bytes.size());
    for (size_t pos = 0; pos < bytes.size();) {
        const Utf8Char c = decode_utf8_char(bytes, pos);
        out.push_back(c.code_point);
        pos += c.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // For U+00E9 the second branch writes C3 A9: 0xC0 | 0x03, then 0x80 | 0x29.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The front scan stops at the first invalid or non-space character; the back scan never passes lo,
// so an all-space text trims to empty.
std::string_view trim_unicode_space(std::string_view text) {
    size_t lo = 0;
    while (lo < text.size()) {
        const Utf8Char c = decode_utf8_char(text, lo);
        if (!c.valid || !is_unicode_space(c.code_point)) break;
        lo += c.length;
    }
    size_t hi = text.size();
    while (hi > lo) {
        // Step back to the lead byte of the last character (white space is at most 3 bytes
        // long, so a longer run of continuation bytes cannot end in it).
        size_t start = hi - 1;
        while (start > lo && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && hi - start < 4) --start;
        const Utf8Char c = decode_utf8_char(text, start);
        // Trimming stops unless the lead byte found decodes to one whole space character ending
        // exactly at hi; for U+3000 (E3 80 80) start steps back two bytes to E3.
        if (!c.valid || start + c.length != hi || !is_unicode_space(c.code_point)) break;
        hi = start;
    }
    return text.substr(lo, hi - lo);
}

}  // namespace vuv
