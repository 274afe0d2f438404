/*
 * Formats GraphError messages by kind and supplies the memory ceiling and the overflow-proof n + 1
 * text used by size and length errors.
 */
#include "graph/error.hpp"

#include <unistd.h>

namespace vuv::graph {

std::string GraphError::message() const {
    switch (kind) {
        case Kind::EmptyGraph: return "graph is empty";
        case Kind::Disconnected: return "graph has " + std::to_string(count) + " disconnected components; expected 1";
        case Kind::InvalidNodeId: return "invalid node id: " + detail;
        case Kind::InvalidArgument:
        case Kind::TooLarge: return detail;
        case Kind::Cancelled: return "cancelled";
    }
    // Reached only for a kind value outside the enumerators.
    return detail;
}

uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    // A failed or non-positive sysconf answer yields UINT64_MAX, making memory ceilings as large
    // as possible.
    if (pages <= 0 || page_size <= 0) return UINT64_MAX;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

std::string plus_one_text(uint64_t n) {
    // For UINT64_MAX, n + 1 would wrap to 0, so 2^64 is written out.
    if (n == UINT64_MAX) return "18446744073709551616";
    return std::to_string(n + 1);
}

}  // namespace vuv::graph
