#include "engine/utf8.hpp"

#include <algorithm>
#include <cstdint>

#include "engine/lexer.hpp"

namespace vuv::engine {

namespace {

// Length of the valid sequence at p (1..4), or 0 with `bad` set to the length of the
// maximal invalid subpart (at least 1).
size_t valid_sequence(const unsigned char* p, size_t left, size_t& bad, char32_t& cp) {
    unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t need;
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
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k < need; ++k) {
        unsigned char lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
        if (k >= left || p[k] < lo_k || p[k] > hi_k) {
            bad = k;
            return 0;
        }
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    return need;
}

}  // namespace

std::vector<char32_t> decode_utf8(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        size_t bad = 0;
        char32_t cp = 0;
        size_t n = valid_sequence(p, left, bad, cp);
        if (n == 0) {
            out.push_back(0xFFFD);
            p += bad;
            left -= bad;
        } else {
            out.push_back(cp);
            p += n;
            left -= n;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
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

std::string encode_utf8(const char32_t* begin, const char32_t* end) {
    std::string out;
    out.reserve(static_cast<size_t>(end - begin));
    for (const char32_t* p = begin; p != end; ++p) append_utf8(out, *p);
    return out;
}

namespace {

// The code point starting at byte i and its length (U+FFFD over an invalid subpart).
char32_t code_point_at(std::string_view s, size_t i, size_t& len) {
    size_t bad = 0;
    char32_t cp = 0;
    size_t n = valid_sequence(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, bad, cp);
    len = n == 0 ? bad : n;
    return n == 0 ? 0xFFFD : cp;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
    size_t lo = 0;
    while (lo < s.size()) {
        size_t len = 1;
        if (!is_unicode_space(code_point_at(s, lo, len))) break;
        lo += len;
    }
    size_t hi = s.size();
    while (hi > lo) {
        size_t start = hi - 1;
        while (start > lo && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && hi - start < 4) --start;
        size_t len = 1;
        char32_t cp = code_point_at(s, start, len);
        if (start + len != hi || !is_unicode_space(cp)) break;
        hi = start;
    }
    return s.substr(lo, hi - lo);
}

std::string utf8_lossy(std::string_view bytes) {
    auto cps = decode_utf8(bytes);
    return encode_utf8(cps.data(), cps.data() + cps.size());
}

}  // namespace vuv::engine
