/*
 * Deletes a key from a B-tree and restores the tree's fill afterwards. Cursor::remove finds the
 * leaf, removes the cell (freeing any overflow chain), and calls rebalance_leaf when the leaf
 * underflows. rebalance_leaf borrows a cell from a sibling when one can spare it; otherwise it
 * merges with a sibling or splits the pair evenly. Merges remove a separator from the parent,
 * which can make the parent underflow in turn. check_interior_underflow and merge_interior_nodes
 * then repeat the same pattern one level up. Each level takes its parent off the back of a shared
 * Path. shrink_root_if_needed finally collapses a root left with one child.
 */
#include "store/btree/delete.hpp"

#include "store/btree/even_split.hpp"
#include "store/btree/split.hpp"
#include "store/freelist.hpp"
#include "store/overflow.hpp"
#include "store/pager.hpp"

#include <algorithm>
#include <string>

namespace vuv::store::btree {

namespace {

constexpr size_t HALF_PAGE = USABLE_END / 2 - 1;  // a page at or below this many used bytes underflows

// A limit below DEFAULT_LEAF_MAX_CELLS switches the lending rules, and adds a cell-count test to
// the underflow rules, alongside the byte rules.
bool capped(size_t limit) { return limit <= DEFAULT_LEAF_MAX_CELLS - 1; }

// Counts taken from one leaf. used adds 2 pointer bytes plus the cell's size for every cell.
// first_size and last_size are the sizes of the cells a borrow to the left or right neighbour
// would move.
struct LeafStats {
    size_t cells = 0;
    size_t used = HEADER_SIZE;
    size_t first_size = 0;
    size_t last_size = 0;
    uint32_t sibling = 0;
};

// Fails with Integrity when handed an interior page, because a sibling found through a parent must
// be at the leaf's level.
Result<LeafStats, StoreError> leaf_stats(PageView leaf) {
    bool interior = VUV_TRY(page_kind(leaf));
    if (interior) return fail(integrity("rebalance_leaf: sibling is not a leaf"));
    LeafHeader h = VUV_TRY(read_leaf_header(leaf));
    LeafStats s;
    s.cells = h.cell_count;
    s.sibling = VUV_TRY(get_sibling(leaf));
    for (size_t i = 0; i < h.cell_count; ++i) {
        PageView c = VUV_TRY(raw_leaf_cell_bytes(leaf, i));
        s.used += 2 + c.size();
        if (i == 0) s.first_size = c.size();
        s.last_size = c.size();
    }
    return s;
}

Result<InteriorNode, StoreError> read_interior(Pager& pager, uint32_t page) {
    PageImage img = VUV_TRY(pager.read_page(page));
    bool interior = VUV_TRY(page_kind(img));
    if (!interior) return fail(integrity("page " + std::to_string(page) + " is not an interior page"));
    return read_interior_node(img);
}

// The parent of `child`, taken off the path and read, checked to hold child where the path
// says it does, with child's neighbours under it.
struct ParentOf {
    uint32_t page;
    size_t index;  // of child among the parent's children
    InteriorNode node;
    std::optional<uint32_t> left, right;
};

// Consumes the last path entry, so the next call up the tree sees the grandparent at the back. If
// the recorded child index no longer names child, the path is stale or the file is damaged, and
// the call fails rather than editing the wrong node.
Result<ParentOf, StoreError> pop_parent(Pager& pager, Path& path, uint32_t child, const char* caller) {
    const PathEntry entry = path.back();
    path.pop_back();
    ParentOf p{entry.page, entry.child_index, VUV_TRY(read_interior(pager, entry.page)), std::nullopt, std::nullopt};
    const std::vector<uint32_t>& children = p.node.children;
    if (p.index >= children.size() || children[p.index] != child)
        return fail(integrity(std::string(caller) + ": parent child index mismatch"));
    if (p.index + 1 < children.size()) p.right = children[p.index + 1];
    if (p.index > 0) p.left = children[p.index - 1];
    return p;
}

// Writes without splitting. Callers use it only where the node's keys are unchanged or fewer, or
// where interior_fits already approved the new key list.
Result<void, StoreError> write_node(Pager& pager, uint32_t page, const InteriorNode& node) {
    Bytes img = VUV_TRY(write_interior_node(node.keys, node.children));
    return pager.write_page(page, img);
}

// A leaf's cells, moved verbatim (spilled cells keep their chains), and its sibling.
struct LeafCells {
    std::vector<RawCell> cells;
    uint32_t sibling;
};
Result<LeafCells, StoreError> take_leaf(Pager& pager, uint32_t page) {
    PageImage img = VUV_TRY(pager.read_page(page));
    bool interior = VUV_TRY(page_kind(img));
    if (interior) return fail(integrity("page " + std::to_string(page) + " is not a leaf page"));
    LeafCells out;
    out.cells = VUV_TRY(read_raw_cells(img));
    out.sibling = VUV_TRY(get_sibling(img));
    return out;
}

// Moves the right sibling's first cell to the end of leaf. The new separator at index is the right
// sibling's new first key. Two cells are required so the lender never becomes empty. Both leaves
// are written before the parent is touched.
Result<void, StoreError> borrow_from_right_leaf(Pager& pager, Path& path, uint32_t leaf, uint32_t right,
                                                uint32_t parent, size_t index) {
    LeafCells l = VUV_TRY(take_leaf(pager, leaf));
    LeafCells r = VUV_TRY(take_leaf(pager, right));
    if (r.cells.size() < 2) return fail(integrity("borrow: right sibling has too few cells"));
    l.cells.push_back(std::move(r.cells.front()));
    r.cells.erase(r.cells.begin());
    VUV_CHECK(write_raw_leaf(pager, leaf, l.cells, l.sibling));
    VUV_CHECK(write_raw_leaf(pager, right, r.cells, r.sibling));
    return update_parent_separator(pager, path, parent, index, r.cells.front().key);
}

// Mirror of the right-hand borrow: the left sibling's last cell becomes leaf's first cell. The
// separator to leaf's left, index - 1, becomes that cell's key.
Result<void, StoreError> borrow_from_left_leaf(Pager& pager, Path& path, uint32_t leaf, uint32_t left, uint32_t parent,
                                               size_t index) {
    LeafCells lf = VUV_TRY(take_leaf(pager, left));
    LeafCells c = VUV_TRY(take_leaf(pager, leaf));
    if (lf.cells.size() < 2) return fail(integrity("borrow: left sibling has too few cells"));
    c.cells.insert(c.cells.begin(), std::move(lf.cells.back()));
    lf.cells.pop_back();
    VUV_CHECK(write_raw_leaf(pager, left, lf.cells, lf.sibling));
    VUV_CHECK(write_raw_leaf(pager, leaf, c.cells, c.sibling));
    return update_parent_separator(pager, path, parent, index - 1, c.cells.front().key);
}

// Builds the key list a node would have after receiving a separator, at its front or its back, so
// its size can be checked before anything is changed.
std::vector<int64_t> with_key(std::span<const int64_t> keys, int64_t k, bool front) {
    std::vector<int64_t> out;
    out.reserve(keys.size() + 1);
    if (front) out.push_back(k);
    out.insert(out.end(), keys.begin(), keys.end());
    if (!front) out.push_back(k);
    return out;
}

}  // namespace

// Empty leaves always underflow. In capped mode both tests apply, so with limit 4 a one-cell leaf
// underflows (1 < 2) whatever its byte count.
bool leaf_underflows(size_t used_bytes, size_t cells, size_t limit) {
    if (cells == 0) return true;
    if (used_bytes <= HALF_PAGE) return true;
    return capped(limit) && cells < limit / 2;
}

// Uncapped: the lender must keep a cell and stay above HALF_PAGE after losing the cell's bytes and
// its 2-byte pointer. Capped, with limit 4, only a leaf holding 3 or more cells lends.
bool leaf_can_lend(size_t used_bytes, size_t cells, size_t lent_cell_size, size_t limit) {
    if (capped(limit)) return cells > std::max<size_t>(limit / 2, 1);
    return cells >= 2 && used_bytes - 2 - lent_cell_size >= HALF_PAGE + 1;
}

// Also used for interior nodes with the leaf cell limit. A node with no keys has one child, so it
// always underflows.
bool interior_underflows(std::span<const int64_t> keys, size_t limit) {
    if (keys.empty()) return true;
    if (capped(limit)) return keys.size() < limit / 2;
    return interior_used_bytes(keys) <= HALF_PAGE;
}

bool interior_can_lend(std::span<const int64_t> keys, size_t lent_index, size_t limit) {
    // A lender keeps at least one key: a node left with none has a single child, and
    // the pages below it would have no sibling to rebalance with.
    if (capped(limit)) return keys.size() > std::max<size_t>(limit / 2, 1);
    // In byte mode the lender is tested as it would be after losing the key at lent_index.
    if (keys.size() < 2 || lent_index >= keys.size()) return false;
    std::vector<int64_t> rest(keys.begin(), keys.end());
    rest.erase(rest.begin() + static_cast<ptrdiff_t>(lent_index));
    return !interior_underflows(rest, limit);
}

// move_to records path_. When it is empty, the leaf is the root, which has no siblings and is left
// to shrink_root_if_needed.
Result<bool, StoreError> Cursor::remove(int64_t key) {
    LeafPosition lp = VUV_TRY(move_to(key));
    bool removed = VUV_TRY(remove_cell_from_leaf(pager_, lp.page, lp.image, key));
    if (!removed) return false;
    if (!path_.empty()) {
        // Reread because lp.image still holds the cell just removed.
        PageImage img = VUV_TRY(pager_.read_page(lp.page));
        LeafStats s = VUV_TRY(leaf_stats(img));
        if (leaf_underflows(s.used, s.cells, leaf_max_cells())) {
            // rebalance_leaf pops entries as it climbs, so it works on a copy and path_ keeps the
            // recorded descent.
            Path copy = path_;
            VUV_CHECK(rebalance_leaf(pager_, copy, lp.page));
        }
    }
    // Runs after every successful removal, even without a rebalance. A merge may have left the
    // root with no keys.
    VUV_CHECK(shrink_root_if_needed(pager_, root_));
    return true;
}

// Returns false and writes nothing when key is absent. The overflow chain is freed before the leaf
// is rewritten, while the cell still points at it. The rebuilt leaf keeps its right-sibling link,
// so leaf chains stay intact.
Result<bool, StoreError> remove_cell_from_leaf(Pager& pager, uint32_t leaf, const PageImage& image, int64_t key) {
    size_t n = VUV_TRY(checked_u16(image, NODE_CELL_COUNT));
    auto [pos, found] = VUV_TRY(leaf_lower_bound(image, n, key));
    if (!found) return false;
    LeafCell c = VUV_TRY(read_leaf_cell_raw(image, pos));
    if (c.spilled) {
        uint32_t first = VUV_TRY(read_spilled_pointer(image, c.payload_off));
        VUV_CHECK(free_overflow_chain(pager, first));
    }
    uint32_t sibling = VUV_TRY(get_sibling(image));
    Bytes img = VUV_TRY(rebuild_leaf_excluding(image, pos, sibling));
    VUV_CHECK(pager.write_page(leaf, img));
    return true;
}

Result<void, StoreError> rebalance_leaf(Pager& pager, Path& path, uint32_t leaf) {
    if (path.empty()) return {};
    const ParentOf pe = VUV_TRY(pop_parent(pager, path, leaf, "rebalance_leaf"));
    const size_t i = pe.index;
    const std::optional<uint32_t> right = pe.right, left = pe.left;
    const size_t limit = leaf_max_cells();
    PageImage img = VUV_TRY(pager.read_page(leaf));
    LeafStats me = VUV_TRY(leaf_stats(img));

    // The right sibling is tried first. The extra check that leaf has room for the borrowed cell
    // guards against a byte-light leaf next to a lender with a large first cell.
    if (right) {
        PageImage rimg = VUV_TRY(pager.read_page(*right));
        LeafStats r = VUV_TRY(leaf_stats(rimg));
        if (r.cells > 0 && leaf_can_lend(r.used, r.cells, r.first_size, limit) &&
            me.used + 2 + r.first_size <= USABLE_END)
            return borrow_from_right_leaf(pager, path, leaf, *right, pe.page, i);
    }
    if (!left) {
        // A parent with a single child (which files written by other versions may hold)
        // leaves nothing to rebalance with; the leaf stays as it is, which is still a
        // valid tree, rather than failing the delete.
        if (!right) return {};
        return merge_leaves(pager, path, leaf, *right, pe.page, i);
    }
    PageImage limg = VUV_TRY(pager.read_page(*left));
    LeafStats l = VUV_TRY(leaf_stats(limg));
    if (l.cells > 0 && leaf_can_lend(l.used, l.cells, l.last_size, limit) && me.used + 2 + l.last_size <= USABLE_END)
        return borrow_from_left_leaf(pager, path, leaf, *left, pe.page, i);
    // With both siblings unable to lend, merging with the right keeps leaf as the surviving left
    // page. Only the last child of a parent merges into its left sibling, whose separator is i -
    // 1.
    if (right) return merge_leaves(pager, path, leaf, *right, pe.page, i);
    return merge_leaves(pager, path, *left, leaf, pe.page, i - 1);
}

// left must be the child at left_index and right the one after it, with right following left in
// the leaf chain. When all cells fit in one page, left takes them and inherits right's sibling
// link. right is freed, and the separator left_index and child left_index + 1 leave the parent.
// Otherwise the cells are redivided at the byte midpoint and the parent keeps both children under
// a new separator.
Result<void, StoreError> merge_leaves(Pager& pager, Path& path, uint32_t left, uint32_t right, uint32_t parent,
                                      size_t left_index) {
    LeafCells a = VUV_TRY(take_leaf(pager, left));
    LeafCells b = VUV_TRY(take_leaf(pager, right));
    std::vector<RawCell> all = std::move(a.cells);
    for (RawCell& c : b.cells) all.push_back(std::move(c));
    if (raw_used(all) <= USABLE_END) {
        VUV_CHECK(write_raw_leaf(pager, left, all, b.sibling));
        VUV_CHECK(free_page(pager, right));
        return remove_from_parent(pager, path, parent, left_index, left_index + 1);
    }
    size_t s = VUV_TRY(byte_midpoint_split(all));
    std::span<const RawCell> cells(all);
    // The chain stays left -> right -> b.sibling, and the separator becomes the first key now in
    // right, all[s].
    VUV_CHECK(write_raw_leaf(pager, left, cells.subspan(0, s), right));
    VUV_CHECK(write_raw_leaf(pager, right, cells.subspan(s), b.sibling));
    return update_parent_separator(pager, path, parent, left_index, all[s].key);
}

// A replacement key can encode longer than the old one, so the parent may now overflow. It is
// written through the splitting path, which can push a key further up using path.
Result<void, StoreError> update_parent_separator(Pager& pager, Path& path, uint32_t parent, size_t key_index,
                                                 int64_t new_key) {
    InteriorNode node = VUV_TRY(read_interior(pager, parent));
    if (key_index >= node.keys.size())
        return fail(integrity("update_parent_separator: key index " + std::to_string(key_index) + " out of range"));
    node.keys[key_index] = new_key;
    return write_interior_or_split(pager, path, parent, std::move(node.keys), std::move(node.children));
}

// With the path exhausted, the parent is the root. Underflow is not checked for it, and a root
// left with no keys is collapsed later by shrink_root_if_needed.
Result<void, StoreError> remove_from_parent(Pager& pager, Path& path, uint32_t parent, size_t key_index,
                                            size_t child_index) {
    InteriorNode node = VUV_TRY(read_interior(pager, parent));
    if (key_index >= node.keys.size() || child_index >= node.children.size())
        return fail(integrity("remove_from_parent: index out of range"));
    node.keys.erase(node.keys.begin() + static_cast<ptrdiff_t>(key_index));
    node.children.erase(node.children.begin() + static_cast<ptrdiff_t>(child_index));
    VUV_CHECK(write_node(pager, parent, node));
    if (path.empty()) return {};
    if (interior_underflows(node.keys, leaf_max_cells())) return check_interior_underflow(pager, path, parent);
    return {};
}

// Rotates a key through the grandparent when a sibling can spare one. With a right sibling, the
// grandparent's separator g moves down to the end of node. The right sibling's first child moves
// across, and its first key replaces separator g. The left case mirrors this with separator g - 1.
// With neither sibling able to lend, the nodes are merged.
Result<void, StoreError> check_interior_underflow(Pager& pager, Path& path, uint32_t node_page) {
    if (path.empty()) return {};
    ParentOf pe = VUV_TRY(pop_parent(pager, path, node_page, "check_interior_underflow"));
    InteriorNode& gp = pe.node;
    const size_t g = pe.index;
    InteriorNode node = VUV_TRY(read_interior(pager, node_page));
    const size_t limit = leaf_max_cells();
    const std::optional<uint32_t> right = pe.right, left = pe.left;

    if (right) {
        InteriorNode r = VUV_TRY(read_interior(pager, *right));
        if (!r.keys.empty() && interior_can_lend(r.keys, 0, limit) &&
            interior_fits(with_key(node.keys, gp.keys[g], false))) {
            node.keys.push_back(gp.keys[g]);
            node.children.push_back(r.children.front());
            gp.keys[g] = r.keys.front();
            r.keys.erase(r.keys.begin());
            r.children.erase(r.children.begin());
            VUV_CHECK(write_node(pager, node_page, node));
            VUV_CHECK(write_node(pager, *right, r));
            return write_interior_or_split(pager, path, pe.page, std::move(gp.keys), std::move(gp.children));
        }
    }
    if (left) {
        InteriorNode l = VUV_TRY(read_interior(pager, *left));
        if (!l.keys.empty() && interior_can_lend(l.keys, l.keys.size() - 1, limit) &&
            interior_fits(with_key(node.keys, gp.keys[g - 1], true))) {
            node.keys.insert(node.keys.begin(), gp.keys[g - 1]);
            node.children.insert(node.children.begin(), l.children.back());
            gp.keys[g - 1] = l.keys.back();
            l.keys.pop_back();
            l.children.pop_back();
            VUV_CHECK(write_node(pager, *left, l));
            VUV_CHECK(write_node(pager, node_page, node));
            return write_interior_or_split(pager, path, pe.page, std::move(gp.keys), std::move(gp.children));
        }
    }
    // A node with no sibling under its parent is left as it is, like the single-child leaf case.
    if (right) return merge_interior_nodes(pager, path, node_page, *right, pe.page, g);
    if (left) return merge_interior_nodes(pager, path, *left, node_page, pe.page, g - 1);
    return {};
}

// j is the separator between left and right in parent. Keys are a's, then the separator, then b's.
// Children concatenate, so for a = [10], b = [30] and separator 20 the merged node has keys [10,
// 20, 30] and four children.
Result<void, StoreError> merge_interior_nodes(Pager& pager, Path& path, uint32_t left, uint32_t right, uint32_t parent,
                                              size_t j) {
    InteriorNode a = VUV_TRY(read_interior(pager, left));
    InteriorNode b = VUV_TRY(read_interior(pager, right));
    InteriorNode gp = VUV_TRY(read_interior(pager, parent));
    if (j >= gp.keys.size()) return fail(integrity("merge_interior_nodes: separator index out of range"));
    std::vector<int64_t> keys = a.keys;
    keys.push_back(gp.keys[j]);
    keys.insert(keys.end(), b.keys.begin(), b.keys.end());
    std::vector<uint32_t> children = a.children;
    children.insert(children.end(), b.children.begin(), b.children.end());
    const size_t limit = leaf_max_cells();

    // With a cell limit of 0 or 1 three keys may be too few to redistribute; merging past
    // the limit then keeps the tree valid, which matters more than the cap.
    bool can_redistribute = keys.size() >= 3 && interior_byte_midpoint(keys).has_value();
    // Merges when the keys fit in a page and either stay within the cell limit or are too few to
    // redistribute. The parent only loses an entry here, so write_node suffices and the underflow
    // check moves one level up.
    if (interior_fits(keys) && (keys.size() <= limit || !can_redistribute)) {
        VUV_CHECK(write_node(pager, left, InteriorNode{std::move(keys), std::move(children)}));
        VUV_CHECK(free_page(pager, right));
        gp.keys.erase(gp.keys.begin() + static_cast<ptrdiff_t>(j));
        gp.children.erase(gp.children.begin() + static_cast<ptrdiff_t>(j) + 1);
        VUV_CHECK(write_node(pager, parent, gp));
        if (!path.empty() && interior_underflows(gp.keys, limit)) return check_interior_underflow(pager, path, parent);
        return {};
    }
    // Otherwise the keys are redistributed and keys[p] goes up. With [10, 20, 30] and p = 1, left
    // gets [10] with two children, right gets [30] with two children, and 20 becomes separator j.
    size_t p = VUV_TRY(interior_byte_midpoint(keys));
    InteriorNode na{{keys.begin(), keys.begin() + static_cast<ptrdiff_t>(p)},
                    {children.begin(), children.begin() + static_cast<ptrdiff_t>(p) + 1}};
    InteriorNode nb{{keys.begin() + static_cast<ptrdiff_t>(p) + 1, keys.end()},
                    {children.begin() + static_cast<ptrdiff_t>(p) + 1, children.end()}};
    gp.keys[j] = keys[p];
    VUV_CHECK(write_node(pager, left, na));
    VUV_CHECK(write_node(pager, right, nb));
    return write_interior_or_split(pager, path, parent, std::move(gp.keys), std::move(gp.children));
}

// The root's page number is fixed, so collapsing a one-child root copies the child's image into
// the root page and frees the child. This repeats while the copied node is again an interior page
// with no keys. The round limit bounds this on a file whose pages form a long chain of empty
// nodes.
Result<void, StoreError> shrink_root_if_needed(Pager& pager, uint32_t root) {
    for (size_t round = 0; round <= MAX_TREE_DEPTH; ++round) {
        PageImage img = VUV_TRY(pager.read_page(root));
        bool interior = VUV_TRY(page_kind(img));
        if (!interior) return {};
        InteriorNode node = VUV_TRY(read_interior_node(img));
        if (!node.keys.empty()) return {};
        if (node.children.size() != 1)
            return fail(integrity("shrink_root: zero keys but " + std::to_string(node.children.size()) + " children"));
        uint32_t child = node.children[0];
        // Copying a page onto itself and then freeing it would free the root.
        if (child == root)
            return fail(integrity("shrink_root: root page " + std::to_string(root) + " is its own child"));
        PageImage cimg = VUV_TRY(pager.read_page(child));
        VUV_CHECK(pager.write_page(root, cimg));
        VUV_CHECK(free_page(pager, child));
    }
    return fail(integrity("shrink_root: tree under root " + std::to_string(root) + " is too deep"));
}

}  // namespace vuv::store::btree
