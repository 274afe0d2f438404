// Brandes' algorithm, one breadth-first search per source.
//
// Predecessors are not stored: in the accumulation phase a node's predecessors are
// exactly its neighbours one level closer to the source, so walking the adjacency row
// again finds them (once per parallel edge, which is what counting parallel edges as
// distinct paths requires) without a second edge-sized array.
//
// Parallel runs split the sources into a fixed number of consecutive chunks that depends
// only on the graph size. Each chunk sums its sources' contributions in source order into
// its own vector, and the vectors are added in chunk order afterwards, so the result
// never depends on thread count or timing.
#include "graph/centrality.hpp"

#include <algorithm>

#include "common/worker_pool.hpp"

namespace vuv::graph {

namespace {

// Per-node search state in three arrays: the searches test a neighbour's distance far
// more often than they touch its path count or dependency, and a dense distance array
// keeps those tests in fewer cache lines.
struct BrandesScratch {
    std::vector<int32_t> dist;
    std::vector<double> sigma, delta;
    std::vector<NodeId> order;

    explicit BrandesScratch(NodeId n) : dist(n, -1), sigma(n, 0.0), delta(n, 0.0), order(n) {}

    // Adds the dependencies of source s to into[w] for every w reached (w != s).
    void run(const Adjacency& adj, NodeId s, double* into) {
        int32_t* d = dist.data();
        double* sg = sigma.data();
        double* dl = delta.data();
        const uint64_t* off = adj.offsets.data();
        const NodeId* to = adj.targets.data();
        size_t head = 0, tail = 0;
        order[tail++] = s;
        d[s] = 0;
        sg[s] = 1.0;
        while (head < tail) {
            const NodeId v = order[head++];
            const int32_t next = d[v] + 1;
            const double sv = sg[v];
            for (uint64_t e = off[v], end = off[v + 1]; e < end; ++e) {
                const NodeId w = to[e];
                const int32_t dw = d[w];
                if (dw < 0) {
                    d[w] = next;
                    sg[w] = sv;
                    order[tail++] = w;
                } else if (dw == next) {
                    sg[w] += sv;
                }
            }
        }
        // order[0] is s itself, which has no predecessors and gets no credit. Adding +0.0
        // for a neighbour that is no predecessor leaves its (non-negative) dependency
        // unchanged bit for bit, and spares the branch.
        for (size_t k = tail; k-- > 1;) {
            const NodeId w = order[k];
            const double coeff = (1.0 + dl[w]) / sg[w];
            const int32_t prev = d[w] - 1;
            for (uint64_t e = off[w], end = off[w + 1]; e < end; ++e) {
                const NodeId v = to[e];
                const double add = d[v] == prev ? sg[v] * coeff : 0.0;
                dl[v] += add;
            }
            into[w] += dl[w];
        }
        for (size_t k = 0; k < tail; ++k) {
            const NodeId v = order[k];
            d[v] = -1;
            sg[v] = 0.0;
            dl[v] = 0.0;
        }
    }
};

// Chunk count: a function of n alone (never of the machine), at least 8 so two to four
// threads stay busy, at most 64, and partial vectors bounded to ~128 MiB where possible.
size_t chunk_count(NodeId n) {
    size_t by_memory = (size_t{1} << 24) / std::max<size_t>(n, 1);
    return std::min<size_t>(n, std::clamp<size_t>(by_memory, 8, 64));
}

}  // namespace

std::vector<double> brandes_raw(const Adjacency& adj, const Cancel& cancel) {
    const NodeId n = adj.n;
    std::vector<double> c(n, 0.0);
    if (n < PARALLEL_MIN_NODES) {
        BrandesScratch scratch(n);
        for (NodeId s = 0; s < n; ++s) scratch.run(adj, s, c.data());
        return c;  // too small to be worth stopping
    }
    const size_t chunks = chunk_count(n);
    std::vector<std::vector<double>> partial(chunks);
    vuv::parallel_for(chunks, [&](size_t k) {
        const NodeId lo = static_cast<NodeId>(uint64_t{n} * k / chunks);
        const NodeId hi = static_cast<NodeId>(uint64_t{n} * (k + 1) / chunks);
        std::vector<double> mine(n, 0.0);
        BrandesScratch scratch(n);
        for (NodeId s = lo; s < hi && !cancel.requested(); ++s) scratch.run(adj, s, mine.data());
        partial[k] = std::move(mine);
    });
    if (cancel.requested()) return {};
    for (size_t k = 0; k < chunks; ++k) {
        const double* p = partial[k].data();
        for (NodeId w = 0; w < n; ++w) c[w] += p[w];
        std::vector<double>().swap(partial[k]);
    }
    return c;
}

GraphResult<std::vector<double>> betweenness_centrality(const CsrInput& g, bool normalized, const Cancel& cancel) {
    if (g.indptr.size() - 1 != g.n_nodes || g.indptr.empty()) {
        return vuv::fail(GraphError::invalid_argument("indptr length " + std::to_string(g.indptr.size()) +
                                                      " does not match n_nodes + 1 = " + plus_one_text(g.n_nodes)));
    }
    const Adjacency adj = VUV_TRY(build_lenient(g));
    std::vector<double> c = brandes_raw(adj, cancel);
    if (cancel.requested()) return vuv::fail(GraphError::cancelled());
    const uint64_t n = adj.n;
    double scale = 1.0;
    bool rescale = false;
    if (normalized) {
        if (n > 2) {
            scale = 1.0 / static_cast<double>((n - 1) * (n - 2));
            rescale = true;
        }
    } else {
        scale = 0.5;
        rescale = true;
    }
    if (rescale) {
        for (double& x : c) x *= scale;
    }
    return c;
}

}  // namespace vuv::graph
