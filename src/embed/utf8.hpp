// UTF-8 and White_Space for the embedder, in one place: the tokenizer decodes texts
// through it and the model resolution checks and trims environment values with it.
#pragma once

#include <string>
#include <string_view>

namespace vuv::embed {

// The Unicode White_Space property (what the reference tokenizer splits on).
bool is_white_space(char32_t c);

bool valid_utf8(std::string_view s);

// Code points of s; each byte that does not start a valid sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view s);

void append_utf8(std::string& out, char32_t c);

// s without White_Space characters at either end (s must be valid UTF-8).
std::string_view trim_white_space(std::string_view s);

}  // namespace vuv::embed
