// Byte-wise three-way comparison of texts and blobs, shared by the evaluator and ORDER BY
// keys so both order them the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vuv::engine {

// -1, 0 or 1 as memcmp orders the common prefix; a proper prefix sorts first. Seq is any
// contiguous sequence of bytes (std::string, std::vector<uint8_t>, a span).
template <class Seq>
int compare_bytes(const Seq& a, const Seq& b) {
    size_t n = std::min(a.size(), b.size());
    int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace vuv::engine
