// UTF-8 decoding and encoding for the lexer and for texts shown in messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vuv::engine {

// Decodes to code points; each maximal invalid subpart becomes one U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(const char32_t* begin, const char32_t* end);
// Replaces invalid sequences by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);
// Removes Unicode white space (the lexer's set) from both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vuv::engine
