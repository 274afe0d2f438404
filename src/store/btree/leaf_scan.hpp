// Leaf-at-a-time reads of a whole tree, for callers that go over every cell (the engine's
// index builds): the visitor is called once per leaf and walks the leaf's cells in its own
// loop, instead of paying a call per cell; and the chain of leaves can be cut in two runs
// of about as many leaves, so that two threads read one half each.
//
// Threads: two runs of one tree may be read at once from two threads. Every page read
// goes through the pager, whose cache and file sit behind its own locks; leaves are read
// into private images without entering the cache. The caller keeps writers out for the
// whole read (the layers above serialise whole operations).
//
// A run follows the sibling chain, exactly as a full scan does, so two runs that meet
// (the first one arriving at the page where the second one starts) hold the same cells,
// in the same order, as one scan of the whole chain. On a damaged tree they may not meet;
// the caller then learns so and reads the chain whole.
#pragma once

#include "common/result.hpp"
#include "store/btree/page.hpp"
#include "store/store_error.hpp"
#include "store/value.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace vuv::store {
class Pager;
}

namespace vuv::store::btree {

// Receives each leaf of a run (a private image, so the visitor may read overflow pages
// through the pager) and its cell count; returns whether to go on.
using LeafVisitor = std::function<Result<bool, StoreError>(PageView leaf, size_t cell_count)>;

// How a run ended.
enum class RunEnd { ChainEnd, ReachedStop, Stopped };

// Visits the leaves from first (0: the tree's leftmost leaf) along the sibling chain until
// the page stop (not visited; 0: none), the chain's end, or the visitor says stop. A chain
// longer than the pages that exist fails with an Integrity error, as a full scan does.
Result<RunEnd, StoreError> scan_leaf_run(Pager& pager, uint32_t root, uint32_t first, uint32_t stop,
                                         const LeafVisitor& visit);

// The leaf where a second run should start so that the two runs hold about as many leaves
// each, or nullopt when the tree has fewer than min_leaves leaves. Reads only interior pages
// near the root (no more levels than it takes to see min_leaves subtrees side by side).
Result<std::optional<uint32_t>, StoreError> halving_leaf(Pager& pager, uint32_t root, size_t min_leaves);

// The value of a cell of a leaf image: a view into the image when it is inline, else the
// overflow chain read into chain (reused from call to call; the view lasts until the next).
Result<std::span<const uint8_t>, StoreError> leaf_cell_value(Pager& pager, PageView leaf, const LeafCell& cell,
                                                             Bytes& chain);

}  // namespace vuv::store::btree
