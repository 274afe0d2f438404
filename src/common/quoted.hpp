// The quoted form of a user text inside a message: the text between double quotes with
// \\ \" \t \r \n \0 escaped, and characters that are not printable (controls, format,
// unassigned, private-use, separators other than the space) or that extend a grapheme
// (combining marks) written as \u{h} with lower-case hex digits.
#pragma once

#include <string>
#include <string_view>

namespace vuv {

// Bytes that are not valid UTF-8 are shown as \u{fffd}, one per bad byte.
std::string quoted(std::string_view utf8_text);

}  // namespace vuv
