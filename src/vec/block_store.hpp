// The float32 block that holds the index's vectors, in blocks of BLOCK_SLOTS slots stored
// dimension-major (element j of slot s at block s / BLOCK_SLOTS, offset j * BLOCK_SLOTS +
// s % BLOCK_SLOTS), so that a scan reads memory strictly in order and each vector load
// feeds one lane per slot. The lanes of the last block past the slot count hold garbage
// that nobody reads as a result.
//
// It grows without zero-filling (every new slot is written by the caller right away), and
// a reservation only takes address space: pages are touched when slots are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "vec/kernels.hpp"

namespace vuv::vec {

class BlockStore {
public:
    BlockStore() = default;
    explicit BlockStore(size_t dim) : dim_(dim) {}

    // Ensures capacity for `slots` slots. False when the memory cannot be had (unchanged).
    [[nodiscard]] bool reserve(uint64_t slots);
    // Sets the number of slots in use (<= capacity); new slots are uninitialised.
    void set_size(uint64_t slots) { size_ = slots; }

    uint64_t size() const { return size_; }
    uint64_t capacity() const { return cap_; }
    size_t dim() const { return dim_; }
    // Floats per block.
    size_t block_floats() const { return BLOCK_SLOTS * dim_; }

    float* block(uint64_t b) { return data_.get() + b * block_floats(); }
    const float* block(uint64_t b) const { return data_.get() + b * block_floats(); }

    // Copies a row-major vector of dim floats into slot `slot` (< capacity), or out of it.
    void write_row(uint64_t slot, const float* row);
    void read_row(uint64_t slot, float* row) const;

private:
    struct FreeDeleter {
        void operator()(float* p) const { std::free(p); }
    };
    std::unique_ptr<float[], FreeDeleter> data_;
    size_t dim_ = 0;
    uint64_t size_ = 0;
    uint64_t cap_ = 0;  // a multiple of BLOCK_SLOTS
};

}  // namespace vuv::vec
