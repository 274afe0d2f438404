/*
 * Edits a packed leaf image in place. check_packed validates the layout and yields the cell count
 * and content start. Each edit then slides the cells on the lower side of the slot with one
 * memmove, shifts their pointers by the same byte delta, and rewrites the header. An assert
 * rechecks the layout at the end. cell_end derives a slot's upper bound from the previous cell's
 * pointer, because cell i occupies the bytes from its own pointer up to that of cell i-1.
 */
#include "store/btree/leaf_edit.hpp"

#include "common/invariant.hpp"

#include <cstring>
#include <string>

namespace vuv::store::btree {

namespace {

struct PackedLeaf {
    size_t count;
    size_t content_start;
};

StoreError not_packed(const char* what) {
    return StoreError::integrity(std::string("leaf edit: cells not packed in index order (") + what + ")");
}

// The layout check of the file comment, O(cell count) over the pointer array only.
Result<PackedLeaf, StoreError> check_packed(std::span<const uint8_t> page) {
    if (page.size() != PAGE_SIZE || page[0] != LEAF_TYPE) return fail(not_packed("not a leaf"));
    const size_t n = read_u16(page, NODE_CELL_COUNT);
    const size_t start = read_u16(page, NODE_CONTENT_START);
    const size_t array_end = HEADER_SIZE + 2 * n;
    // The pointer array must fit before USABLE_END, and the content start must lie between the
    // array's end and USABLE_END.
    if (array_end > USABLE_END || start < array_end || start > USABLE_END) return fail(not_packed("header"));
    size_t end = USABLE_END;
    // Each pointer must lie strictly below the one before it (cell 0 below USABLE_END) and not
    // below content_start. After the loop, the last pointer must equal content_start.
    for (size_t i = 0; i < n; ++i) {
        const size_t ptr = read_u16(page, HEADER_SIZE + 2 * i);
        if (ptr >= end || ptr < start) return fail(not_packed("pointer"));
        end = ptr;
    }
    if (end != start) return fail(not_packed("content start"));
    return PackedLeaf{n, start};
}

// The sum is cast back to 16 bits. Callers pass deltas that keep each pointer inside the page.
void add_to_pointers(uint8_t* page, size_t from, size_t to, ptrdiff_t delta) {
    for (size_t i = from; i < to; ++i) {
        uint8_t* p = page + HEADER_SIZE + 2 * i;
        write_u16(p,
                  static_cast<uint16_t>(static_cast<ptrdiff_t>(read_u16(std::span<const uint8_t>(p, 2), 0)) + delta));
    }
}

// Where cell index ends (cells are packed downward, cell 0 ending at USABLE_END).
size_t cell_end(const uint8_t* page, size_t index) {
    return index == 0 ? USABLE_END : read_u16(std::span<const uint8_t>(page, PAGE_SIZE), HEADER_SIZE + 2 * (index - 1));
}

}  // namespace

Result<bool, StoreError> leaf_insert_cell_in_place(std::span<uint8_t> page, size_t index, PageView cell) {
    const PackedLeaf leaf = VUV_TRY(check_packed(page));
    const size_t n = leaf.count, s = cell.size();
    if (index > n)
        return fail(
            StoreError::integrity("leaf edit: insert index " + std::to_string(index) + " of " + std::to_string(n)));
    // The free gap between the pointer array and the content must hold the cell plus its 2-byte
    // pointer. For example, with content_start 8000 and 10 cells, 7968 bytes are free.
    if (n + 1 > 0xFFFF || leaf.content_start - (HEADER_SIZE + 2 * n) < s + 2) return false;
    uint8_t* p = page.data();
    // Cells index..n-1 lie in [content_start, end of cell index-1): they move down by s
    // and the new cell takes the room they leave at the top.
    const size_t hi = cell_end(p, index);
    // Example: cell 0 at [8178, 8188), cell 1 at [8170, 8178), and a 5-byte insert at index 1. hi
    // is 8178, cell 1 moves to [8165, 8173), and the new cell takes [8173, 8178).
    std::memmove(p + leaf.content_start - s, p + leaf.content_start, hi - leaf.content_start);
    std::memcpy(p + hi - s, cell.data(), s);
    add_to_pointers(p, index, n, -static_cast<ptrdiff_t>(s));
    // The pointers already shifted for index..n-1 move up one slot. This opens slot index for the
    // new cell, which the next line writes.
    std::memmove(p + HEADER_SIZE + 2 * (index + 1), p + HEADER_SIZE + 2 * index, 2 * (n - index));
    write_u16(p + HEADER_SIZE + 2 * index, static_cast<uint16_t>(hi - s));
    write_u16(p + NODE_CELL_COUNT, static_cast<uint16_t>(n + 1));
    write_u16(p + NODE_CONTENT_START, static_cast<uint16_t>(leaf.content_start - s));
    VUV_ASSERT(check_packed(page).has_value(), "an insert in place keeps the leaf's cells packed in index order");
    return true;
}

Result<bool, StoreError> leaf_replace_cell_in_place(std::span<uint8_t> page, size_t index, PageView cell) {
    const PackedLeaf leaf = VUV_TRY(check_packed(page));
    const size_t n = leaf.count;
    if (index >= n)
        return fail(
            StoreError::integrity("leaf edit: replace index " + std::to_string(index) + " of " + std::to_string(n)));
    uint8_t* p = page.data();
    const size_t end = cell_end(p, index);
    const size_t start = read_u16(page, HEADER_SIZE + 2 * index);
    // A positive delta means the cell grows. The pointer count is unchanged, so only the delta
    // itself must fit in the free gap.
    const ptrdiff_t delta = static_cast<ptrdiff_t>(cell.size()) - static_cast<ptrdiff_t>(end - start);
    const size_t free = leaf.content_start - (HEADER_SIZE + 2 * n);
    if (delta > 0 && static_cast<size_t>(delta) > free) return false;
    // Cells index+1..n-1 lie in [content_start, start): they move by -delta.
    const size_t new_start = static_cast<size_t>(static_cast<ptrdiff_t>(leaf.content_start) - delta);
    // Example: a 10-byte cell replaced by a 6-byte one gives a delta of -4. The cells below it
    // move up 4 bytes, and the 4 bytes they vacate are zeroed.
    std::memmove(p + new_start, p + leaf.content_start, start - leaf.content_start);
    // A shorter cell frees bytes at the bottom of the content; the free area stays zero.
    if (delta < 0) std::memset(p + leaf.content_start, 0, static_cast<size_t>(-delta));
    std::memcpy(p + end - cell.size(), cell.data(), cell.size());
    write_u16(p + HEADER_SIZE + 2 * index, static_cast<uint16_t>(end - cell.size()));
    // Only cells after index moved. Cell index keeps its end, so its new pointer is end minus the
    // new size.
    add_to_pointers(p, index + 1, n, -delta);
    write_u16(p + NODE_CONTENT_START, static_cast<uint16_t>(new_start));
    VUV_ASSERT(check_packed(page).has_value(), "a replace in place keeps the leaf's cells packed in index order");
    return true;
}

}  // namespace vuv::store::btree
