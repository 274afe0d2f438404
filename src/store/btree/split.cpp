#include "store/btree/split.hpp"

#include "common/invariant.hpp"
#include "common/varint.hpp"
#include "store/btree/even_split.hpp"
#include "store/btree/leaf_edit.hpp"
#include "store/freelist.hpp"
#include "store/overflow.hpp"
#include "store/pager.hpp"

#include <algorithm>
#include <string>

namespace vuv::store::btree {

namespace {

// The raw bytes of every cell of a leaf, validated, in order.
Result<std::vector<PageView>, StoreError> leaf_cells(PageView leaf) {
    LeafHeader h = VUV_TRY(read_leaf_header(leaf));
    std::vector<PageView> cells;
    cells.reserve(h.cell_count);
    for (size_t i = 0; i < h.cell_count; ++i) cells.push_back(VUV_TRY(raw_leaf_cell_bytes(leaf, i)));
    return cells;
}

// The groups of a leaf split, in order, cover every cell once, none is empty and each
// fits one page.
[[maybe_unused]] bool groups_cover_and_fit(std::span<const RawCell> cells,
                                           std::span<const std::pair<size_t, size_t>> groups) {
    size_t next = 0;
    for (auto [b, e] : groups) {
        if (b != next || e <= b || raw_used(cells.subspan(b, e - b)) > USABLE_END) return false;
        next = e;
    }
    return next == cells.size();
}

// The key of cell index is larger than the one before it and, for a new cell, smaller than
// the one after it. This holds on any page, damaged or not: the position came from a
// binary search, which stops right after a smaller key and, when it stops inside the leaf,
// right at a key not smaller (for a new cell, larger, since the key was absent).
[[maybe_unused]] bool key_between_neighbours(PageView page, size_t index, bool replaced) {
    const size_t n = read_u16(page, NODE_CELL_COUNT);
    const auto k = leaf_key_at(page, index);
    if (!k) return false;
    if (index > 0) {
        const auto before = leaf_key_at(page, index - 1);
        if (!before || *before >= *k) return false;
    }
    if (!replaced && index + 1 < n) {
        const auto after = leaf_key_at(page, index + 1);
        if (!after || *after <= *k) return false;
    }
    return true;
}

size_t total_size(std::span<const PageView> cells) {
    size_t s = 0;
    for (const PageView& c : cells) s += c.size();
    return s;
}

}  // namespace

Result<Bytes, StoreError> rebuild_leaf_excluding(PageView leaf, size_t index, uint32_t right_sibling) {
    std::vector<PageView> cells = VUV_TRY(leaf_cells(leaf));
    if (index < cells.size()) cells.erase(cells.begin() + static_cast<ptrdiff_t>(index));
    return write_leaf_from_raw(cells, right_sibling);
}

Result<bool, StoreError> Cursor::insert(int64_t key, std::span<const uint8_t> value) {
    // Most inserts change one leaf without splitting it: that leaf is edited in place in
    // the cache (leaf_edit.hpp), no page is copied. The fit is decided before anything is
    // written (an overflow chain freed or allocated), from the same free-space figure the
    // edit uses, so the rebuilding path below never starts after a side effect.
    LeafProbe pr = VUV_TRY(probe(key));
    const size_t cell_size = on_page_cell_size(key, value.size());
    const auto edit_in_place = [&](bool replace, PageView cell) -> Result<void, StoreError> {
        bool done = VUV_TRY(pager_.modify_page(pr.page, [&](std::span<uint8_t> img) -> Result<bool, StoreError> {
            const bool edited = VUV_TRY(replace ? leaf_replace_cell_in_place(img, pr.pos, cell)
                                                : leaf_insert_cell_in_place(img, pr.pos, cell));
            VUV_ASSERT(!edited || key_between_neighbours(img, pr.pos, replace),
                       "a cell goes where the leaf's binary search put it, after a smaller key and, when new, "
                       "before a larger one");
            return edited;
        }));
        if (!done) return fail(integrity("insert: leaf " + std::to_string(pr.page) + " lost room it had"));
        return {};
    };
    if (pr.found) {
        const size_t old_size = pr.cell.end - pr.cell.start;
        if (cell_size <= old_size + pr.free) {
            if (pr.cell.spilled) VUV_CHECK(free_overflow_chain(pager_, pr.overflow));
            Bytes cell = VUV_TRY(encode_new_cell(pager_, key, value));
            VUV_CHECK(edit_in_place(true, cell));
            return false;
        }
    } else if (cell_size + 2 <= pr.free && pr.count < leaf_max_cells()) {
        Bytes cell = VUV_TRY(encode_new_cell(pager_, key, value));
        VUV_CHECK(edit_in_place(false, cell));
        return true;
    }

    LeafPosition lp = VUV_TRY(move_to(key));
    PageView leaf(lp.image);
    uint32_t sibling = VUV_TRY(get_sibling(leaf));
    std::vector<PageView> cells = VUV_TRY(leaf_cells(leaf));
    size_t n = cells.size();
    size_t bytes = total_size(cells);
    size_t new_size = on_page_cell_size(key, value.size());

    if (lp.found) {
        LeafCell old = VUV_TRY(read_leaf_cell_raw(leaf, lp.pos));
        if (old.spilled) {
            uint32_t first = VUV_TRY(read_spilled_pointer(leaf, old.payload_off));
            VUV_CHECK(free_overflow_chain(pager_, first));
        }
        // The cell-count limit does not apply: the count does not change.
        if (leaf_used_bytes(n, bytes - cells[lp.pos].size() + new_size) <= USABLE_END) {
            Bytes cell = VUV_TRY(encode_new_cell(pager_, key, value));
            cells[lp.pos] = cell;
            Bytes img = VUV_TRY(write_leaf_from_raw(cells, sibling));
            VUV_CHECK(pager_.write_page(lp.page, img));
        } else {
            cells.erase(cells.begin() + static_cast<ptrdiff_t>(lp.pos));
            Bytes img = VUV_TRY(write_leaf_from_raw(cells, sibling));
            VUV_CHECK(pager_.write_page(lp.page, img));
            VUV_CHECK(leaf_split_and_insert(pager_, path_, lp.page, key, value));
        }
        return false;
    }

    if (leaf_used_bytes(n + 1, bytes + new_size) <= USABLE_END && n < leaf_max_cells()) {
        Bytes cell = VUV_TRY(encode_new_cell(pager_, key, value));
        cells.insert(cells.begin() + static_cast<ptrdiff_t>(lp.pos), cell);
        Bytes img = VUV_TRY(write_leaf_from_raw(cells, sibling));
        VUV_CHECK(pager_.write_page(lp.page, img));
    } else {
        VUV_CHECK(leaf_split_and_insert(pager_, path_, lp.page, key, value));
    }
    return true;
}

Result<void, StoreError> write_leaf_group(Pager& pager, uint32_t page, std::span<const RawCell> cells,
                                          uint32_t right_sibling) {
    return write_raw_leaf(pager, page, cells, right_sibling);
}

Result<void, StoreError> leaf_split_and_insert(Pager& pager, Path& path, uint32_t leaf, int64_t key,
                                               std::span<const uint8_t> value) {
    PageImage img = VUV_TRY(pager.read_page(leaf));
    // Cells move verbatim: a spilled cell keeps its overflow chain where it is.
    std::vector<RawCell> cells = VUV_TRY(read_raw_cells(img));
    auto at = std::lower_bound(cells.begin(), cells.end(), key, [](const RawCell& c, int64_t k) { return c.key < k; });
    size_t at_index = static_cast<size_t>(at - cells.begin());
    Bytes cell = VUV_TRY(encode_new_cell(pager, key, value));
    cells.insert(cells.begin() + static_cast<ptrdiff_t>(at_index), RawCell{key, std::move(cell)});

    for (const RawCell& c : cells)
        if (leaf_used_bytes(1, c.bytes.size()) > USABLE_END)
            return fail(integrity("leaf split: a single cell exceeds one page"));

    std::vector<std::pair<size_t, size_t>> groups;  // [begin, end)
    const bool appended = at_index + 1 == cells.size();
    if (!appended && raw_used(cells) > USABLE_END) {
        // A cell landing inside the leaf: cut at the most even point. The greedy cut below
        // would leave the first page full, so random-order inserts would split that page
        // again on the next insert and fill the file with nearly empty leaves. A cell
        // landing first goes alone to the left when the rest still fits one page.
        std::span<const RawCell> rest = std::span<const RawCell>(cells).subspan(1);
        if (at_index == 0 && raw_used(rest) <= USABLE_END) {
            groups = {{0, 1}, {1, cells.size()}};
        } else if (auto s = byte_midpoint_split(cells)) {
            groups = {{0, *s}, {*s, cells.size()}};
        }
    }
    if (groups.empty()) {
        // Greedy cut: fill each group as far as it goes. Appends (ascending keys) leave
        // every leaf but the last full.
        size_t begin = 0, used_cells = 0, used_bytes = 0;
        for (size_t i = 0; i < cells.size(); ++i) {
            size_t sz = cells[i].bytes.size();
            if (used_cells == 0 || leaf_used_bytes(used_cells + 1, used_bytes + sz) <= USABLE_END) {
                ++used_cells;
                used_bytes += sz;
                continue;
            }
            groups.emplace_back(begin, i);
            begin = i;
            used_cells = 1;
            used_bytes = sz;
        }
        groups.emplace_back(begin, cells.size());
    }

    uint32_t sibling = VUV_TRY(get_sibling(img));
    std::span<const RawCell> all(cells);
    VUV_ASSERT(groups_cover_and_fit(all, groups),
               "a leaf split must leave every cell in exactly one non-empty group that fits one page");
    if (groups.size() == 1) return write_leaf_group(pager, leaf, all, sibling);

    std::vector<uint32_t> pages{leaf};
    for (size_t g = 1; g < groups.size(); ++g) pages.push_back(VUV_TRY(alloc_page(pager)));
    for (size_t g = 0; g < groups.size(); ++g) {
        uint32_t next = g + 1 < groups.size() ? pages[g + 1] : sibling;
        auto [b, e] = groups[g];
        VUV_CHECK(write_leaf_group(pager, pages[g], all.subspan(b, e - b), next));
    }
    std::vector<int64_t> separators;
    for (size_t g = 1; g < groups.size(); ++g) separators.push_back(cells[groups[g].first].key);

    if (path.empty()) return root_from_children(pager, pages, separators);
    PathEntry parent = path.back();
    path.pop_back();
    return insert_run_into_interior(pager, path, parent.page, leaf, std::span(pages).subspan(1), separators);
}

Result<void, StoreError> insert_run_into_interior(Pager& pager, Path& path, uint32_t parent, uint32_t old_child,
                                                  std::span<const uint32_t> new_children,
                                                  std::span<const int64_t> new_separators) {
    PageImage img = VUV_TRY(pager.read_page(parent));
    bool interior = VUV_TRY(page_kind(img));
    if (!interior) return fail(integrity("split: old child not found in parent"));
    InteriorNode node = VUV_TRY(read_interior_node(img));
    auto it = std::find(node.children.begin(), node.children.end(), old_child);
    if (it == node.children.end()) return fail(integrity("split: old child not found in parent"));
    size_t i = static_cast<size_t>(it - node.children.begin());

    std::vector<int64_t> keys(node.keys.begin(), node.keys.begin() + static_cast<ptrdiff_t>(i));
    keys.insert(keys.end(), new_separators.begin(), new_separators.end());
    keys.insert(keys.end(), node.keys.begin() + static_cast<ptrdiff_t>(i), node.keys.end());
    std::vector<uint32_t> children(node.children.begin(), node.children.begin() + static_cast<ptrdiff_t>(i) + 1);
    children.insert(children.end(), new_children.begin(), new_children.end());
    children.insert(children.end(), node.children.begin() + static_cast<ptrdiff_t>(i) + 1, node.children.end());
    bool appended = i + 1 == node.children.size();
    return write_interior_or_split(pager, path, parent, std::move(keys), std::move(children), appended);
}

Result<void, StoreError> write_interior_or_split(Pager& pager, Path& path, uint32_t page, std::vector<int64_t> keys,
                                                 std::vector<uint32_t> children, bool appended) {
    if (keys.size() <= leaf_max_cells() && interior_fits(keys)) {
        Bytes img = VUV_TRY(write_interior_node(keys, children));
        return pager.write_page(page, img);
    }
    return interior_split_and_insert(pager, path, page, std::move(keys), std::move(children), appended);
}

Result<void, StoreError> interior_split_and_insert(Pager& pager, Path& path, uint32_t page, std::vector<int64_t> keys,
                                                   std::vector<uint32_t> children, bool appended) {
    if (children.size() != keys.size() + 1)
        return fail(integrity("interior node: " + std::to_string(children.size()) + " children for " +
                              std::to_string(keys.size()) + " keys"));
    const size_t limit = leaf_max_cells();
    struct Group {
        std::vector<int64_t> keys;
        std::vector<uint32_t> children;
        size_t key_bytes = 0;  // sum of (4 + varint size) over keys
    };
    std::vector<Group> groups;
    std::vector<int64_t> promoted;
    if (!appended) {
        // Keys added inside the node: split at the most even pivot, for the same reason
        // as leaves (a greedy cut would leave a full node that splits again at once).
        if (auto p = interior_byte_midpoint(keys)) {
            auto mid = static_cast<ptrdiff_t>(*p);
            groups.push_back({{keys.begin(), keys.begin() + mid}, {children.begin(), children.begin() + mid + 1}, 0});
            groups.push_back({{keys.begin() + mid + 1, keys.end()}, {children.begin() + mid + 1, children.end()}, 0});
            promoted.push_back(keys[*p]);
        }
    }
    const bool greedy = groups.empty();
    if (greedy) {
        groups.resize(1);
        groups[0].children.push_back(children[0]);
    }
    for (size_t j = 0; greedy && j < keys.size(); ++j) {
        Group& g = groups.back();
        size_t kb = 4 + varint_len(static_cast<uint64_t>(keys[j]));
        size_t m = g.keys.size();
        bool too_big = HEADER_SIZE + 2 * (m + 1) + g.key_bytes + kb > USABLE_END;
        if (m >= 1 && (too_big || m >= limit)) {
            promoted.push_back(keys[j]);
            Group next;
            next.children.push_back(children[j + 1]);
            groups.push_back(std::move(next));
        } else {
            g.keys.push_back(keys[j]);
            g.children.push_back(children[j + 1]);
            g.key_bytes += kb;
        }
    }
    // The greedy cut can leave a last group with one child and no key (the last key was
    // promoted). Such a node routes everything to its only child, so the leaves below it
    // have no sibling to borrow from or merge with and later deletes would fail. Take the
    // previous group's last key down instead, or fold the group back when the previous
    // group has a single key (only possible with a cell limit of 0 or 1).
    if (groups.size() >= 2 && groups.back().keys.empty()) {
        Group& prev = groups[groups.size() - 2];
        Group& last = groups.back();
        if (prev.keys.size() >= 2) {
            last.keys.insert(last.keys.begin(), promoted.back());
            last.children.insert(last.children.begin(), prev.children.back());
            promoted.back() = prev.keys.back();
            prev.keys.pop_back();
            prev.children.pop_back();
        } else {
            prev.keys.push_back(promoted.back());
            prev.children.push_back(last.children.front());
            promoted.pop_back();
            groups.pop_back();
        }
    }
    VUV_ASSERT(promoted.size() + 1 == groups.size(), "an interior split promotes one key between two groups");
    for ([[maybe_unused]] const Group& g : groups)
        VUV_ASSERT(g.children.size() == g.keys.size() + 1 && !g.children.empty(),
                   "every node of an interior split routes to one more child than it has keys");
    if (groups.size() == 1) {
        Bytes img = VUV_TRY(write_interior_node(groups[0].keys, groups[0].children));
        return pager.write_page(page, img);
    }
    std::vector<uint32_t> pages{page};
    for (size_t g = 1; g < groups.size(); ++g) pages.push_back(VUV_TRY(alloc_page(pager)));
    for (size_t g = 0; g < groups.size(); ++g) {
        Bytes img = VUV_TRY(write_interior_node(groups[g].keys, groups[g].children));
        VUV_CHECK(pager.write_page(pages[g], img));
    }
    if (path.empty()) return root_from_children(pager, pages, promoted);
    PathEntry parent = path.back();
    path.pop_back();
    return insert_run_into_interior(pager, path, parent.page, page, std::span(pages).subspan(1), promoted);
}

Result<void, StoreError> root_from_children(Pager& pager, std::span<const uint32_t> pages,
                                            std::span<const int64_t> separators) {
    uint32_t root = pages[0];
    uint32_t f = VUV_TRY(alloc_page(pager));
    PageImage img = VUV_TRY(pager.read_page(root));
    VUV_CHECK(pager.write_page(f, img));
    std::vector<uint32_t> children{f};
    children.insert(children.end(), pages.begin() + 1, pages.end());
    // Groups of a split root can be more than one page of separators only in theory (a
    // page splits into a handful of groups); write_interior_or_split would recurse on the
    // root itself, so a node that does not fit is an error here.
    Bytes root_img = VUV_TRY(write_interior_node(separators, children));
    return pager.write_page(root, root_img);
}

}  // namespace vuv::store::btree
