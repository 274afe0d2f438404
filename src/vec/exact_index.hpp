// The state of one exact cosine index: vectors, labels, deleted flags and the label map.
//
// Invariants: labels_ and deleted_ have count() entries and store_ holds count() slots;
// slots are only appended, never removed or reordered, so a slot number is stable for the
// life of the index; deleting only sets a flag; every label in map_ points at its slot.
// Every stored vector is L2-normalised already (or all zeros). The vectors live in blocks
// of BLOCK_SLOTS slots (see block_store.hpp); the file keeps them row-major.
//
// Inner is not thread-safe: its owner (the Python object) serialises calls with a mutex.
// Queries over 32768 slots or more and large batches of additions fan out over the
// process-wide worker pool and wait for it, so the workers touch the index while the
// caller still holds that mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "vec/error.hpp"
#include "vec/label_map.hpp"
#include "vec/block_store.hpp"

namespace vuv::vec {

struct Neighbours {
    std::vector<int64_t> labels;
    std::vector<float> distances;
};

class Inner {
public:
    // Queries over this many slots or more are split into ranges scored in parallel. Each
    // range keeps its own k best and the merge keeps the k best of those, so the answer
    // is the single-threaded one whatever the range size; small ranges keep both threads
    // busy to the end even when one of them is held up. A multiple of BLOCK_SLOTS.
    static constexpr size_t PARALLEL_MIN_SLOTS = 32768;
    static constexpr size_t RANGE_SLOTS = 4096;

    // An empty index with room reserved for max_elements vectors.
    static Result<Inner, VecError> create(uint64_t dim, uint64_t max_elements);

    // Adds (or, for a label already present, replaces in place and undeletes) n vectors
    // given row-major in vecs (n * dim floats, not yet normalised), in order.
    Result<void, VecError> add(const float* vecs, size_t n, const int64_t* labels);

    // add() in two steps, so a caller can copy the raw vectors straight into the index
    // (no staging copy of the batch) and normalise them later without holding its own
    // locks. add_raw resolves the slot of each label in order (appending new ones,
    // undeleting existing ones), then calls fill(i, row) to write pair i's raw vector
    // (dim floats) into `row`, which it then stores in the pair's slot. Only the last pair
    // of each label is filled (an earlier one would be overwritten anyway). fill may run
    // on worker threads, concurrently for different i, so it must only copy. Until
    // normalize_pending runs, those slots are not normalised: the caller must keep the
    // index to itself.
    struct PendingRows {
        uint64_t fresh_begin = 0, fresh_end = 0;  // appended slots
        std::vector<uint64_t> rewritten;          // older slots written again, sorted, unique
    };
    Result<PendingRows, VecError> add_raw(const int64_t* labels, size_t n,
                                          const std::function<void(size_t, float*)>& fill);
    void normalize_pending(const PendingRows& pending);

    // The k nearest live vectors to q (dim floats, not yet normalised).
    Neighbours query(const float* q, uint64_t k) const;
    // The same scan run in the calling thread only, whatever the size (for tests).
    Neighbours query_single_threaded(const float* q, uint64_t k) const;

    Result<void, VecError> mark_deleted(int64_t label);
    Result<void, VecError> unmark_deleted(int64_t label);
    // Stored rows of the given labels, concatenated (labels.size() * dim floats).
    Result<std::vector<float>, VecError> get_items(std::span<const int64_t> labels) const;
    Result<void, VecError> resize(uint64_t new_size);

    Result<void, VecError> save(const std::string& path) const;
    static Result<Inner, VecError> load(const std::string& path, uint64_t max_elements);

    uint64_t dim() const { return dim_; }
    uint64_t count() const { return labels_.size(); }
    uint64_t max_elements() const { return max_elements_; }
    const std::vector<int64_t>& labels() const { return labels_; }

private:
    Inner() = default;
    // Room for `rows` vectors in every array. False on allocation failure (unchanged).
    [[nodiscard]] bool reserve_rows(uint64_t rows);
    Neighbours scan(const float* q, uint64_t k, bool allow_parallel) const;
    void normalize_slot(uint64_t slot);

    BlockStore store_;
    std::vector<int64_t> labels_;
    std::vector<uint8_t> deleted_;
    LabelMap map_;
    uint64_t dim_ = 0;
    uint64_t max_elements_ = 0;
};

}  // namespace vuv::vec
