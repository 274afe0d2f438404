// The coefficient of node i counts position pairs p < q of row i whose entries u, w both
// differ from i and where w occurs in row u, over deg * (deg - 1) / 2 with deg the full
// row length (self-loop and repeated entries included, as callers expect).
//
// Two ways to count the partners of one position p give the same integer:
// - binary search: each later entry w of row i is looked up in row u;
// - marking: the positions of every distinct entry of row i are marked once per node
//   (equal entries form one run in a sorted row), then row u is walked once and each of
//   its distinct entries adds the number of its run positions after p.
// The cheaper one is chosen per pair (i, u), which keeps hubs from costing deg^2 log deg.
#include "graph/clustering.hpp"

#include <algorithm>
#include <bit>

namespace vuv::graph {

namespace {

struct Run {
    uint64_t first = 0;
    uint64_t last = 0;  // one past the last position
};

}  // namespace

GraphResult<double> average_clustering(std::vector<int64_t> indptr, std::vector<int64_t> indices, uint64_t n_nodes,
                                       const Cancel& cancel) {
    const CsrInput input{indptr, indices, n_nodes};
    VUV_CHECK(validate_strict(input));
    if (n_nodes == 0) return 0.0;
    VUV_CHECK(check_node_count(n_nodes));
    const uint64_t n = n_nodes;
    for (uint64_t i = 0; i < n; ++i) {
        auto first = indices.begin() + indptr[i];
        auto last = indices.begin() + indptr[i + 1];
        if (!std::is_sorted(first, last)) std::sort(first, last);
    }

    constexpr uint64_t unmarked = UINT64_MAX;
    std::vector<uint64_t> run_of(n, unmarked);  // node -> index into runs, for row i
    std::vector<Run> runs;
    double sum = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t lo = static_cast<uint64_t>(indptr[i]);
        const uint64_t hi = static_cast<uint64_t>(indptr[i + 1]);
        const uint64_t deg = hi - lo;
        if (i % 1024 == 0 && cancel.requested()) return vuv::fail(GraphError::cancelled());
        if (deg <= 1) continue;  // coefficient 0, still counted in the denominator

        runs.clear();
        for (uint64_t p = lo; p < hi;) {
            uint64_t q = p + 1;
            while (q < hi && indices[q] == indices[p]) ++q;
            if (static_cast<uint64_t>(indices[p]) != i) {
                run_of[indices[p]] = runs.size();
                runs.push_back({p, q});
            }
            p = q;
        }

        uint64_t b = 0;
        for (uint64_t p = lo; p < hi; ++p) {
            const uint64_t u = static_cast<uint64_t>(indices[p]);
            if (u == i) continue;
            const int64_t* row_u = indices.data() + indptr[u];
            const uint64_t deg_u = static_cast<uint64_t>(indptr[u + 1] - indptr[u]);
            const uint64_t later = hi - p - 1;
            if (later == 0 || deg_u == 0) continue;
            const uint64_t search_cost = later * static_cast<uint64_t>(std::bit_width(deg_u));
            if (search_cost <= deg_u) {
                for (uint64_t q = p + 1; q < hi; ++q) {
                    const int64_t w = indices[q];
                    if (static_cast<uint64_t>(w) == i) continue;
                    if (std::binary_search(row_u, row_u + deg_u, w)) ++b;
                }
            } else {
                for (uint64_t k = 0; k < deg_u; ++k) {
                    if (k > 0 && row_u[k] == row_u[k - 1]) continue;
                    const uint64_t r = run_of[row_u[k]];
                    if (r == unmarked) continue;
                    const Run& run = runs[r];
                    const uint64_t from = std::max(run.first, p + 1);
                    if (run.last > from) b += run.last - from;
                }
            }
        }
        for (const Run& run : runs) run_of[indices[run.first]] = unmarked;

        sum += (2.0 * static_cast<double>(b)) / static_cast<double>(deg * (deg - 1));
    }
    return sum / static_cast<double>(n);
}

}  // namespace vuv::graph
