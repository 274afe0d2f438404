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

// Per-node search state kept together: the inner loops touch the distance, path count
// and dependency of the same random node, so one cache line serves all three.
struct NodeState {
    double sigma = 0.0;
    double delta = 0.0;
    int32_t dist = -1;
};

struct BrandesScratch {
    std::vector<NodeState> state;
    std::vector<NodeId> order;

    explicit BrandesScratch(NodeId n) : state(n), order(n) {}

    // Adds the dependencies of source s to into[w] for every w reached (w != s).
    void run(const Adjacency& adj, NodeId s, double* into) {
        NodeState* st = state.data();
        size_t head = 0, tail = 0;
        order[tail++] = s;
        st[s].dist = 0;
        st[s].sigma = 1.0;
        while (head < tail) {
            const NodeId v = order[head++];
            const int32_t next = st[v].dist + 1;
            const double sv = st[v].sigma;
            for (NodeId w : adj.neighbours(v)) {
                NodeState& x = st[w];
                if (x.dist < 0) {
                    x.dist = next;
                    x.sigma = sv;
                    order[tail++] = w;
                } else if (x.dist == next) {
                    x.sigma += sv;
                }
            }
        }
        // order[0] is s itself, which has no predecessors and gets no credit.
        for (size_t k = tail; k-- > 1;) {
            const NodeId w = order[k];
            const double coeff = (1.0 + st[w].delta) / st[w].sigma;
            const int32_t prev = st[w].dist - 1;
            for (NodeId v : adj.neighbours(w)) {
                NodeState& x = st[v];
                if (x.dist == prev) x.delta += x.sigma * coeff;
            }
            into[w] += st[w].delta;
        }
        for (size_t k = 0; k < tail; ++k) st[order[k]] = NodeState{};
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
