// A Cursor is made for one operation on one tree: it reads through the pager, starts at
// the tree's root page (which never moves) and remembers the interior pages it passed on
// the way down, so that insert and delete can reach the parents of the leaf they change.
//
// Key ranges of an interior node with keys k0 < ... < k(n-1): child 0 holds keys below
// k0, child i keys in [k(i-1), k(i)), child n keys from k(n-1) on. Descent takes the
// child whose index is the number of keys <= the search key.
//
// A damaged file must never hang a walk: descents stop at MAX_TREE_DEPTH levels and leaf
// chains at db_size leaves, each with an Integrity error.
#pragma once

#include "common/result.hpp"
#include "store/btree/page.hpp"
#include "store/store_error.hpp"
#include "store/value.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vuv::store {
class Pager;
}

namespace vuv::store::btree {

inline constexpr size_t MAX_TREE_DEPTH = 64;

struct PathEntry {
    uint32_t page;
    size_t child_index;
};
using Path = std::vector<PathEntry>;

using KeyValue = std::pair<int64_t, Bytes>;

// What a visitor tells the scan: go on, or stop here.
enum class Visit { Continue, Stop };
// The visitor receives each pair (the value span is valid only during the call); a
// StoreError it returns ends the scan and comes back unchanged. A caller with its own
// error type keeps that error in the closure and returns Visit::Stop.
using CellVisitor = std::function<Result<Visit, StoreError>(int64_t key, std::span<const uint8_t> value)>;
// A visitor's optional companion: storage for a long value (len bytes, at most
// OVERFLOW_DIRECT_MAX) that the scan reads the overflow chain straight into, so that a
// visitor keeping the value (a Python bytes object) needs no second copy. The value span
// the visitor then receives lies in that storage.
using ValuePlacer = std::function<Result<uint8_t*, StoreError>(uint64_t len)>;

struct LeafPosition {
    uint32_t page;
    size_t pos;       // number of keys strictly below the search key
    PageImage image;  // the leaf as read
    bool found;       // the key at pos equals the search key
};

// Where a key belongs in its leaf, found without copying any page (Cursor::probe).
struct LeafProbe {
    uint32_t page;
    size_t pos;             // number of keys strictly below the search key
    bool found;             // the key at pos equals the search key
    size_t count;           // cells in the leaf
    size_t free;            // bytes between the pointer array and the content (by the header)
    LeafCell cell;          // the cell at pos, when found
    uint32_t overflow = 0;  // its first overflow page, when found and spilled
};

class Cursor {
public:
    Cursor(Pager& pager, uint32_t root) : pager_(pager), root_(root) {}

    Pager& pager() { return pager_; }
    uint32_t root() const { return root_; }
    Path& path() { return path_; }

    // ---- reads (cursor.cpp) ----
    Result<LeafPosition, StoreError> move_to(int64_t key);
    // move_to without copying the pages it passes (the path is recorded the same way).
    // With value given, a found inline value is copied there from the leaf.
    Result<LeafProbe, StoreError> probe(int64_t key, Bytes* value = nullptr);
    Result<uint32_t, StoreError> leftmost_leaf();
    Result<std::optional<Bytes>, StoreError> get(int64_t key);
    Result<std::vector<KeyValue>, StoreError> get_many(std::span<const int64_t> ascending_keys);
    // The same pairs with one descent per leaf that holds any of the keys (each key found
    // by binary search in it), so leaves between far-apart keys are never read, and no page
    // is copied: what a few rows spread over a large table cost.
    Result<std::vector<KeyValue>, StoreError> get_each(std::span<const int64_t> ascending_keys);
    Result<std::optional<int64_t>, StoreError> max_key();
    Result<std::vector<KeyValue>, StoreError> full_scan();
    Result<std::vector<KeyValue>, StoreError> range_scan(int64_t lo, int64_t hi);
    Result<void, StoreError> scan_cells_with(const CellVisitor& visit, const ValuePlacer& place = {});
    // Visits the pairs with lo <= key <= hi in ascending order.
    Result<void, StoreError> range_scan_with(int64_t lo, int64_t hi, const CellVisitor& visit,
                                             const ValuePlacer& place = {});

    // ---- insert (split.cpp) ----
    // true when the key was new, false when its value was replaced.
    Result<bool, StoreError> insert(int64_t key, std::span<const uint8_t> value);

    // ---- delete (delete.cpp) ----
    // true when a cell was removed.
    Result<bool, StoreError> remove(int64_t key);

private:
    // probe, recording the path of interior pages in path when it is given.
    Result<LeafProbe, StoreError> probe_leaf(int64_t key, Bytes* value, Path* path);

    Pager& pager_;
    uint32_t root_;
    Path path_;
};

// ---- helpers shared by the cursor, split, delete and the integrity check ----

// The value of a decoded cell: inline bytes, or the overflow chain read in full.
Result<Bytes, StoreError> payload_of(Pager& pager, PageView page, const LeafCell& cell, bool scan = false);

// A leaf cell moved between pages as it is: a spilled cell keeps pointing at its
// overflow chain, so splits, borrows and merges never copy long values.
struct RawCell {
    int64_t key;
    Bytes bytes;
};
Result<std::vector<RawCell>, StoreError> read_raw_cells(PageView leaf);
// Writes cells as a leaf with the given right sibling.
Result<void, StoreError> write_raw_leaf(Pager& pager, uint32_t page, std::span<const RawCell> cells,
                                        uint32_t right_sibling);
// Leaf space in use of a list of cells.
size_t raw_used(std::span<const RawCell> cells);
// A new cell for (key, value): inline, or spilled after writing the value's chain.
Result<Bytes, StoreError> encode_new_cell(Pager& pager, int64_t key, std::span<const uint8_t> value);
// Sum of the cell counts along the chain of leaves that starts at first_leaf (read
// without filling the cache, not counted as reads).
Result<uint64_t, StoreError> count_leaf_cells(Pager& pager, uint32_t first_leaf);
// Writes an empty leaf to page.
Result<void, StoreError> init_root_leaf(Pager& pager, uint32_t page);
// Key at index of a leaf / interior page, bounds-checked. Inline: the binary searches of
// every descent call them at each step.
inline Result<int64_t, StoreError> leaf_key_at(PageView page, size_t index) {
    const size_t ptr = VUV_TRY(leaf_cell_ptr(page, index));
    const VarintRead r = VUV_TRY(page_varint(page, ptr));
    return static_cast<int64_t>(r.value);
}
// The offset of interior cell index (its 4-byte child, then its key).
inline Result<uint16_t, StoreError> interior_cell_ptr(PageView page, size_t index) {
    const uint16_t ptr = VUV_TRY(checked_u16(page, HEADER_SIZE + 2 * index));
    if (ptr < HEADER_SIZE || ptr > USABLE_END - 4) return fail(interior_pointer_out_of_area(index, ptr));
    return ptr;
}
inline Result<int64_t, StoreError> interior_key_at(PageView page, size_t index) {
    const uint16_t ptr = VUV_TRY(interior_cell_ptr(page, index));
    const VarintRead r = VUV_TRY(page_varint(page, size_t{ptr} + 4));
    return static_cast<int64_t>(r.value);
}
// Position of the first cell whose key is >= key, and whether it equals key.
Result<std::pair<size_t, bool>, StoreError> leaf_lower_bound(PageView page, size_t count, int64_t key);

}  // namespace vuv::store::btree
