/*
 * Encodes code point ranges as UTF-8 and turns arbitrary bytes into valid UTF-8 text.
 */
#include "engine/types/utf8.hpp"

namespace vuv::engine {

std::string encode_utf8(const char32_t* begin, const char32_t* end) {
    std::string out;
    // One byte per code point is the smallest possible size.
    out.reserve(static_cast<size_t>(end - begin));
    for (const char32_t* p = begin; p != end; ++p) append_utf8(out, *p);
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    auto cps = decode_utf8(bytes);
    return encode_utf8(cps.data(), cps.data() + cps.size());
}

}  // namespace vuv::engine
