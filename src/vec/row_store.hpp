// The contiguous float32 block that holds the index's rows. Unlike std::vector it grows
// without zero-filling (every new element is written by the caller right away), and a
// reservation only takes address space: pages are touched when rows are written.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace vuv::vec {

class RowStore {
public:
    RowStore() = default;

    // Ensures capacity for n floats. False when the memory cannot be had (unchanged).
    [[nodiscard]] bool reserve(size_t n);
    // Sets the size to n floats (n <= capacity); new elements are uninitialised.
    void set_size(size_t n) { size_ = n; }

    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return cap_; }

private:
    struct FreeDeleter {
        void operator()(float* p) const { std::free(p); }
    };
    std::unique_ptr<float[], FreeDeleter> data_;
    size_t size_ = 0;
    size_t cap_ = 0;
};

}  // namespace vuv::vec
