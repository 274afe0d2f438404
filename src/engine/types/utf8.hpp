// The engine's UTF-8 needs on top of the shared decoder (common/utf8.hpp, which also
// gives decode_utf8, append_utf8 and trim_unicode_space): text from a slice of code
// points and the lossy text of a BLOB cast to TEXT.
#pragma once

#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace vuv::engine {

std::string encode_utf8(const char32_t* begin, const char32_t* end);
// Replaces invalid sequences by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace vuv::engine
