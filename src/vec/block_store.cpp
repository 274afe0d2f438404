#include "vec/block_store.hpp"

#include <sys/mman.h>

#include <cstring>
#include <limits>

namespace vuv::vec {

namespace {
constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t HUGE_MIN_BYTES = size_t{8} << 20;
constexpr size_t ALIGN = 64;  // one vector register, and one dimension row of a block
}  // namespace

bool BlockStore::reserve(uint64_t slots) {
    if (slots <= cap_) return true;
    if (slots > std::numeric_limits<uint64_t>::max() - BLOCK_SLOTS) return false;
    const uint64_t want = (slots + BLOCK_SLOTS - 1) / BLOCK_SLOTS * BLOCK_SLOTS;
    if (dim_ == 0) {
        cap_ = want;
        return true;
    }
    uint64_t floats;
    if (__builtin_mul_overflow(want, static_cast<uint64_t>(dim_), &floats) ||
        floats > std::numeric_limits<size_t>::max() / sizeof(float) - HUGE_PAGE)
        return false;
    // Fresh memory, then a copy of the blocks in use only: realloc would also copy (or
    // remap) the reserved tail, and failure must leave the old block in place.
    size_t bytes = static_cast<size_t>(floats) * sizeof(float);
    float* raw = nullptr;
    if (bytes >= HUGE_MIN_BYTES) {
        // A scan streams through every block: on 2 MiB pages it walks far fewer page
        // tables (measured a fifth faster on 150 MB), and filling the slots takes 512
        // times fewer faults. Only a hint: the kernel may still back the block with small
        // pages. On a virtual machine whose host reclaims free guest memory, the very
        // first touch of fresh huge pages can cost more than small pages would; the
        // scans that follow are worth it.
        bytes = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        raw = static_cast<float*>(std::aligned_alloc(HUGE_PAGE, bytes));
#ifdef MADV_HUGEPAGE
        if (raw != nullptr) (void)::madvise(raw, bytes, MADV_HUGEPAGE);
#endif
    } else {
        bytes = (bytes + ALIGN - 1) / ALIGN * ALIGN;
        raw = static_cast<float*>(std::aligned_alloc(ALIGN, bytes));
    }
    if (raw == nullptr) return false;
    const uint64_t used_blocks = (size_ + BLOCK_SLOTS - 1) / BLOCK_SLOTS;
    if (used_blocks != 0) std::memcpy(raw, data_.get(), used_blocks * block_floats() * sizeof(float));
    data_.reset(raw);
    cap_ = want;
    return true;
}

void BlockStore::write_row(uint64_t slot, const float* row) {
    float* p = block(slot / BLOCK_SLOTS) + slot % BLOCK_SLOTS;
    for (size_t j = 0; j < dim_; ++j) p[j * BLOCK_SLOTS] = row[j];
}

void BlockStore::read_row(uint64_t slot, float* row) const {
    const float* p = block(slot / BLOCK_SLOTS) + slot % BLOCK_SLOTS;
    for (size_t j = 0; j < dim_; ++j) row[j] = p[j * BLOCK_SLOTS];
}

}  // namespace vuv::vec
