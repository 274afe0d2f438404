// OrderedBuckets: an ordered index's buckets (order key -> ascending row keys).
//
// Numbers, the values an ordered index nearly always holds, are 16-byte slots (the value's
// exact bits, the row key) sorted by (order key, row key) and cut into chunks of at most
// MAX_CHUNK slots. Every slot of a chunk has the chunk's kind (Integer, Real or NaN), so a
// column of one kind costs 16 bytes a row; a column mixing Integers and Reals gets a chunk
// boundary wherever the kind changes in the order. A bucket is a run of records with equal
// order keys, so a column of distinct values costs one slot per row rather than a tree
// node and a list each. Chunks are shared by copies and copied only when one of them is
// written (the first write to a copy copies the chunks it touches, not the index). Null,
// Text and Blob keys, rare in an ordered column, keep a bucket each in a map.
//
// The slots keep a value's exact bits although 0.0 and -0.0 (and every NaN) share a
// bucket: equal_rows answers equality by type and bits from the same records, so a column
// index can file its numbers here and hand them to the ordered index of that column.
//
// Order: rank first (Null, numbers, Text, Blob); among numbers NaN (every NaN one bucket)
// below every other number, then exact numeric order, an Integer before a Real of the same
// value (two buckets); 0.0 and -0.0 are one bucket. This is OrderKeyLess.
//
// Invariants: chunks are non-empty and sorted, and so is their concatenation; no (key,
// row) pair appears twice. A chunk held by more than this object is never written in
// place. Not thread-safe: the owning index serialises every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/index/scratch_vector.hpp"
#include "engine/types/sort_key.hpp"

namespace vuv::engine {

// Strict weak order over order keys: rank first, then the sort key. NaN has to sit
// somewhere definite for the order to stay well-formed (the plain comparison calls it
// equal to every number); it orders below every other number here. An Int and a Float of
// the same value are different keys (Int first), so they keep separate buckets.
struct OrderKeyLess {
    bool operator()(const RankedKey& a, const RankedKey& b) const;
};

class OrderedBuckets {
public:
    using RowKey = std::int64_t;
    using Others = std::map<RankedKey, std::vector<RowKey>, OrderKeyLess>;
    // fn(key, row keys ascending) -> whether to go on.
    using BucketFn = std::function<bool(const RankedKey&, std::span<const RowKey>)>;

    enum class NumKind : std::uint8_t { NaN, Int, Float };
    struct Rec {
        std::uint64_t bits = 0;  // the Integer, or the Real's bit pattern
        RowKey row = 0;
        NumKind kind = NumKind::Int;
    };
    static constexpr size_t MAX_CHUNK = 512;
    // Records as a build gathers them.
    using Recs = ScratchVector<Rec>;

    // The record of a numeric order key (rank 1) and a row.
    static Rec rec_of(const RankedKey& key, RowKey row);
    // The order key of a record.
    static RankedKey key_of(const Rec& r);
    // Order of the records' keys alone: -1, 0 or 1.
    static int compare_keys(const Rec& a, const Rec& b);
    static bool rec_less(const Rec& a, const Rec& b) {
        const int c = compare_keys(a, b);
        return c != 0 ? c < 0 : a.row < b.row;
    }

    // Sorts numeric records by key alone, keeping the order of equal keys (so records collected
    // in ascending row-key order stay ascending within a key), when every record is of one
    // kind: least significant byte first, over only the bytes in which the keys differ, so a
    // column of small numbers takes two counting passes instead of a comparison sort. Mixed
    // Integers and Reals take the comparison sort. NaN keys come first; 0.0 and -0.0 are one
    // key.
    static void sort_records(Recs& recs);
    // From records sorted by rec_less without repeats, and the other buckets.
    static OrderedBuckets from_sorted(std::span<const Rec> nums, Others others);

    bool empty() const { return chunks_.empty() && others_.empty(); }
    // Buckets.
    size_t size() const;
    // Rows, over every bucket.
    size_t row_count() const;

    bool contains(const RankedKey& key, RowKey row) const;
    // Adds the row to the key's bucket; false when it was there.
    bool insert(const RankedKey& key, RowKey row);
    // Files many number records at once (any order; a (key, row) pair already held is
    // skipped): sorted once and merged with the held records in one pass, rather than one
    // sorted insert each. A handful into a large index go in one by one, which is cheaper
    // than rewriting every chunk. How many were added.
    size_t insert_many(Recs recs);
    // Removes the row from the key's bucket (an emptied bucket goes); false when absent.
    bool erase(const RankedKey& key, RowKey row);
    // Record-level forms of the three, for a number (rank 1) whose exact bits matter.
    bool contains(const Rec& r) const;
    bool insert(const Rec& r);
    bool erase(const Rec& r);
    // Rows whose number has exactly r's kind and bits (r.row ignored), ascending.
    std::vector<RowKey> equal_rows(const Rec& r) const;
    // fn(rec) for every number, in order.
    template <class Fn>
    void for_each_number(Fn&& fn) const {
        for (const auto& c : chunks_) {
            for (const Slot& s : c->slots) fn(Rec{s.bits, s.row, c->kind});
        }
    }
    const Others& others() const { return others_; }
    Others& others_mut() { return others_; }
    // Slots held, over every chunk (for sizing).
    size_t number_count() const;

    // Buckets in ascending key order from the bound (inclusive), reversed when descending,
    // until fn returns false. A numeric bound also reaches the Integer bucket equal to an
    // integral Real bound, and keeps the NaN bucket (first when ascending, last when
    // descending), for which "column >= bound" holds whatever the bound.
    void visit(bool descending, const std::optional<RankedKey>& bound, const BucketFn& fn) const;

    bool operator==(const OrderedBuckets& other) const;

private:
    struct Slot {
        std::uint64_t bits = 0;
        RowKey row = 0;
    };
    struct Chunk {
        NumKind kind = NumKind::Int;
        std::vector<Slot> slots;
    };
    struct Pos {
        size_t chunk = 0;
        size_t at = 0;
    };

    Rec rec(Pos p) const {
        const Chunk& c = *chunks_[p.chunk];
        return Rec{c.slots[p.at].bits, c.slots[p.at].row, c.kind};
    }
    static std::shared_ptr<Chunk> make_chunk(NumKind kind, std::vector<Slot> slots) {
        return std::make_shared<Chunk>(Chunk{kind, std::move(slots)});
    }
    Pos end_pos() const { return Pos{chunks_.size(), 0}; }
    bool at_end(Pos p) const { return p.chunk == chunks_.size(); }
    void step(Pos& p) const;
    void step_back(Pos& p) const;  // p must not be the first record
    // The first record not below r (by rec_less), or the end.
    Pos lower_bound(const Rec& r) const;
    // The chunk for writing, copied first when another holder shares it.
    Chunk& chunk_mut(size_t i);
    // Splits chunk i so that a new chunk starts at its slot at; at > 0 and < its size.
    void split_chunk(size_t i, size_t at);

    std::vector<std::shared_ptr<Chunk>> chunks_;
    Others others_;
};

}  // namespace vuv::engine
