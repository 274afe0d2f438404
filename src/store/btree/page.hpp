// B+-tree node pages: layout, cells and size rules.
//
// Both kinds use bytes 0..8187 (the last four are the pager's checksum); integers are
// big-endian.
//   0     type: 0x0D leaf, 0x05 interior
//   1..2  zero
//   3..4  cell count n (keys, for an interior page)
//   5..6  content start: lowest cell offset, 8188 when n == 0
//   7     zero
//   8..11 leaf: right-sibling leaf (0 on the last); interior: right-most child
//   12..  cell pointer array, 2 bytes per cell
// Cells are packed downward from 8188 in index order (cell 0 ends at 8188). Pages are
// always rebuilt whole from their cell list, so the content area has no free blocks.
//
//   leaf cell:     varint(key) varint(value length) (value | 4-byte first overflow page)
//   interior cell: 4-byte child | varint(key); child n is the right-most child field
//
// Decoding never trusts the page: every pointer, varint and payload is bounds-checked and
// a bad one is an Integrity error, so a damaged file can never make us read outside it.
#pragma once

#include "common/result.hpp"
#include "common/varint.hpp"
#include "store/page_bytes.hpp"
#include "store/store_error.hpp"
#include "store/value.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vuv::store::btree {

inline constexpr size_t USABLE_END = USABLE_SIZE;  // first byte of the checksum trailer
// Header fields (offsets into the page).
inline constexpr size_t NODE_TYPE = 0;
inline constexpr size_t NODE_CELL_COUNT = 3;     // u16
inline constexpr size_t NODE_CONTENT_START = 5;  // u16
inline constexpr size_t NODE_RIGHT_POINTER = 8;  // u32: a leaf's right sibling, an interior page's right-most child
inline constexpr size_t HEADER_SIZE = 12;
inline constexpr size_t INLINE_LIMIT = 8157;  // longest value kept inside its leaf cell
inline constexpr uint8_t LEAF_TYPE = 0x0D;
inline constexpr uint8_t INTERIOR_TYPE = 0x05;
inline constexpr size_t DEFAULT_LEAF_MAX_CELLS = 9999;

using PageView = std::span<const uint8_t>;

// The error of a page that breaks the B-tree's format or invariants.
inline StoreError integrity(std::string detail) { return StoreError::integrity(std::move(detail)); }

// TORVO_LEAF_MAX_CELLS, read on every call: a non-negative decimal (optional leading
// "+"); anything else, unset or empty gives 9999.
size_t leaf_max_cells();
// The parsing rule on its own, for tests.
size_t parse_leaf_max_cells(const char* text);

// The errors of the readers below, built out of line: a binary search over a page calls
// the readers a dozen times, and keeping the message building apart keeps them inline.
[[gnu::cold]] StoreError page_read_out_of_bounds(size_t width, size_t off);
[[gnu::cold]] StoreError varint_too_short();
[[gnu::cold]] StoreError leaf_pointer_out_of_area(size_t index, size_t ptr);
[[gnu::cold]] StoreError leaf_pointer_offset_overflow(size_t index);
[[gnu::cold]] StoreError interior_pointer_out_of_area(size_t index, size_t ptr);

inline uint16_t read_u16(PageView page, size_t off) {  // caller guarantees bounds
    return static_cast<uint16_t>((uint16_t(page[off]) << 8) | page[off + 1]);
}
inline uint32_t read_u32(PageView page, size_t off) {
    return (uint32_t(page[off]) << 24) | (uint32_t(page[off + 1]) << 16) | (uint32_t(page[off + 2]) << 8) |
           uint32_t(page[off + 3]);
}
void write_u16(uint8_t* p, uint16_t v);
void write_u32(uint8_t* p, uint32_t v);

inline Result<uint16_t, StoreError> checked_u16(PageView page, size_t off) {
    if (off > page.size() || page.size() - off < 2) return fail(page_read_out_of_bounds(2, off));
    return read_u16(page, off);
}
inline Result<uint32_t, StoreError> checked_u32(PageView page, size_t off) {
    if (off > page.size() || page.size() - off < 4) return fail(page_read_out_of_bounds(4, off));
    return read_u32(page, off);
}

// A varint of a cell that must end before the checksum trailer. Where all nine bytes a
// varint may take lie before the trailer it is decoded without a bound per byte.
Result<VarintRead, StoreError> page_varint_near_end(PageView page, size_t off);
inline Result<VarintRead, StoreError> page_varint(PageView page, size_t off) {
    const size_t end = std::min(page.size(), USABLE_END);
    if (off >= end) return fail(varint_too_short());
    const uint8_t* p = page.data() + off;
    if (p[0] < 0x80) return VarintRead{p[0], 1};
    if (end - off < VARINT_MAX_LEN) return page_varint_near_end(page, off);
    uint64_t v = 0;
    for (size_t i = 0; i < VARINT_MAX_LEN - 1; ++i) {
        v = (v << 7) | (p[i] & 0x7F);
        if ((p[i] & 0x80) == 0) return VarintRead{v, i + 1};
    }
    return VarintRead{(v << 8) | p[VARINT_MAX_LEN - 1], VARINT_MAX_LEN};
}

// true for interior (0x05), false for leaf (0x0D); anything else is an error.
Result<bool, StoreError> page_kind(PageView page);

struct LeafHeader {
    uint16_t cell_count;
    uint16_t content_start;
};
Result<LeafHeader, StoreError> read_leaf_header(PageView page);
Result<uint32_t, StoreError> get_sibling(PageView page);

inline Result<size_t, StoreError> leaf_cell_ptr(PageView page, size_t index) {
    size_t off;
    if (__builtin_mul_overflow(index, size_t{2}, &off) || __builtin_add_overflow(off, HEADER_SIZE, &off))
        return fail(leaf_pointer_offset_overflow(index));
    const uint16_t ptr = VUV_TRY(checked_u16(page, off));
    if (ptr < HEADER_SIZE || ptr >= USABLE_END) return fail(leaf_pointer_out_of_area(index, ptr));
    return size_t{ptr};
}

struct LeafCell {
    int64_t key;
    uint64_t value_len;
    size_t start;        // first byte of the cell
    size_t payload_off;  // first byte of the value (inline) or of the overflow page number
    size_t end;          // one past the cell's last byte
    bool spilled;        // value_len > inline limit
};
[[gnu::cold]] StoreError leaf_cell_past_page(size_t index, size_t start, uint64_t end);
inline Result<LeafCell, StoreError> read_leaf_cell_raw(PageView page, size_t index,
                                                       size_t inline_limit = INLINE_LIMIT) {
    const size_t ptr = VUV_TRY(leaf_cell_ptr(page, index));
    const VarintRead k = VUV_TRY(page_varint(page, ptr));
    const VarintRead l = VUV_TRY(page_varint(page, ptr + k.len));
    LeafCell c;
    c.key = static_cast<int64_t>(k.value);
    c.value_len = l.value;
    c.start = ptr;
    c.payload_off = ptr + k.len + l.len;
    c.spilled = l.value > inline_limit;
    // An inline length is at most the inline limit, so this sum cannot overflow.
    const uint64_t end = c.payload_off + (c.spilled ? 4 : l.value);
    if (end > USABLE_END) return fail(leaf_cell_past_page(index, ptr, end));
    c.end = static_cast<size_t>(end);
    return c;
}
Result<PageView, StoreError> raw_leaf_cell_bytes(PageView page, size_t index, size_t inline_limit = INLINE_LIMIT);
Result<std::vector<int64_t>, StoreError> read_leaf_keys(PageView page, size_t inline_limit = INLINE_LIMIT);
Result<uint32_t, StoreError> read_spilled_pointer(PageView page, size_t payload_off);

// Inline bytes of a decoded cell (the cell must not be spilled).
inline PageView inline_payload(PageView page, const LeafCell& c) {
    return page.subspan(c.payload_off, static_cast<size_t>(c.value_len));
}

Bytes encode_inline_cell(int64_t key, std::span<const uint8_t> value);
Bytes encode_spilled_cell(int64_t key, uint64_t value_len, uint32_t first_overflow);
size_t on_page_cell_size(int64_t key, uint64_t value_len, size_t inline_limit = INLINE_LIMIT);

// Leaf space in use for n cells whose sizes add up to cell_bytes.
inline size_t leaf_used_bytes(size_t n, size_t cell_bytes) { return HEADER_SIZE + 2 * n + cell_bytes; }

// Builds a leaf page image from cell byte strings, in order.
Result<Bytes, StoreError> write_leaf_from_raw(std::span<const PageView> cells, uint32_t right_sibling);
Bytes empty_leaf_image();

struct InteriorNode {
    std::vector<int64_t> keys;
    std::vector<uint32_t> children;  // keys.size() + 1
};
Result<InteriorNode, StoreError> read_interior_node(PageView page);
Result<Bytes, StoreError> write_interior_node(std::span<const int64_t> keys, std::span<const uint32_t> children);
size_t interior_used_bytes(std::span<const int64_t> keys);
bool interior_fits(std::span<const int64_t> keys);

}  // namespace vuv::store::btree
