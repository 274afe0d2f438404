#include "vec/row_store.hpp"

#include <sys/mman.h>

#include <cstring>
#include <limits>

namespace vuv::vec {

namespace {
constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t HUGE_MIN_BYTES = size_t{8} << 20;
}  // namespace

bool RowStore::reserve(size_t n) {
    if (n <= cap_) return true;
    if (n > std::numeric_limits<size_t>::max() / sizeof(float)) return false;
    // Fresh memory, then a copy of the live part only: realloc would also copy (or remap)
    // the reserved tail, and failure must leave the old block in place.
    float* raw = nullptr;
    size_t bytes = n * sizeof(float);
    if (bytes >= HUGE_MIN_BYTES && bytes <= std::numeric_limits<size_t>::max() - HUGE_PAGE) {
        // A scan streams through every row: on 2 MiB pages it walks far fewer page tables
        // (measured about a third faster on 150 MB), and filling the rows takes fewer
        // faults. Only a hint: the kernel may still back the block with small pages.
        bytes = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        raw = static_cast<float*>(std::aligned_alloc(HUGE_PAGE, bytes));
#ifdef MADV_HUGEPAGE
        if (raw != nullptr) (void)::madvise(raw, bytes, MADV_HUGEPAGE);
#endif
    } else {
        raw = static_cast<float*>(std::malloc(bytes));
    }
    if (raw == nullptr) return false;
    if (size_ != 0) std::memcpy(raw, data_.get(), size_ * sizeof(float));
    data_.reset(raw);
    cap_ = n;
    return true;
}

}  // namespace vuv::vec
