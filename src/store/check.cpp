#include "store/check.hpp"

#include "store/btree/cursor.hpp"
#include "store/btree/page.hpp"
#include "store/freelist.hpp"
#include "store/overflow.hpp"
#include "store/pager.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

namespace vuv::store {

namespace {

using namespace btree;

// Real trees are a handful of levels deep; a damaged file could chain pages into a path
// as long as the file, and the walk recurses, so it stops going down at this depth.
constexpr size_t MAX_CHECK_DEPTH = 64;
// Orphaned pages listed one line each; a line apiece for a sparse file's billions of
// pages would exhaust memory.
constexpr uint64_t MAX_ORPHAN_LINES = 100'000;

std::string page_list(const std::vector<uint32_t>& pages) {
    std::string s = "[";
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(pages[i]);
    }
    return s + "]";
}

std::vector<uint32_t> intersection(const std::set<uint32_t>& a, const std::set<uint32_t>& b) {
    std::vector<uint32_t> out;
    for (uint32_t p : a)
        if (b.count(p)) out.push_back(p);
    return out;
}

struct Run {
    Pager& pager;
    uint32_t db_size;
    std::vector<std::string> violations;
    std::set<uint32_t> tree_pages;
    std::set<uint32_t> overflow_pages;
    std::vector<uint32_t> leaf_order;

    void add(std::string line) { violations.push_back(std::move(line)); }

    std::optional<size_t> walk_tree(uint32_t p, size_t depth, std::optional<int64_t> lower,
                                    std::optional<int64_t> upper) {
        std::string pp = "page " + std::to_string(p) + ": ";
        if (p == 0 || p > db_size) {
            add(pp + "page number out of allocated range (db_size=" + std::to_string(db_size) + ")");
            return std::nullopt;
        }
        if (!tree_pages.insert(p).second) {
            add(pp + "referenced more than once (cycle or double-reference)");
            return std::nullopt;
        }
        auto img = pager.read_page(p);
        if (!img) {
            add(pp + "read error: " + img.error().message());
            return std::nullopt;
        }
        PageView page(*img);
        auto kind = page_kind(page);
        if (!kind) {
            add(pp + kind.error().message());
            return std::nullopt;
        }
        if (depth >= MAX_CHECK_DEPTH) {
            add(pp + "tree deeper than " + std::to_string(MAX_CHECK_DEPTH) + " levels; not descending further");
            return std::nullopt;
        }
        if (*kind) return walk_interior(p, page, depth, lower, upper);
        return walk_leaf(p, page, depth, lower, upper);
    }

    std::optional<size_t> walk_interior(uint32_t p, PageView page, size_t depth, std::optional<int64_t> lower,
                                        std::optional<int64_t> upper) {
        std::string pp = "page " + std::to_string(p) + ": ";
        auto node = read_interior_node(page);
        if (!node) {
            add(pp + "interior decode error: " + node.error().message());
            return std::nullopt;
        }
        const auto& keys = node->keys;
        const auto& children = node->children;
        for (size_t i = 1; i < keys.size(); ++i) {
            if (keys[i - 1] >= keys[i])
                add(pp + "interior keys not strictly in order at position " + std::to_string(i) + " (keys[" +
                    std::to_string(i - 1) + "]=" + std::to_string(keys[i - 1]) + ", keys[" + std::to_string(i) +
                    "]=" + std::to_string(keys[i]) + ")");
        }
        for (uint32_t c : children) {
            if (c == 0 || c > db_size)
                add(pp + "child page " + std::to_string(c) +
                    " out of allocated range (db_size=" + std::to_string(db_size) + ")");
        }
        std::vector<size_t> depths;
        size_t n = keys.size();
        for (size_t j = 0; j < children.size(); ++j) {
            std::optional<int64_t> lo = j == 0 ? lower : std::optional<int64_t>(keys[j - 1]);
            std::optional<int64_t> hi = j < n ? std::optional<int64_t>(keys[j]) : upper;
            auto d = walk_tree(children[j], depth + 1, lo, hi);
            if (d) depths.push_back(*d);
        }
        if (depths.empty()) return std::nullopt;
        for (size_t k = 1; k < depths.size(); ++k) {
            if (depths[k] != depths[0])
                add(pp + "subtrees have leaves at different depths (" + std::to_string(depths[0]) + " vs " +
                    std::to_string(depths[k]) + ")");
        }
        return depths[0];
    }

    std::optional<size_t> walk_leaf(uint32_t p, PageView page, size_t depth, std::optional<int64_t> lower,
                                    std::optional<int64_t> upper) {
        std::string pp = "page " + std::to_string(p) + ": ";
        size_t count = read_u16(page, NODE_CELL_COUNT);
        std::optional<int64_t> latest;
        for (size_t i = 0; i < count; ++i) {
            auto cell = read_leaf_cell_raw(page, i);
            if (!cell) {
                add(pp + "cell " + std::to_string(i) + " decode error: " + cell.error().message());
                continue;
            }
            int64_t k = cell->key;
            if (latest && *latest >= k)
                add(pp + "leaf keys not strictly in order at position " + std::to_string(i) + " (keys[" +
                    std::to_string(i - 1) + "]=" + std::to_string(*latest) + ", keys[" + std::to_string(i) +
                    "]=" + std::to_string(k) + ")");
            if (lower && k < *lower)
                add(pp + "leaf key " + std::to_string(k) + " below subtree lower bound " + std::to_string(*lower) +
                    " (misrouting separator)");
            if (upper && k >= *upper)
                add(pp + "leaf key " + std::to_string(k) + " at/above subtree upper bound " + std::to_string(*upper) +
                    " (misrouting separator)");
            if (cell->spilled) {
                auto first = read_spilled_pointer(page, cell->payload_off);
                if (!first) {
                    add(pp + "cell " + std::to_string(i) + " overflow pointer read error: " + first.error().message());
                } else {
                    audit_chain(*first, cell->value_len);
                }
            }
            latest = k;
        }
        leaf_order.push_back(p);
        return depth;
    }

    void audit_chain(uint32_t f, uint64_t declared) {
        std::string chain = "overflow chain starting at page " + std::to_string(f) + ": ";
        std::unordered_set<uint32_t> visited;
        uint64_t h = 0;
        uint32_t q = f;
        while (q != 0) {
            if (visited.count(q)) {
                add("overflow chain cycle at page " + std::to_string(q));
                return;
            }
            if (q > db_size) {
                add("overflow chain page " + std::to_string(q) + " out of range (db_size=" + std::to_string(db_size) +
                    ")");
                return;
            }
            visited.insert(q);
            overflow_pages.insert(q);
            auto img = pager.read_page(q);
            if (!img) {
                add("overflow page " + std::to_string(q) + ": read error: " + img.error().message());
                return;
            }
            h += OVERFLOW_DATA;
            q = read_u32(*img, 0);
        }
        if (h < declared) {
            add(chain + "collected " + std::to_string(h) + " bytes < declared " + std::to_string(declared));
            return;
        }
        if (h >= declared + OVERFLOW_DATA)
            add(chain + std::to_string(h) + " bytes exceeds declared " + std::to_string(declared) +
                " by a full page (leaked overflow pages)");
        auto value = read_overflow_chain(pager, f, declared);
        if (!value) {
            add(chain + "reassembly error: " + value.error().message());
        } else if (value->size() != declared) {
            add(chain + "reassembled " + std::to_string(value->size()) + " bytes != declared " +
                std::to_string(declared));
        }
    }
};

}  // namespace

namespace {

// One run over the given trees. With one tree (whole_file false) this is the single-tree
// audit, whose lines and their order callers and tests rely on. With whole_file set every
// root is walked into one shared set of tree pages, so a page reachable from two trees is
// reported as referenced more than once and a page of any tree is not an orphan; the
// per-tree lines that name no page carry "tree {root}: " so a reader knows which tree.
StoreResult<std::vector<std::string>> run_check(Pager& pager, std::span<const uint32_t> roots,
                                                std::span<const uint32_t> reserved_pages, bool whole_file) {
    uint32_t db = VUV_TRY(pager.read_header_u32(HDR_DB_SIZE));
    Run run{pager, db, {}, {}, {}, {}};
    const std::string dbs = std::to_string(db);

    // Pages past the recorded extent, and a recorded extent past the pages that exist.
    // The checks below that visit page numbers one by one stop at the last page that
    // exists, so a damaged header claiming billions of pages costs one line here instead
    // of a line (and an allocation) per claimed page.
    if (auto phys = pager.physical_page_count(); phys && *phys > db)
        run.add("file has " + std::to_string(*phys) + " pages but header db_size=" + dbs + ": " +
                std::to_string(*phys - db) + " trailing pages past the recorded extent");
    uint32_t last_page = db;
    if (auto extent = pager.page_extent(); extent && *extent < db) {
        last_page = *extent;
        run.add("header db_size=" + dbs + " but the file holds only " + std::to_string(*extent) +
                " pages: " + std::to_string(db - *extent) + " pages missing past its end");
    }
    // A header that records no pages at all: nothing else can be checked.
    if (db == 0) {
        run.add("db_size=" + dbs + ": invalid (must be >= 1)");
        return std::move(run.violations);
    }
    // Every node under each root: page format, key order and bounds inside and between
    // pages, child depths, overflow chains; collects the tree, leaf and overflow pages.
    // A root outside the file has no tree to walk; a single-tree audit then has nothing
    // more to say, a whole-file one goes on with the other trees.
    struct Walked {
        uint32_t root;
        std::vector<uint32_t> leaf_order;
    };
    std::vector<Walked> walked;
    for (uint32_t root : roots) {
        if (root == 0 || root > db) {
            run.add("page " + std::to_string(root) + ": root page number out of allocated range (db_size=" + dbs + ")");
            if (!whole_file) return std::move(run.violations);
            continue;
        }
        run.leaf_order.clear();
        run.walk_tree(root, 0, std::nullopt, std::nullopt);
        walked.push_back({root, std::move(run.leaf_order)});
    }
    // The freelist, read whole.
    std::set<uint32_t> free_pages;
    if (auto fl = freelist_pages(pager); fl) {
        free_pages = std::move(*fl);
    } else {
        run.add("freelist corruption: " + fl.error().message());
    }
    // A page is either live or free, never both.
    if (auto both = intersection(run.tree_pages, free_pages); !both.empty())
        run.add("pages on both the live tree and the freelist: " + page_list(both));
    // Every page past the header is accounted for: tree, freelist, overflow chain, or
    // reserved for the layer above. The orphans are the gaps between the accounted pages,
    // walked as gaps: a sparse file can hold billions of pages that are all orphans, and
    // past MAX_ORPHAN_LINES of them one line gives the rest as a count.
    const std::string orphan_text = whole_file ? ": allocated but not reachable from any tree and not on the freelist "
                                                 "(orphaned page)"
                                               : ": allocated but not reachable from the tree and not on the freelist "
                                                 "(orphaned page)";
    std::vector<uint32_t> accounted(reserved_pages.begin(), reserved_pages.end());
    accounted.insert(accounted.end(), run.tree_pages.begin(), run.tree_pages.end());
    accounted.insert(accounted.end(), free_pages.begin(), free_pages.end());
    accounted.insert(accounted.end(), run.overflow_pages.begin(), run.overflow_pages.end());
    std::sort(accounted.begin(), accounted.end());
    uint64_t listed = 0, unlisted = 0;
    auto orphans = [&](uint64_t from, uint64_t to) {  // pages from..to-1
        for (; from < to && listed < MAX_ORPHAN_LINES; ++from, ++listed)
            run.add("page " + std::to_string(from) + orphan_text);
        if (from < to) unlisted += to - from;
    };
    uint64_t next = 2;
    for (uint32_t p : accounted) {
        if (p > last_page) break;
        if (p >= next) {
            orphans(next, p);
            next = uint64_t(p) + 1;
        }
    }
    orphans(next, uint64_t(last_page) + 1);
    if (unlisted > 0)
        run.add(std::to_string(unlisted) + " more orphaned pages up to page " + std::to_string(last_page) +
                " not listed");
    // The header's free-page count matches the freelist.
    uint32_t header_free = VUV_TRY(pager.read_header_u32(HDR_FREELIST_COUNT));
    if (header_free != free_pages.size())
        run.add("freelist count mismatch: header says " + std::to_string(header_free) + ", actual freelist has " +
                std::to_string(free_pages.size()) + " pages");
    const size_t global_lines = run.violations.size();
    for (const Walked& tree : walked) {
        const std::string tp = whole_file ? "tree " + std::to_string(tree.root) + ": " : std::string();
        const std::vector<uint32_t>& leaf_order = tree.leaf_order;
        const size_t tree_lines = run.violations.size();
        // Keys strictly ascending across pages, in leaf order.
        std::vector<int64_t> keys;
        for (uint32_t p : leaf_order) {
            PageImage img = VUV_TRY(pager.read_page(p));
            size_t count = read_u16(img, NODE_CELL_COUNT);
            for (size_t i = 0; i < count; ++i) {
                auto cell = read_leaf_cell_raw(img, i);
                if (cell) keys.push_back(cell->key);
            }
        }
        for (size_t i = 1; i < keys.size(); ++i) {
            if (keys[i - 1] >= keys[i]) {
                run.add(tp +
                        "cross-page key ordering violation: global key sequence not strictly ascending at position " +
                        std::to_string(i) + " (key[" + std::to_string(i - 1) + "]=" + std::to_string(keys[i - 1]) +
                        ", key[" + std::to_string(i) + "]=" + std::to_string(keys[i]) + ")");
                break;
            }
        }
        // The sibling chain from the leftmost leaf: in range, no cycle.
        std::vector<uint32_t> chain;
        if (!leaf_order.empty()) {
            std::unordered_set<uint32_t> visited;
            uint32_t p = leaf_order.front();
            while (p != 0) {
                if (p > db) {
                    run.add(tp + "leaf sibling link points to out-of-range page " + std::to_string(p) +
                            " (db_size=" + dbs + ")");
                    break;
                }
                if (!visited.insert(p).second) {
                    run.add(tp + "leaf sibling chain cycle: page " + std::to_string(p) + " visited twice");
                    break;
                }
                chain.push_back(p);
                auto img = pager.read_page(p);
                if (!img) {
                    run.add(tp + "leaf " + std::to_string(p) + ": sibling read error: " + img.error().message());
                    break;
                }
                p = read_u32(*img, NODE_RIGHT_POINTER);
            }
        }
        // The sibling chain visits the leaves in the order the tree walk found them
        // (reported only when no sibling fault above already explains the difference; in a
        // whole-file run another tree's sibling lines explain nothing about this one).
        if (chain != leaf_order) {
            bool sibling_reported = false;
            for (size_t i = 0; i < run.violations.size(); ++i) {
                if (whole_file && i >= global_lines && i < tree_lines) continue;
                sibling_reported = sibling_reported || run.violations[i].find("sibling") != std::string::npos;
            }
            if (!sibling_reported)
                run.add(tp + "leaf sibling chain order does not match tree-walk order: sibling=" + page_list(chain) +
                        ", tree-walk=" + page_list(leaf_order));
        }
    }
    // Overflow pages belong to no node and are not free.
    if (auto both = intersection(run.tree_pages, run.overflow_pages); !both.empty())
        run.add("pages are both B-tree nodes and overflow pages: " + page_list(both));
    if (auto both = intersection(free_pages, run.overflow_pages); !both.empty())
        run.add("pages are both on the freelist and overflow pages: " + page_list(both));
    return std::move(run.violations);
}

}  // namespace

StoreResult<std::vector<std::string>> check_integrity_with_reserved(Pager& pager, uint32_t root,
                                                                    std::span<const uint32_t> reserved_pages) {
    const uint32_t roots[] = {root};
    return run_check(pager, roots, reserved_pages, false);
}

StoreResult<std::vector<std::string>> check_file_integrity_with_reserved(Pager& pager, std::span<const uint32_t> roots,
                                                                         std::span<const uint32_t> reserved_pages) {
    std::vector<uint32_t> distinct(roots.begin(), roots.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    return run_check(pager, distinct, reserved_pages, true);
}

StoreResult<std::vector<std::string>> check_file_integrity(Pager& pager, std::span<const uint32_t> roots) {
    std::vector<uint32_t> reserved;
    for (uint32_t p : {2u, 3u})
        if (std::find(roots.begin(), roots.end(), p) == roots.end()) reserved.push_back(p);
    return check_file_integrity_with_reserved(pager, roots, reserved);
}

}  // namespace vuv::store
