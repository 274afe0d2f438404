/*
 * Read paths of the B-tree over the page store: point and batched lookups, the maximum key, and
 * ordered scans of the tree under one root page. Every lookup goes through descend, which picks
 * interior children by binary search while the page is held under the cache lock, then lets a
 * callback read the leaf in place. Scans follow the leaves' right-sibling chain through
 * walk_leaves, and count_leaf_cells does the same. Both bound the walk by the number of pages, so
 * a sibling cycle ends in an integrity error. Spilled values are read from overflow chains only
 * after a descent has returned, and raw-cell helpers copy a leaf's cells as bytes and write them
 * back as a new leaf image.
 */
#include "store/btree/cursor.hpp"

#include "common/varint.hpp"
#include "store/overflow.hpp"
#include "store/page_run.hpp"
#include "store/pager.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>

namespace vuv::store::btree {

namespace {

// Error for a descent that passes MAX_TREE_DEPTH interior levels, which descend treats as a
// child-pointer cycle rather than looping on.
StoreError too_deep(uint32_t root) {
    return integrity("tree under root " + std::to_string(root) + " is deeper than " + std::to_string(MAX_TREE_DEPTH) +
                     " levels (child pointer cycle)");
}

// The message reports db_size even when the page extent was the smaller bound that stopped the
// walk.
StoreError chain_too_long(uint32_t db_size) {
    return integrity("leaf chain longer than db_size=" + std::to_string(db_size) + " (sibling cycle)");
}

// Cells 0..count-1 each begin with a child pointer; any index at or past count selects the
// right-most pointer kept in the page header.
Result<uint32_t, StoreError> interior_child_at(PageView page, size_t index, size_t count) {
    if (index >= count) return checked_u32(page, NODE_RIGHT_POINTER);
    const uint16_t ptr = VUV_TRY(interior_cell_ptr(page, index));
    return read_u32(page, ptr);
}

// The child an interior page routes key to: the number of its keys <= key.
Result<size_t, StoreError> interior_index_for(PageView img, size_t n, int64_t key) {
    // Upper-bound search: lo ends at the first key greater than key. Example: keys 10, 20, 30 with
    // key 20 give 2, key 5 gives 0, and key 35 gives 3, the right-most child.
    size_t lo = 0, hi = n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int64_t k = VUV_TRY(interior_key_at(img, mid));
        // With <=, a key equal to a separator is routed to the child after that separator.
        if (k <= key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The descent from root to a leaf, written once: at each interior page pick(img, n)
// gives the index of the child to follow (n is the key count; index n is the right-most
// child), and at the leaf at_leaf(page, img, n) gives the result. The path of interior
// pages and child indexes is recorded when path is given. Pages are read under the cache
// lock without a copy, so pick and at_leaf must not call the pager.
template <class Pick, class AtLeaf>
auto descend(Pager& pager, uint32_t root, Path* path, Pick&& pick, AtLeaf&& at_leaf)
    -> std::invoke_result_t<AtLeaf&, uint32_t, PageView, size_t> {
    using R = std::invoke_result_t<AtLeaf&, uint32_t, PageView, size_t>;
    // The path is rebuilt on each descent; after an error it holds only the interior pages passed
    // before the failure.
    if (path) path->clear();
    uint32_t page = root;
    for (size_t depth = 0;; ++depth) {
        // depth counts interior pages passed, so a child pointer leading back up the tree stops
        // with an integrity error instead of spinning.
        if (depth > MAX_TREE_DEPTH) return fail(too_deep(root));
        // The with_page callback can only return success or an error, so the leaf result and the
        // chosen child are carried out through these locals.
        std::optional<R> leaf;
        size_t index = 0;
        uint32_t child = 0;
        VUV_CHECK(pager.with_page(page, [&](PageView img) -> Result<void, StoreError> {
            const bool interior = VUV_TRY(page_kind(img));
            const size_t n = VUV_TRY(checked_u16(img, NODE_CELL_COUNT));
            if (!interior) {
                // A failure inside at_leaf stays wrapped in its result R rather than failing the
                // callback, and reaches the caller as descend's own value.
                leaf.emplace(at_leaf(page, img, n));
                return {};
            }
            // pick may return n to follow the right-most child, as max_key does.
            index = VUV_TRY(pick(img, n));
            child = VUV_TRY(interior_child_at(img, index, n));
            return {};
        }));
        if (leaf) return std::move(*leaf);
        // Only interior pages are recorded, as (page, child index) pairs from the root down; the
        // leaf itself is never pushed.
        if (path) path->push_back({page, index});
        page = child;
    }
}

// Walks the leaf chain starting at first (whose image may already be at hand), handing
// each leaf image to on_leaf until it returns false or the chain ends. Leaves after the
// first are read in runs (PageRunReader), without filling the cache.
template <class F>
Result<void, StoreError> walk_leaves(Pager& pager, uint32_t first, PageImage first_image, F&& on_leaf) {
    uint32_t db_size = VUV_TRY(pager.db_size());
    // A chain visits each leaf once, so it cannot be longer than the pages that exist; a
    // sibling cycle (with a header that may claim any db_size) ends there.
    const uint32_t longest = std::min(db_size, VUV_TRY(pager.page_extent()));
    // visited counts leaves read, the first included. With longest 5, reading a sixth leaf fails.
    uint64_t visited = 0;
    uint32_t leaf = first;
    PageRunReader reader(pager);
    while (leaf != 0) {
        if (++visited > longest) return fail(chain_too_long(db_size));
        PageView img(first_image);
        // The caller's image is reused for the first leaf, as range_scan_with passes the copy
        // move_to took. An empty image, as scan_cells_with passes, makes the first leaf go through
        // the run reader too.
        if (visited > 1 || first_image.empty()) img = VUV_TRY(reader.page(leaf));
        bool interior = VUV_TRY(page_kind(img));
        // A sibling link into an interior page ends the walk with an integrity error before its
        // cells are read as leaf cells.
        if (interior) return fail(integrity("leaf chain reaches interior page " + std::to_string(leaf)));
        bool go_on = VUV_TRY(on_leaf(leaf, img));
        if (!go_on) break;
        // A sibling of 0 ends the chain; a false from on_leaf has already ended it above.
        leaf = VUV_TRY(get_sibling(img));
    }
    return {};
}

// A cell's value during a scan: a view into the page when it is inline; when it spilled, a
// view into the placer's storage if there is one, else into chain (reused from cell to
// cell; the view lasts until the next call).
Result<std::span<const uint8_t>, StoreError> scan_value(Pager& pager, PageView img, const LeafCell& c, Bytes& chain,
                                                        const ValuePlacer& place) {
    // An inline value is a view into the leaf image and lasts only as long as that image.
    if (!c.spilled) return inline_payload(img, c);
    uint32_t head = VUV_TRY(read_spilled_pointer(img, c.payload_off));
    // The placer is used only for spilled values of 1 to OVERFLOW_DIRECT_MAX bytes; empty and
    // longer ones go through the shared chain buffer.
    if (place && c.value_len > 0 && c.value_len <= OVERFLOW_DIRECT_MAX) {
        uint8_t* dst = VUV_TRY(place(c.value_len));
        VUV_CHECK(read_overflow_chain_to(pager, head, c.value_len, dst, true));
        return std::span<const uint8_t>(dst, static_cast<size_t>(c.value_len));
    }
    // chain is overwritten by the next spilled value, so a visitor that keeps a value must copy it
    // first, as full_scan and range_scan do.
    VUV_CHECK(read_overflow_chain_into(pager, head, c.value_len, chain, true));
    return std::span<const uint8_t>(chain);
}

}  // namespace

// Lower-bound search: the first position whose key is >= key, and whether that key equals it.
// Example: keys 10, 20, 30 with key 20 give (1, true), key 25 gives (2, false), and key 40 gives
// (3, false), one past the end.
Result<std::pair<size_t, bool>, StoreError> leaf_lower_bound(PageView page, size_t count, int64_t key) {
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int64_t k = VUV_TRY(leaf_key_at(page, mid));
        if (k < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    bool found = false;
    // The equality is tested only when lo lies inside the page, so a position past the end reads
    // no cell.
    if (lo < count) found = VUV_TRY(leaf_key_at(page, lo)) == key;
    return std::pair{lo, found};
}

size_t raw_used(std::span<const RawCell> cells) {
    // Header, a 2-byte pointer per cell, then the cells' bytes. Example: three 20-byte cells use
    // HEADER_SIZE + 6 + 60.
    size_t total = HEADER_SIZE + 2 * cells.size();
    for (const RawCell& c : cells) total += c.bytes.size();
    return total;
}

// Each cell is copied as its key and its stored bytes from start to end, so the copies outlive the
// page image; a spilled cell's overflow chain is not read.
Result<std::vector<RawCell>, StoreError> read_raw_cells(PageView leaf) {
    LeafHeader h = VUV_TRY(read_leaf_header(leaf));
    std::vector<RawCell> out;
    out.reserve(h.cell_count);
    for (size_t i = 0; i < h.cell_count; ++i) {
        LeafCell c = VUV_TRY(read_leaf_cell_raw(leaf, i));
        out.push_back(RawCell{c.key, Bytes(leaf.begin() + c.start, leaf.begin() + c.end)});
    }
    return out;
}

// Builds a leaf image from the raw cells in the order given plus the right sibling pointer, and
// writes it over page.
Result<void, StoreError> write_raw_leaf(Pager& pager, uint32_t page, std::span<const RawCell> cells,
                                        uint32_t right_sibling) {
    std::vector<PageView> views;
    views.reserve(cells.size());
    for (const RawCell& c : cells) views.emplace_back(c.bytes);
    Bytes img = VUV_TRY(write_leaf_from_raw(views, right_sibling));
    return pager.write_page(page, img);
}

// Values up to INLINE_LIMIT bytes stay in the cell. A longer value is first written to a new
// overflow chain, and the cell keeps only its length and the chain's first page.
Result<Bytes, StoreError> encode_new_cell(Pager& pager, int64_t key, std::span<const uint8_t> value) {
    if (value.size() <= INLINE_LIMIT) return encode_inline_cell(key, value);
    uint32_t first = VUV_TRY(write_overflow_chain(pager, value));
    return encode_spilled_cell(key, value.size(), first);
}

// Always returns an owned copy: inline bytes are copied out of the page, and spilled bytes are
// read from the chain with the caller's scan flag.
Result<Bytes, StoreError> payload_of(Pager& pager, PageView page, const LeafCell& cell, bool scan) {
    if (!cell.spilled) {
        PageView v = inline_payload(page, cell);
        return Bytes(v.begin(), v.end());
    }
    uint32_t first = VUV_TRY(read_spilled_pointer(page, cell.payload_off));
    return read_overflow_chain(pager, first, cell.value_len, scan);
}

// Sums the header cell counts along the right-pointer chain without reading any cell. Page 0 is
// refused as out of bounds, since 0 is what ends a chain.
Result<uint64_t, StoreError> count_leaf_cells(Pager& pager, uint32_t first_leaf) {
    const uint32_t dbs = VUV_TRY(pager.db_size());
    if (first_leaf == 0) return fail(StoreError::out_of_bounds(0, dbs));
    // A damaged sibling link could form a cycle; a chain can never be longer than the
    // pages that exist (nor than a damaged header's db_size claims).
    const uint32_t longest = std::min(dbs, VUV_TRY(pager.page_extent()));
    uint64_t total = 0;
    uint64_t visited = 0;
    PageRunReader reader(pager);
    for (uint32_t page = first_leaf; page != 0;) {
        if (++visited > longest)
            return fail(
                integrity("count_leaf_cells: leaf chain from page " + std::to_string(first_leaf) + " does not end"));
        const PageView img = VUV_TRY(reader.page(page));
        total += VUV_TRY(checked_u16(img, NODE_CELL_COUNT));
        page = VUV_TRY(checked_u32(img, NODE_RIGHT_POINTER));
    }
    return total;
}

// A tree with no keys is a root that is itself an empty leaf, so descend stops at once with a cell
// count of 0.
Result<void, StoreError> init_root_leaf(Pager& pager, uint32_t page) {
    return pager.write_page(page, empty_leaf_image());
}

// Records the path and returns the insert position, whether key is present, and a copy of the leaf
// image, taken inside the callback because the view ends with the cache lock.
Result<LeafPosition, StoreError> Cursor::move_to(int64_t key) {
    return descend(
        pager_, root_, &path_, [&](PageView img, size_t n) { return interior_index_for(img, n, key); },
        [&](uint32_t page, PageView img, size_t n) -> Result<LeafPosition, StoreError> {
            auto [pos, found] = VUV_TRY(leaf_lower_bound(img, n, key));
            return LeafPosition{page, pos, PageImage(img.begin(), img.end()), found};
        });
}

// probe_leaf with the path kept in the cursor's path_.
Result<LeafProbe, StoreError> Cursor::probe(int64_t key, Bytes* value) { return probe_leaf(key, value, &path_); }

Result<LeafProbe, StoreError> Cursor::probe_leaf(int64_t key, Bytes* value, Path* path) {
    return descend(
        pager_, root_, path, [&](PageView img, size_t n) { return interior_index_for(img, n, key); },
        [&](uint32_t page, PageView img, size_t n) -> Result<LeafProbe, StoreError> {
            auto [pos, found] = VUV_TRY(leaf_lower_bound(img, n, key));
            const size_t start = read_u16(img, NODE_CONTENT_START);
            // The free gap between the pointer array and the content start: with n 3 and content
            // start S it is S - HEADER_SIZE - 6. A start at or below the array's end gives 0
            // instead of wrapping.
            LeafProbe p{page, pos, found, n, start > HEADER_SIZE + 2 * n ? start - HEADER_SIZE - 2 * n : 0, {}};
            if (found) {
                p.cell = VUV_TRY(read_leaf_cell_raw(img, pos));
                // A spilled value is not read here, because the pager must not be called under the
                // cache lock; only the chain's first page is noted for the caller.
                if (p.cell.spilled) {
                    p.overflow = VUV_TRY(read_spilled_pointer(img, p.cell.payload_off));
                } else if (value) {
                    PageView v = inline_payload(img, p.cell);
                    value->assign(v.begin(), v.end());
                }
            }
            return p;
        });
}

Result<uint32_t, StoreError> Cursor::leftmost_leaf() {
    // Always follows child 0 and returns the page number of the leaf it reaches.
    return descend(
        pager_, root_, nullptr, [](PageView, size_t) -> Result<size_t, StoreError> { return size_t{0}; },
        [](uint32_t page, PageView, size_t) -> Result<uint32_t, StoreError> { return page; });
}

Result<std::optional<Bytes>, StoreError> Cursor::get(int64_t key) {
    Bytes v;
    // A read changes nothing, so no path to the leaf is kept.
    LeafProbe pr = VUV_TRY(probe_leaf(key, &v, nullptr));
    if (!pr.found) return std::optional<Bytes>{};
    // The overflow chain is read only now, after the descent has let go of the page.
    if (pr.cell.spilled) v = VUV_TRY(read_overflow_chain(pager_, pr.overflow, pr.cell.value_len));
    return std::optional<Bytes>(std::move(v));
}

// Keys are taken in ascending order. One descent finds the first key, then leaves are walked
// rightwards answering each key up to a leaf's last key. Once 3*len+4 leaves have been read or the
// chain ends, each remaining key falls back to get. Example: 2 keys allow 10 leaves.
Result<std::vector<KeyValue>, StoreError> Cursor::get_many(std::span<const int64_t> keys) {
    std::vector<KeyValue> out;
    if (keys.empty()) return out;
    LeafPosition lp = VUV_TRY(move_to(keys[0]));
    const size_t budget = 3 * keys.size() + 4;
    size_t idx = 0, walked = 0;
    uint32_t leaf = lp.page;
    PageImage img = std::move(lp.image);
    while (leaf != 0 && walked < budget && idx < keys.size()) {
        if (walked > 0) img = VUV_TRY(pager_.read_page_scan(leaf));
        ++walked;
        bool interior = VUV_TRY(page_kind(img));
        if (interior) return fail(integrity("leaf chain reaches interior page " + std::to_string(leaf)));
        size_t n = VUV_TRY(checked_u16(img, NODE_CELL_COUNT));
        if (n > 0) {
            int64_t last = VUV_TRY(leaf_key_at(img, n - 1));
            // A key between the previous leaf's last key and this one's belongs here or nowhere.
            // Absent keys add no entry, and a run of equal keys adds one.
            while (idx < keys.size() && keys[idx] <= last) {
                int64_t k = keys[idx];
                auto [pos, found] = VUV_TRY(leaf_lower_bound(img, n, k));
                if (found) {
                    LeafCell c = VUV_TRY(read_leaf_cell_raw(img, pos));
                    out.emplace_back(k, VUV_TRY(payload_of(pager_, img, c, true)));
                }
                while (idx < keys.size() && keys[idx] == k) ++idx;
            }
        }
        leaf = VUV_TRY(get_sibling(img));
    }
    // Keys left over when the budget or the chain ran out cost one descent each.
    while (idx < keys.size()) {
        int64_t k = keys[idx];
        auto v = VUV_TRY(get(k));
        if (v) out.emplace_back(k, std::move(*v));
        while (idx < keys.size() && keys[idx] == k) ++idx;
    }
    return out;
}

// Each descent goes to the leaf of the next unanswered key and answers every key up to that leaf's
// last key, so ascending keys cost one descent per leaf touched.
Result<std::vector<KeyValue>, StoreError> Cursor::get_each(std::span<const int64_t> keys) {
    std::vector<KeyValue> out;
    // Overflow chains are read after the descents: a leaf is seen under the cache lock.
    struct Spilled {
        size_t at;
        uint32_t first;
        uint64_t len;
    };
    std::vector<Spilled> spilled;
    size_t idx = 0;
    while (idx < keys.size()) {
        const int64_t first_key = keys[idx];
        VUV_CHECK(descend(
            pager_, root_, nullptr, [&](PageView img, size_t n) { return interior_index_for(img, n, first_key); },
            [&](uint32_t, PageView img, size_t n) -> Result<void, StoreError> {
                // The leaf where first_key belongs holds every key from it up to its last cell.
                int64_t last = 0;
                if (n > 0) last = VUV_TRY(leaf_key_at(img, n - 1));
                // The run of first_key is skipped here; otherwise the outer loop would descend for
                // the same key forever.
                if (n == 0 || first_key > last) {  // first_key is absent
                    while (idx < keys.size() && keys[idx] == first_key) ++idx;
                    return {};
                }
                while (idx < keys.size() && keys[idx] <= last) {
                    const int64_t k = keys[idx];
                    auto [pos, found] = VUV_TRY(leaf_lower_bound(img, n, k));
                    if (found) {
                        LeafCell c = VUV_TRY(read_leaf_cell_raw(img, pos));
                        if (c.spilled) {
                            // at is the entry's slot in out, so the later chain read fills it in
                            // place.
                            spilled.push_back(
                                {out.size(), VUV_TRY(read_spilled_pointer(img, c.payload_off)), c.value_len});
                            out.emplace_back(k, Bytes{});
                        } else {
                            PageView v = inline_payload(img, c);
                            out.emplace_back(k, Bytes(v.begin(), v.end()));
                        }
                    }
                    while (idx < keys.size() && keys[idx] == k) ++idx;
                }
                return {};
            }));
    }
    // A failed chain read returns the error and the partial result is dropped.
    for (const Spilled& s : spilled) out[s.at].second = VUV_TRY(read_overflow_chain(pager_, s.first, s.len));
    return out;
}

Result<std::optional<int64_t>, StoreError> Cursor::max_key() {
    // Follows the right-most child (index n) to the last leaf and returns its last key; if that
    // leaf is empty, no key is returned.
    return descend(
        pager_, root_, nullptr, [](PageView, size_t n) -> Result<size_t, StoreError> { return n; },
        [](uint32_t, PageView img, size_t n) -> Result<std::optional<int64_t>, StoreError> {
            if (n == 0) return std::optional<int64_t>{};
            int64_t k = VUV_TRY(leaf_key_at(img, n - 1));
            return std::optional<int64_t>(k);
        });
}

Result<std::vector<KeyValue>, StoreError> Cursor::full_scan() {
    pager_.note_full_scan();
    std::vector<KeyValue> out;
    VUV_CHECK(scan_cells_with([&](int64_t key, std::span<const uint8_t> value) -> Result<Visit, StoreError> {
        // Each value is copied, since scan values are views that last only until the next cell.
        out.emplace_back(key, Bytes(value.begin(), value.end()));
        return Visit::Continue;
    }));
    return out;
}

Result<std::vector<KeyValue>, StoreError> Cursor::range_scan(int64_t lo, int64_t hi) {
    std::vector<KeyValue> out;
    VUV_CHECK(range_scan_with(lo, hi, [&](int64_t key, std::span<const uint8_t> value) -> Result<Visit, StoreError> {
        out.emplace_back(key, Bytes(value.begin(), value.end()));
        return Visit::Continue;
    }));
    return out;
}

Result<void, StoreError> Cursor::range_scan_with(int64_t lo, int64_t hi, const CellVisitor& visit,
                                                 const ValuePlacer& place) {
    // Both ends are inclusive, and hi < lo visits nothing. Example: lo 15, hi 25 over keys 10, 20,
    // 30 visits only 20.
    if (hi < lo) return {};
    LeafPosition lp = VUV_TRY(move_to(lo));
    Bytes chain;
    return walk_leaves(pager_, lp.page, std::move(lp.image), [&](uint32_t, PageView img) -> Result<bool, StoreError> {
        size_t n = VUV_TRY(checked_u16(img, NODE_CELL_COUNT));
        for (size_t i = 0; i < n; ++i) {
            LeafCell c = VUV_TRY(read_leaf_cell_raw(img, i));
            // Only the first leaf can hold keys below lo, since the walk starts at the leaf where
            // lo belongs.
            if (c.key < lo) continue;
            if (c.key > hi) return false;
            std::span<const uint8_t> value = VUV_TRY(scan_value(pager_, img, c, chain, place));
            Visit v = VUV_TRY(visit(c.key, value));
            if (v == Visit::Stop) return false;
        }
        return true;
    });
}

Result<void, StoreError> Cursor::scan_cells_with(const CellVisitor& visit, const ValuePlacer& place) {
    // No image is handed over, so walk_leaves reads even the leftmost leaf through its run reader.
    uint32_t first = VUV_TRY(leftmost_leaf());
    Bytes chain;
    return walk_leaves(pager_, first, PageImage{}, [&](uint32_t, PageView img) -> Result<bool, StoreError> {
        size_t n = VUV_TRY(checked_u16(img, NODE_CELL_COUNT));
        for (size_t i = 0; i < n; ++i) {
            LeafCell c = VUV_TRY(read_leaf_cell_raw(img, i));
            std::span<const uint8_t> value = VUV_TRY(scan_value(pager_, img, c, chain, place));
            Visit v = VUV_TRY(visit(c.key, value));
            if (v == Visit::Stop) return false;
        }
        return true;
    });
}

}  // namespace vuv::store::btree
