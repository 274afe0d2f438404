// Edits of a leaf image in place. A leaf built by write_leaf_from_raw keeps its cells
// packed downward from USABLE_END in index order with no gaps, and its free area zero;
// these edits keep exactly that layout, so the page they leave is byte for byte the one a
// rebuild from the changed cell list would write, at the cost of moving the cells on one
// side of the edit instead of rebuilding the page.
//
// Each first checks that the page follows the layout (pointers strictly descending, each
// cell ending where the previous one starts, content start at the last cell) and refuses
// one that does not with an Integrity error, before changing a byte. They return false,
// changing nothing, when the edit does not fit in the page.
#pragma once

#include "store/btree/page.hpp"

#include <span>

namespace vuv::store::btree {

// Inserts cell (its encoded bytes) as cell index, shifting the cells at index.. down.
Result<bool, StoreError> leaf_insert_cell_in_place(std::span<uint8_t> page, size_t index, PageView cell);
// Replaces cell index with cell, which may be longer or shorter.
Result<bool, StoreError> leaf_replace_cell_in_place(std::span<uint8_t> page, size_t index, PageView cell);

}  // namespace vuv::store::btree
