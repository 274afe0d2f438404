#include "vec/row_store.hpp"

#include <cstring>
#include <limits>

namespace vuv::vec {

bool RowStore::reserve(size_t n) {
    if (n <= cap_) return true;
    if (n > std::numeric_limits<size_t>::max() / sizeof(float)) return false;
    // Fresh memory, then a copy of the live part only: realloc would also copy (or remap)
    // the reserved tail, and failure must leave the old block in place.
    float* raw = static_cast<float*>(std::malloc(n * sizeof(float)));
    if (raw == nullptr) return false;
    if (size_ != 0) std::memcpy(raw, data_.get(), size_ * sizeof(float));
    data_.reset(raw);
    cap_ = n;
    return true;
}

}  // namespace vuv::vec
