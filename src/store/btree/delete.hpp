// Deletion and rebalancing. A page that falls to about half a page or less (or, with a
// capped TORVO_LEAF_MAX_CELLS, below half the cap) borrows one entry from a sibling or is
// merged with one; when the merged content does not fit one page, the pair is
// redistributed at the most even split instead. Freed pages go to the freelist; the root
// keeps its page number and loses a level only when it is left with a single child.
#pragma once

#include "store/btree/cursor.hpp"

namespace vuv::store::btree {

// Underflow rules; "capped" means leaf_max_cells() <= 9998.
bool leaf_underflows(size_t used_bytes, size_t cells, size_t limit);
bool leaf_can_lend(size_t used_bytes, size_t cells, size_t lent_cell_size, size_t limit);
bool interior_underflows(std::span<const int64_t> keys, size_t limit);
bool interior_can_lend(std::span<const int64_t> keys, size_t lent_index, size_t limit);

Result<bool, StoreError> remove_cell_from_leaf(Pager& pager, uint32_t leaf, const PageImage& image, int64_t key);
Result<void, StoreError> rebalance_leaf(Pager& pager, Path& path, uint32_t leaf);
Result<void, StoreError> merge_leaves(Pager& pager, Path& path, uint32_t left, uint32_t right, uint32_t parent,
                                      size_t left_index);
Result<void, StoreError> update_parent_separator(Pager& pager, Path& path, uint32_t parent, size_t key_index,
                                                 int64_t new_key);
Result<void, StoreError> remove_from_parent(Pager& pager, Path& path, uint32_t parent, size_t key_index,
                                            size_t child_index);
Result<void, StoreError> check_interior_underflow(Pager& pager, Path& path, uint32_t node);
Result<void, StoreError> merge_interior_nodes(Pager& pager, Path& path, uint32_t left, uint32_t right, uint32_t parent,
                                              size_t left_index);
Result<void, StoreError> shrink_root_if_needed(Pager& pager, uint32_t root);

}  // namespace vuv::store::btree
