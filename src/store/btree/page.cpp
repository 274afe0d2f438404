/*
 * Encodes and decodes B-tree node pages. It holds the out-of-line error builders, the varint slow
 * path, the TORVO_LEAF_MAX_CELLS parser, and the big-endian writers. The leaf and interior
 * builders pack cells down from USABLE_END while the pointer array grows up from HEADER_SIZE. They
 * fail when the two would cross, by the same arithmetic as leaf_used_bytes and
 * interior_used_bytes. That shared arithmetic lets the split and fit checks predict what a build
 * accepts.
 */
#include "store/btree/page.hpp"

#include "common/env.hpp"
#include "common/varint.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace vuv::store::btree {

StoreError page_read_out_of_bounds(size_t width, size_t off) {
    return integrity("page read of " + std::to_string(width) + " bytes at " + std::to_string(off) +
                     " is out of bounds");
}

StoreError varint_too_short() { return integrity(VARINT_TOO_SHORT); }

StoreError leaf_pointer_out_of_area(size_t index, size_t ptr) {
    return integrity("leaf cell " + std::to_string(index) + " pointer " + std::to_string(ptr) + " outside usable area");
}

StoreError leaf_pointer_offset_overflow(size_t index) {
    return integrity("leaf cell index " + std::to_string(index) + " pointer offset overflow");
}

StoreError interior_pointer_out_of_area(size_t index, size_t ptr) {
    return integrity("interior cell " + std::to_string(index) + " pointer " + std::to_string(ptr) +
                     " outside usable area");
}

StoreError leaf_cell_past_page(size_t index, size_t start, uint64_t end) {
    return integrity("leaf cell " + std::to_string(index) + " spans [" + std::to_string(start) + ", " +
                     std::to_string(end) + ") past the page");
}

Result<VarintRead, StoreError> page_varint_near_end(PageView page, size_t off) {
    // The decoder sees only bytes before the checksum trailer. A varint that would run into the
    // trailer, or any failed decode, becomes VARINT_TOO_SHORT.
    const size_t end = std::min(page.size(), USABLE_END);
    if (off >= end) return fail(varint_too_short());
    auto r = decode_varint(page.subspan(off, end - off));
    if (!r) return fail(varint_too_short());
    return *r;
}

// Only ASCII digits after an optional '+' are accepted, with overflow checked on each step. For
// example, "+42" gives 42, while "4x", "" and a value past the uint64 range all give 9999.
size_t parse_leaf_max_cells(const char* text) {
    if (text == nullptr) return DEFAULT_LEAF_MAX_CELLS;
    const char* p = text;
    if (*p == '+') ++p;
    if (*p == '\0') return DEFAULT_LEAF_MAX_CELLS;
    uint64_t v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return DEFAULT_LEAF_MAX_CELLS;
        if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(*p - '0'), &v))
            return DEFAULT_LEAF_MAX_CELLS;
    }
    return static_cast<size_t>(v);
}

size_t leaf_max_cells() {
    // The environment is read on every call, so a change to the variable takes effect on the next
    // size check without a restart.
    auto v = env_get("TORVO_LEAF_MAX_CELLS");
    return v ? parse_leaf_max_cells(v->c_str()) : DEFAULT_LEAF_MAX_CELLS;
}

void write_u16(uint8_t* p, uint16_t v) {
    // The most significant byte comes first, matching read_u16 and read_u32.
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void write_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

Result<bool, StoreError> page_kind(PageView page) {
    // An empty view reads as type byte 0 and so falls through to the unknown-type error.
    uint8_t b = page.empty() ? 0 : page[0];
    if (b == INTERIOR_TYPE) return true;
    if (b == LEAF_TYPE) return false;
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return fail(integrity(std::string("unknown page-type byte ") + buf));
}

Result<LeafHeader, StoreError> read_leaf_header(PageView page) {
    uint16_t n = VUV_TRY(checked_u16(page, NODE_CELL_COUNT));
    uint16_t start = VUV_TRY(checked_u16(page, NODE_CONTENT_START));
    return LeafHeader{n, start};
}

Result<uint32_t, StoreError> get_sibling(PageView page) { return checked_u32(page, NODE_RIGHT_POINTER); }

Result<PageView, StoreError> raw_leaf_cell_bytes(PageView page, size_t index, size_t inline_limit) {
    LeafCell c = VUV_TRY(read_leaf_cell_raw(page, index, inline_limit));
    // The view spans the whole encoded cell: both varints plus the inline value or the 4-byte
    // overflow page number.
    return page.subspan(c.start, c.end - c.start);
}

Result<std::vector<int64_t>, StoreError> read_leaf_keys(PageView page, size_t inline_limit) {
    LeafHeader h = VUV_TRY(read_leaf_header(page));
    std::vector<int64_t> keys;
    keys.reserve(h.cell_count);
    for (size_t i = 0; i < h.cell_count; ++i) {
        size_t ptr = VUV_TRY(leaf_cell_ptr(page, i));
        // Only the leading key varint of each cell is decoded. Its 64 bits are cast back to
        // int64_t, as the encoders cast the key to uint64_t.
        VarintRead k = VUV_TRY(page_varint(page, ptr));
        (void)inline_limit;
        keys.push_back(static_cast<int64_t>(k.value));
    }
    return keys;
}

Result<uint32_t, StoreError> read_spilled_pointer(PageView page, size_t payload_off) {
    // Written as a subtraction so that payload_off plus 4 cannot overflow. The four bytes must end
    // at or before USABLE_END.
    if (payload_off > USABLE_END || USABLE_END - payload_off < 4) return fail(page_read_out_of_bounds(4, payload_off));
    return read_u32(page, payload_off);
}

Bytes encode_inline_cell(int64_t key, std::span<const uint8_t> value) {
    // The buffer is sized for the longest varints, then trimmed. For example, key 5 with a 3-byte
    // value takes 1 + 1 + 3 = 5 bytes.
    Bytes out(2 * VARINT_MAX_LEN + value.size());
    size_t n = encode_varint(static_cast<uint64_t>(key), out.data());
    n += encode_varint(value.size(), out.data() + n);
    std::copy(value.begin(), value.end(), out.begin() + n);
    out.resize(n + value.size());
    return out;
}

Bytes encode_spilled_cell(int64_t key, uint64_t value_len, uint32_t first_overflow) {
    // A spilled cell keeps only the full value length and the first overflow page; the value
    // itself lives in the chain.
    Bytes out(2 * VARINT_MAX_LEN + 4);
    size_t n = encode_varint(static_cast<uint64_t>(key), out.data());
    n += encode_varint(value_len, out.data() + n);
    write_u32(out.data() + n, first_overflow);
    out.resize(n + 4);
    return out;
}

size_t on_page_cell_size(int64_t key, uint64_t value_len, size_t inline_limit) {
    // This mirrors the two encoders. For example, key 1 with a 9000-byte value exceeds
    // INLINE_LIMIT and costs 1 + 2 + 4 = 7 bytes on the page.
    return varint_len(static_cast<uint64_t>(key)) + varint_len(value_len) +
           (value_len > inline_limit ? 4 : static_cast<size_t>(value_len));
}

Result<Bytes, StoreError> write_leaf_from_raw(std::span<const PageView> cells, uint32_t right_sibling) {
    Bytes page(PAGE_SIZE, 0);
    size_t pos = USABLE_END;
    size_t n = cells.size();
    if (n > 0xFFFF) return fail(integrity("leaf page overflow while packing cells"));
    for (size_t i = 0; i < n; ++i) {
        const PageView& c = cells[i];
        // The whole pointer array of n entries is reserved up front, since every pointer will be
        // written. A cell may not reach below HEADER_SIZE + 2n; for example, three cells keep
        // bytes 12..17 clear.
        if (c.size() > pos || pos - c.size() < HEADER_SIZE + 2 * n)
            return fail(integrity("leaf page overflow while packing cells"));
        pos -= c.size();
        std::copy(c.begin(), c.end(), page.begin() + pos);
        write_u16(page.data() + HEADER_SIZE + 2 * i, static_cast<uint16_t>(pos));
    }
    // The page starts zeroed and the header is written last. The reserved bytes and the free area
    // therefore stay zero, which is the packed layout the in-place leaf edits expect.
    page[0] = LEAF_TYPE;
    write_u16(page.data() + NODE_CELL_COUNT, static_cast<uint16_t>(n));
    write_u16(page.data() + NODE_CONTENT_START, static_cast<uint16_t>(pos));
    write_u32(page.data() + NODE_RIGHT_POINTER, right_sibling);
    return page;
}

Bytes empty_leaf_image() {
    Bytes page(PAGE_SIZE, 0);
    page[0] = LEAF_TYPE;
    // An empty leaf has count 0, content start at USABLE_END, and right sibling 0.
    write_u16(page.data() + NODE_CONTENT_START, static_cast<uint16_t>(USABLE_END));
    return page;
}

Result<InteriorNode, StoreError> read_interior_node(PageView page) {
    uint16_t n = VUV_TRY(checked_u16(page, NODE_CELL_COUNT));
    InteriorNode node;
    node.keys.reserve(n);
    node.children.reserve(size_t{n} + 1);
    for (size_t i = 0; i < n; ++i) {
        uint16_t ptr = VUV_TRY(checked_u16(page, HEADER_SIZE + 2 * i));
        // The pointer must leave the 4-byte child before USABLE_END. The key varint after it is
        // bounded by page_varint.
        if (ptr < HEADER_SIZE || ptr > USABLE_END - 4) return fail(interior_pointer_out_of_area(i, ptr));
        node.children.push_back(read_u32(page, ptr));
        VarintRead k = VUV_TRY(page_varint(page, size_t{ptr} + 4));
        node.keys.push_back(static_cast<int64_t>(k.value));
    }
    // The right-most child comes from the header, so children always ends up with one more entry
    // than keys.
    node.children.push_back(VUV_TRY(checked_u32(page, NODE_RIGHT_POINTER)));
    return node;
}

Result<Bytes, StoreError> write_interior_node(std::span<const int64_t> keys, std::span<const uint32_t> children) {
    if (children.size() != keys.size() + 1)
        return fail(integrity("interior node: " + std::to_string(children.size()) + " children for " +
                              std::to_string(keys.size()) + " keys"));
    Bytes page(PAGE_SIZE, 0);
    size_t n = keys.size();
    if (n > 0xFFFF) return fail(integrity("interior page overflow while packing cells"));
    size_t pos = USABLE_END;
    for (size_t i = 0; i < n; ++i) {
        uint8_t cell[4 + VARINT_MAX_LEN];
        write_u32(cell, children[i]);
        // Each cell is the 4-byte child followed by the key varint. Key i separates children[i]
        // from the children after it, and children[n] goes to the header instead of a cell.
        size_t len = 4 + encode_varint(static_cast<uint64_t>(keys[i]), cell + 4);
        if (len > pos || pos - len < HEADER_SIZE + 2 * n)
            return fail(integrity("interior page overflow while packing cells"));
        pos -= len;
        std::copy(cell, cell + len, page.begin() + pos);
        write_u16(page.data() + HEADER_SIZE + 2 * i, static_cast<uint16_t>(pos));
    }
    page[0] = INTERIOR_TYPE;
    write_u16(page.data() + NODE_CELL_COUNT, static_cast<uint16_t>(n));
    write_u16(page.data() + NODE_CONTENT_START, static_cast<uint16_t>(pos));
    write_u32(page.data() + NODE_RIGHT_POINTER, children[n]);
    return page;
}

size_t interior_used_bytes(std::span<const int64_t> keys) {
    // This is the same total that write_interior_node packs, so interior_fits predicts its
    // overflow check. For example, keys {1, 200} use 12 + 4 + (4 + 1) + (4 + 2) = 27 bytes.
    size_t total = HEADER_SIZE + 2 * keys.size();
    for (int64_t k : keys) total += 4 + varint_len(static_cast<uint64_t>(k));
    return total;
}

bool interior_fits(std::span<const int64_t> keys) { return interior_used_bytes(keys) <= USABLE_END; }

}  // namespace vuv::store::btree
