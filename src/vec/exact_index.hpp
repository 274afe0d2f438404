// The state of one exact cosine index: vectors, labels, deleted flags and the label map.
//
// Invariants: labels_ and deleted_ have count() entries and store_ holds count() slots;
// live_ counts the zero flags. Slots are only appended, never reordered, so a slot number
// is stable for the life of the index; the only removal is undo_add taking back the
// slots its own batch appended. Deleting only sets a flag; every label in map_ points at
// its slot.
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
#include <optional>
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
    // A batch of queries over fewer ranges than this is also cut into groups of queries.
    static constexpr size_t MIN_TASKS = 8;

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
    //
    // A large batch may be added as several add_raw + normalize_pending rounds; given an
    // AddUndo from begin_add, each round records what it overwrites, and undo_add then
    // takes the whole batch back (an interrupted call leaves the index as it was).
    struct PendingRows {
        uint64_t fresh_begin = 0, fresh_end = 0;  // appended slots
        std::vector<uint64_t> rewritten;          // older slots written again, sorted, unique
    };
    class AddUndo {
        friend class Inner;
        uint64_t count_ = 0, max_elements_ = 0, live_ = 0;
        // Slots that were there before the batch, with their flag and row as they were
        // before a round changed them; restored last to first, so the oldest copy wins.
        std::vector<std::pair<uint64_t, uint8_t>> flags_;
        std::vector<uint64_t> row_slots_;
        std::vector<float> rows_;
    };
    AddUndo begin_add() const;
    // Room for n more vectors (all of them new) before a batch is added in rounds, so the
    // rounds need not grow the storage piece by piece.
    Result<void, VecError> reserve_for_add(size_t n);
    Result<PendingRows, VecError> add_raw(const int64_t* labels, size_t n,
                                          const std::function<void(size_t, float*)>& fill, AddUndo* undo = nullptr);
    void normalize_pending(const PendingRows& pending);
    void undo_add(const AddUndo& undo);

    // The k nearest live vectors to q (dim floats, not yet normalised).
    Neighbours query(const float* q, uint64_t k) const;
    // The same scan run in the calling thread only, whatever the size (for tests).
    Neighbours query_single_threaded(const float* q, uint64_t k) const;
    // The k nearest live vectors to each of the m queries at qs (row-major, not yet
    // normalised), from one pass over the stored vectors. With `allowed`, only slots whose
    // label is in it take part (labels the index lacks are ignored). Each answer is the
    // one query() gives for that row alone, bit for bit; all of them have the same length,
    // min(k, slots taking part).
    std::vector<Neighbours> query_batch(const float* qs, size_t m, uint64_t k,
                                        std::optional<std::span<const int64_t>> allowed = std::nullopt,
                                        bool allow_parallel = true) const;

    Result<void, VecError> mark_deleted(int64_t label);
    Result<void, VecError> unmark_deleted(int64_t label);
    // Stored rows of the given labels, concatenated (labels.size() * dim floats).
    Result<std::vector<float>, VecError> get_items(std::span<const int64_t> labels) const;
    Result<void, VecError> resize(uint64_t new_size);

    Result<void, VecError> save(const std::string& path) const;
    static Result<Inner, VecError> load(const std::string& path, uint64_t max_elements);

    uint64_t dim() const { return dim_; }
    uint64_t count() const { return labels_.size(); }
    // Slots that are not deleted.
    uint64_t live_count() const { return live_; }
    // True when label is in the index and not deleted.
    bool contains_live(int64_t label) const;
    uint64_t max_elements() const { return max_elements_; }
    const std::vector<int64_t>& labels() const { return labels_; }

private:
    Inner() = default;
    // Room for `rows` vectors in every array. False on allocation failure (unchanged).
    [[nodiscard]] bool reserve_rows(uint64_t rows);
    void normalize_slot(uint64_t slot);

    BlockStore store_;
    std::vector<int64_t> labels_;
    std::vector<uint8_t> deleted_;
    LabelMap map_;
    uint64_t dim_ = 0;
    uint64_t max_elements_ = 0;
    uint64_t live_ = 0;  // slots whose deleted flag is 0
};

}  // namespace vuv::vec
