/*
 * Converts between UTF-8 text and code point arrays through the shared per-character decoder and
 * append_utf8. Lossy text is copied straight through when it validates, and is otherwise decoded
 * and re-encoded.
 */
#include "engine/utf8.hpp"

namespace vuv::engine {

std::vector<char32_t> decode_utf8(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const Utf8Char c = decode_utf8_char(text, pos);
        out.push_back(c.code_point);
        pos += c.length;
    }
    return out;
}

std::string encode_utf8(const char32_t* begin, const char32_t* end) {
    std::string out;
    out.reserve(static_cast<size_t>(end - begin));
    for (const char32_t* p = begin; p != end; ++p) append_utf8(out, *p);
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    // Valid input skips the decode and re-encode round trip, so its bytes come back unchanged.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    auto cps = decode_utf8(bytes);
    return encode_utf8(cps.data(), cps.data() + cps.size());
}

}  // namespace vuv::engine
