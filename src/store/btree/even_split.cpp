/*
 * Computes cut points for splitting a node's leaf cells or interior keys between two pages. Both
 * entry points pass a per-cut size function to most_even_cut, which tries every allowed cut, skips
 * any where either half passes USABLE_END, and keeps the one whose fuller half is smallest. When
 * no cut fits, each returns an Integrity error.
 */
#include "store/btree/even_split.hpp"

#include <algorithm>
#include <string>

namespace vuv::store::btree {

namespace {

// The cut in [first, last] whose larger half uses the fewest bytes; halves(c) gives the
// bytes each half would use, or nullopt when that cut is not allowed. Ties go to the
// earliest cut.
template <class Halves>
std::optional<size_t> most_even_cut(size_t first, size_t last, Halves&& halves) {
    std::optional<size_t> best;
    size_t best_size = 0;
    for (size_t c = first; c <= last; ++c) {
        std::optional<std::pair<size_t, size_t>> h = halves(c);
        if (!h || h->first > USABLE_END || h->second > USABLE_END) continue;
        const size_t larger = std::max(h->first, h->second);
        if (!best || larger < best_size) {
            best = c;
            best_size = larger;
        }
    }
    return best;
}

}  // namespace

Result<size_t, StoreError> byte_midpoint_split(std::span<const RawCell> cells) {
    const size_t n = cells.size();
    if (n < 2) return fail(integrity("redistribute needs at least two cells"));
    // prefix[i] is the byte total of cells [0, i), so each cut costs O(1). For example, cells of
    // 10, 20 and 30 bytes give prefix 0, 10, 30, 60. Cut 1 gives halves of 24 and 66 bytes, and
    // cut 2 gives 46 and 44, so 2 wins.
    std::vector<size_t> prefix(n + 1, 0);
    for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + cells[i].bytes.size();
    auto best = most_even_cut(1, n - 1, [&](size_t s) -> std::optional<std::pair<size_t, size_t>> {
        return std::pair{leaf_used_bytes(s, prefix[s]), leaf_used_bytes(n - s, prefix[n] - prefix[s])};
    });
    if (!best) return fail(integrity("redistribute: no split keeps both halves within one page"));
    return *best;
}

Result<size_t, StoreError> interior_byte_midpoint(std::span<const int64_t> keys) {
    const size_t n = keys.size();
    const size_t limit = leaf_max_cells();
    std::optional<size_t> best;
    // Cuts run from 1 to n-2 so that each side keeps at least one key besides the one moving up.
    // With fewer than three keys no cut exists, and the call fails.
    if (n >= 3) {
        best = most_even_cut(1, n - 2, [&](size_t p) -> std::optional<std::pair<size_t, size_t>> {
            std::span<const int64_t> l = keys.subspan(0, p), r = keys.subspan(p + 1);
            if (l.size() > limit || r.size() > limit) return std::nullopt;
            return std::pair{interior_used_bytes(l), interior_used_bytes(r)};
        });
    }
    if (!best) return fail(integrity("interior redistribute: no split keeps both halves within one page"));
    return *best;
}

}  // namespace vuv::store::btree
