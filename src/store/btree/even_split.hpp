// Where to cut a node in two so that the fuller half is as small as possible. Splits
// inside a node and redistributions after a delete both cut here; a greedy cut would
// leave one half full, to split again on the next insert.
#pragma once

#include "store/btree/cursor.hpp"

#include <optional>

namespace vuv::store::btree {

// Leaf cells: left gets [0, s), right [s, n), both within one page.
Result<size_t, StoreError> byte_midpoint_split(std::span<const RawCell> cells);
// Interior keys: keys[p] moves up, left keeps [0, p), right [p + 1, n), both within one
// page and within leaf_max_cells() keys.
Result<size_t, StoreError> interior_byte_midpoint(std::span<const int64_t> keys);

}  // namespace vuv::store::btree
