// Decimal text of unsigned 128-bit values, which std::to_string has no overload for. Sizes
// computed in 128 bits (a count times a width, before it is checked against a file's
// length) are reported with it, so an error message shows the true product, not a
// wrapped one.
#pragma once

#include <algorithm>
#include <string>

namespace vuv {

inline std::string u128_to_string(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string digits;
    while (v != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace vuv
