// The engine's UTF-8 needs on top of the shared decoder (common/utf8.hpp, which also
// gives append_utf8 and trim_unicode_space): the lexer's code point array and the lossy
// text of a BLOB cast to TEXT.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace vuv::engine {

// Decodes to code points; each maximal invalid subpart becomes one U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);
std::string encode_utf8(const char32_t* begin, const char32_t* end);
// Replaces invalid sequences by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace vuv::engine
