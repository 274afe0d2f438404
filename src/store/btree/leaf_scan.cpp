#include "store/btree/leaf_scan.hpp"

#include "store/btree/cursor.hpp"
#include "store/overflow.hpp"
#include "store/page_run.hpp"
#include "store/pager.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vuv::store::btree {

Result<RunEnd, StoreError> scan_leaf_run(Pager& pager, uint32_t root, uint32_t first, uint32_t stop,
                                         const LeafVisitor& visit) {
    if (first == 0) first = VUV_TRY(Cursor(pager, root).leftmost_leaf());
    const uint32_t db_size = VUV_TRY(pager.db_size());
    // A chain visits each leaf once, so it cannot be longer than the pages that exist; a
    // sibling cycle (with a header that may claim any db_size) ends there. The same bound
    // and message as the full scan's.
    const uint32_t longest = std::min(db_size, VUV_TRY(pager.page_extent()));
    uint64_t visited = 0;
    // Leaves are read in runs of adjacent pages, one read call and one snapshot check per
    // run: a bulk-loaded table lays its leaves out one after another.
    PageRunReader reader(pager);
    for (uint32_t leaf = first; leaf != 0;) {
        if (leaf == stop) return RunEnd::ReachedStop;
        if (++visited > longest) {
            return fail(integrity("leaf chain longer than db_size=" + std::to_string(db_size) + " (sibling cycle)"));
        }
        const PageView img = VUV_TRY(reader.page(leaf));
        const bool interior = VUV_TRY(page_kind(img));
        if (interior) return fail(integrity("leaf chain reaches interior page " + std::to_string(leaf)));
        const size_t n = VUV_TRY(checked_u16(img, NODE_CELL_COUNT));
        if (!VUV_TRY(visit(img, n))) return RunEnd::Stopped;
        leaf = VUV_TRY(get_sibling(img));
    }
    return RunEnd::ChainEnd;
}

Result<std::optional<uint32_t>, StoreError> halving_leaf(Pager& pager, uint32_t root, size_t min_leaves) {
    // One level of the tree at a time, left to right, with the separator keys between
    // neighbouring pages, until a level holds at least min_leaves pages: a level of k
    // pages stands over at least k leaves, and its middle separator cuts them (and, the
    // tree being balanced, the leaves below them) about in half.
    std::vector<uint32_t> level{root};
    std::vector<int64_t> separators;
    for (size_t depth = 0; depth <= MAX_TREE_DEPTH; ++depth) {
        std::vector<uint32_t> next;
        std::vector<int64_t> next_separators;
        bool leaves = false;
        for (size_t i = 0; i < level.size() && !leaves; ++i) {
            if (i > 0) next_separators.push_back(separators[i - 1]);
            VUV_CHECK(pager.with_page(level[i], [&](PageView img) -> Result<void, StoreError> {
                if (!VUV_TRY(page_kind(img))) {
                    leaves = true;
                    return {};
                }
                const size_t n = VUV_TRY(checked_u16(img, NODE_CELL_COUNT));
                for (size_t j = 0; j < n; ++j) {
                    const uint16_t ptr = VUV_TRY(interior_cell_ptr(img, j));
                    next.push_back(read_u32(img, ptr));
                    next_separators.push_back(VUV_TRY(interior_key_at(img, j)));
                }
                next.push_back(VUV_TRY(checked_u32(img, NODE_RIGHT_POINTER)));
                return {};
            }));
        }
        // The level's pages are leaves, and fewer than min_leaves of them.
        if (leaves) return std::optional<uint32_t>{};
        level = std::move(next);
        separators = std::move(next_separators);
        if (level.size() >= std::max<size_t>(min_leaves, 2)) {
            const LeafProbe p = VUV_TRY(Cursor(pager, root).probe(separators[level.size() / 2 - 1]));
            return std::optional<uint32_t>(p.page);
        }
    }
    return std::optional<uint32_t>{};
}

Result<std::span<const uint8_t>, StoreError> leaf_cell_value(Pager& pager, PageView leaf, const LeafCell& cell,
                                                             Bytes& chain) {
    if (!cell.spilled) return inline_payload(leaf, cell);
    const uint32_t head = VUV_TRY(read_spilled_pointer(leaf, cell.payload_off));
    VUV_CHECK(read_overflow_chain_into(pager, head, cell.value_len, chain, true));
    return std::span<const uint8_t>(chain);
}

}  // namespace vuv::store::btree
