// The parameter lists of one executemany, packed. A list of Values costs a vector, 40 bytes
// a value and an allocation for every longer text, so 50,000 lists of four values took
// about 12 MiB before the first row was written; packed they take the bytes of their
// values plus a tag and a length each, in blocks of at least BLOCK_BYTES.
//
// Lists are read back one at a time, in the order they were added, as each is bound.
// Packing keeps every value exactly: kind, integer, the bits of a float, the bytes of a
// text or blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "engine/types/value.hpp"

namespace vuv::engine {

class ParamBatch {
public:
    static constexpr size_t BLOCK_BYTES = 64 * 1024;

    ParamBatch() = default;
    // For callers that hold the lists already.
    ParamBatch(std::vector<std::vector<Value>> lists);  // NOLINT: implicit by design
    ParamBatch(std::initializer_list<std::vector<Value>> lists);

    void add(std::span<const Value> values);
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // Walks the lists in order; next() may be called size() times.
    class Reader {
    public:
        explicit Reader(const ParamBatch& batch) : batch_(batch) {}
        std::vector<Value> next();

    private:
        const ParamBatch& batch_;
        size_t block_ = 0;
        size_t pos_ = 0;
    };
    Reader reader() const { return Reader(*this); }

private:
    // Blocks are never reallocated once started, so a growing batch never holds two
    // copies of itself; a list never spans two blocks.
    std::vector<std::string> blocks_;
    size_t count_ = 0;
};

}  // namespace vuv::engine
