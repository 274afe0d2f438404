// Insertion and splitting. A page that overflows because of an entry landing inside it is
// cut in two at the most even point (even_split.hpp), so random-order inserts leave pages
// about half full instead of splitting a full page again on the next insert. An entry
// appended at the end (ascending inserts) gets a greedy cut instead: every page but the
// last filled as far as it goes. The root never moves: when it splits, its content moves
// to a newly allocated page and the root becomes the interior page above the pieces.
// Every page write is a changed page of the caller's transaction.
#pragma once

#include "store/btree/cursor.hpp"

namespace vuv::store::btree {

// New leaf image without the cell at index.
Result<Bytes, StoreError> rebuild_leaf_excluding(PageView leaf, size_t index, uint32_t right_sibling);

Result<void, StoreError> leaf_split_and_insert(Pager& pager, Path& path, uint32_t leaf, int64_t key,
                                               std::span<const uint8_t> value);
Result<void, StoreError> write_leaf_group(Pager& pager, uint32_t page, std::span<const RawCell> cells,
                                          uint32_t right_sibling);
Result<void, StoreError> insert_run_into_interior(Pager& pager, Path& path, uint32_t parent, uint32_t old_child,
                                                  std::span<const uint32_t> new_children,
                                                  std::span<const int64_t> new_separators);
// appended: the new keys went to the end of the node (ascending inserts), which keeps
// the greedy cut; otherwise the node is cut at its most even pivot when one exists.
Result<void, StoreError> interior_split_and_insert(Pager& pager, Path& path, uint32_t page, std::vector<int64_t> keys,
                                                   std::vector<uint32_t> children, bool appended = false);
Result<void, StoreError> root_from_children(Pager& pager, std::span<const uint32_t> pages,
                                            std::span<const int64_t> separators);
// Writes the node in place when it fits (and holds at most leaf_max_cells keys),
// otherwise splits it upward.
Result<void, StoreError> write_interior_or_split(Pager& pager, Path& path, uint32_t page, std::vector<int64_t> keys,
                                                 std::vector<uint32_t> children, bool appended = false);

}  // namespace vuv::store::btree
