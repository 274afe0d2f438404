// A stored record read in two steps: its header once, then any of its column values on
// demand. A filtered scan decodes the columns its WHERE reads, tests the row, and decodes
// the rest only for the rows that pass; the rows that fail still have the rest checked, so
// a record that a full decode would refuse is refused all the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "engine/types/error.hpp"
#include "engine/types/value.hpp"
#include "store/btree/leaf_scan.hpp"
#include "store/pager.hpp"
#include "store/store.hpp"

namespace vuv::engine {

// is_valid_utf8, with the common all-ASCII text settled eight bytes at a time, in place.
inline bool text_is_utf8(std::string_view text) {
    size_t i = 0;
    std::uint64_t high = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        high |= word;
    }
    for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
    return (high & 0x8080808080808080ULL) == 0 || is_valid_utf8(text);
}

class RecordCells {
public:
    // Reads the record's header: true when it and every column's body size are sound (what
    // decode_row_columns_into accepts before reading any value). The record must outlive
    // the reads of its values.
    bool read(std::span<const std::uint8_t> record);
    // How many columns the record holds (fewer than the table's for a short record).
    size_t size() const { return cells_.size(); }
    // The value of one column into slot, reusing its text or blob buffer; Null past the
    // record's end. False for a text that is not UTF-8 (the only value that can fail).
    bool decode_into(size_t column, Value& slot) const;
    // The bytes of a column that holds a text, not yet checked to be UTF-8 (see sound);
    // nothing for a column of another kind or past the record's end.
    std::optional<std::string_view> text(size_t column) const {
        if (column >= cells_.size()) return std::nullopt;
        const Cell& c = cells_[column];
        if (c.type < 12 || c.type % 2 != 0) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(record_.data()) + c.offset, c.size);
    }
    // Whether decode_into would succeed for that column, without making the value.
    bool sound(size_t column) const {
        const auto bytes = text(column);
        return !bytes || text_is_utf8(*bytes);
    }

private:
    struct Cell {
        std::uint64_t type;
        size_t size;
        size_t offset;
    };
    std::span<const std::uint8_t> record_;
    std::vector<Cell> cells_;
};

// The pieces of the record format both this reader and the row codec's one-pass readers
// use. The varint at pos, read no further than end; the one-byte form without a call.
bool next_record_varint(std::span<const std::uint8_t> record, size_t& pos, size_t end, std::uint64_t& value);
// The body size of a serial type; false for the unused ones (3, 5, 10, 11).
bool serial_body_size(std::uint64_t type, size_t& size);
// The body of one serial type and size into slot, reusing the text or blob buffer the slot
// holds; false for a text that is not UTF-8.
bool decode_cell_into(std::uint64_t type, size_t size, const std::uint8_t* body, Value& slot);

// The cells of a run of a table's leaves in key order, each counted as visited: the
// leaves from first (0: the leftmost) up to the leaf stop (not read; 0: the chain's end).
// on_cell(key, record) for every cell of a leaf returns whether to go on, or an error that
// stops the run with it; leaf_done() follows once the leaf's cells are through, also when
// on_cell stopped part way. One call through the store per leaf and none per cell, so the
// visitor is called straight from the walk. Whether the run reached its stop page.
template <class OnCell, class LeafDone>
EngineResult<bool> scan_leaf_cells(vuv::store::Store& store, std::uint32_t root, std::uint32_t first,
                                   std::uint32_t stop, OnCell&& on_cell, LeafDone&& leaf_done) {
    namespace bt = vuv::store::btree;
    std::optional<EngineError> failure;
    std::uint64_t visited = 0;
    vuv::store::Bytes chain;
    vuv::store::Pager& pager = store.pager();
    auto ended = bt::scan_leaf_run(
        pager, root, first, stop, [&](bt::PageView leaf, size_t cells) -> vuv::store::StoreResult<bool> {
            for (size_t i = 0; i < cells; ++i) {
                const bt::LeafCell cell = VUV_TRY(bt::read_leaf_cell_raw(leaf, i));
                const std::span<const std::uint8_t> record = cell.spilled ? VUV_TRY(bt::leaf_cell_value(pager, leaf,
                                                                                                        cell, chain))
                                                                          : bt::inline_payload(leaf, cell);
                ++visited;
                EngineResult<bool> more = on_cell(cell.key, record);
                if (!more || !*more) {
                    if (!more) failure = std::move(more.error());
                    leaf_done();
                    return false;
                }
            }
            leaf_done();
            return true;
        });
    pager.note_cells_visited(visited);
    const bt::RunEnd end = VUV_TRY(from_store(std::move(ended)));
    if (failure) return fail(std::move(*failure));
    return end == bt::RunEnd::ReachedStop;
}

// The store's cells of a table in ascending key order, each counted as visited as
// visit_row_columns counts them, handed over undecoded. visit(key, record) returns an
// EngineResult<bool>: an error stops the scan with it, false stops it quietly, true goes
// on.
template <class Visit>
EngineResult<void> visit_records(vuv::store::Store& store, std::uint32_t root, Visit&& visit) {
    VUV_CHECK(scan_leaf_cells(store, root, 0, 0, std::forward<Visit>(visit), [] {}));
    return {};
}

}  // namespace vuv::engine
