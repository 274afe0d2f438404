// Brandes' algorithm, one breadth-first search per source.
//
// The forward search records each node's predecessors in a slot range the size of its
// adjacency row, so the accumulation visits only the edges of the shortest-path DAG
// instead of testing every neighbour's level again.
//
// Parallel runs split the sources into a fixed number of consecutive chunks that depends
// only on the graph size. Each chunk sums its sources' contributions in source order into
// its own vector, and the vectors are added in chunk order afterwards, so the result
// never depends on thread count or timing.
#include "graph/centrality.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/worker_pool.hpp"

namespace vuv::graph {

namespace {

// Per-node state of the forward search, 16 bytes, because it reads and writes all of it
// for every neighbour it visits: one cache line, and as many records per line as fit.
// Slot positions are 32-bit, which holds for every graph of fewer than 2^32 adjacency
// entries; larger ones take the 64-bit form.
template <class Slot>
struct SearchState {
    double sigma = 0.0;
    int32_t dist = -1;
    // One past the last predecessor recorded in preds; starts at the node's row offset.
    Slot preds_end = 0;
};

template <class Slot>
struct BrandesScratch {
    std::vector<SearchState<Slot>> state;
    // Dependencies, apart from the search state: only the backward pass reads them.
    std::vector<double> delta;
    // Discovery order, with one spare slot: the search writes the next candidate before it
    // knows whether the neighbour is new.
    std::vector<NodeId> order;
    // The predecessors of w at preds[offsets[w] .. preds_end[w]). Each neighbour entry
    // equal to w is visited at most once per search and adjacency is symmetric, so at
    // most degree(w) writes land in w's slots: the unconditional write at preds_end[w]
    // never reaches the next node's.
    std::vector<NodeId> preds;

    explicit BrandesScratch(const Adjacency& adj)
        : state(adj.n), delta(adj.n, 0.0), order(size_t{adj.n} + 1), preds(adj.targets.size()) {
        for (NodeId v = 0; v < adj.n; ++v) state[v].preds_end = static_cast<Slot>(adj.offsets[v]);
    }

    // Adds the dependencies of source s to into[w] for every w reached (w != s).
    //
    // The sums are those of the textbook loop, in the same order: sigma[w] takes its
    // predecessors' counts in discovery order, delta[v] takes one term per edge to a
    // successor w, in reverse discovery order of w. Two things differ only in what they
    // skip. Adding +0.0 to a non-negative double leaves it unchanged bit for bit, so the
    // forward search adds sigma[v] or +0.0 instead of branching on the neighbour's level,
    // which no predictor can guess. The backward pass visits the predecessor entries
    // recorded forward instead of every neighbour; within one w they go to distinct
    // predecessors (or, for a parallel edge, add the same term twice in a row), so their
    // order among themselves cannot change a bit.
    void run(const Adjacency& adj, NodeId s, double* into) {
        SearchState<Slot>* st = state.data();
        double* dl = delta.data();
        NodeId* ord = order.data();
        NodeId* pr = preds.data();
        const uint64_t* off = adj.offsets.data();
        const NodeId* to = adj.targets.data();
        size_t head = 0, tail = 0;
        ord[tail++] = s;
        st[s].dist = 0;
        st[s].sigma = 1.0;
        while (head < tail) {
            const NodeId v = ord[head++];
            const int32_t next = st[v].dist + 1;
            const double add_sigma[2] = {0.0, st[v].sigma};
            for (uint64_t e = off[v], end = off[v + 1]; e < end; ++e) {
                const NodeId w = to[e];
                SearchState<Slot>& sw = st[w];
                const int32_t dw = sw.dist;
                const uint32_t fresh = dw < 0;
                const uint32_t successor = fresh | (dw == next);
                // No ?: here: the compiler turns one back into a branch. A reached node is
                // at most one level further than v, so the unsigned minimum keeps its
                // distance and gives an unreached one (-1, the largest) the next level.
                sw.dist = static_cast<int32_t>(std::min(static_cast<uint32_t>(dw), static_cast<uint32_t>(next)));
                ord[tail] = w;
                tail += fresh;
                sw.sigma += add_sigma[successor];
                const Slot k = sw.preds_end;
                pr[k] = v;
                sw.preds_end = static_cast<Slot>(k + successor);
            }
        }
        // ord[0] is s itself, which has no predecessors and gets no credit.
        for (size_t k = tail; k-- > 1;) {
            const NodeId w = ord[k];
            const double coeff = (1.0 + dl[w]) / st[w].sigma;
            for (uint64_t j = off[w], end = st[w].preds_end; j < end; ++j) {
                const NodeId v = pr[j];
                dl[v] += st[v].sigma * coeff;
            }
            into[w] += dl[w];
        }
        for (size_t k = 0; k < tail; ++k) {
            const NodeId v = ord[k];
            st[v] = SearchState<Slot>{.preds_end = static_cast<Slot>(off[v])};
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

namespace {

template <class Slot>
std::vector<double> brandes_sums(const Adjacency& adj, const Cancel& cancel) {
    const NodeId n = adj.n;
    std::vector<double> c(n, 0.0);
    if (n < PARALLEL_MIN_NODES) {
        BrandesScratch<Slot> scratch(adj);
        for (NodeId s = 0; s < n; ++s) scratch.run(adj, s, c.data());
        return c;  // too small to be worth stopping
    }
    const size_t chunks = chunk_count(n);
    std::vector<std::vector<double>> partial(chunks);
    // A search leaves its scratch as it found it, so chunks pass scratches on instead of
    // each allocating and clearing its own: as many get made as threads run at once.
    std::mutex spare_mu;
    std::vector<std::unique_ptr<BrandesScratch<Slot>>> spare;
    vuv::parallel_for(chunks, [&](size_t k) {
        const NodeId lo = static_cast<NodeId>(uint64_t{n} * k / chunks);
        const NodeId hi = static_cast<NodeId>(uint64_t{n} * (k + 1) / chunks);
        std::vector<double> mine(n, 0.0);
        std::unique_ptr<BrandesScratch<Slot>> scratch;
        {
            std::lock_guard lock(spare_mu);
            if (!spare.empty()) {
                scratch = std::move(spare.back());
                spare.pop_back();
            }
        }
        if (!scratch) scratch = std::make_unique<BrandesScratch<Slot>>(adj);
        for (NodeId s = lo; s < hi && !cancel.requested(); ++s) scratch->run(adj, s, mine.data());
        partial[k] = std::move(mine);
        std::lock_guard lock(spare_mu);
        spare.push_back(std::move(scratch));
    });
    if (cancel.requested()) return {};
    for (size_t k = 0; k < chunks; ++k) {
        const double* p = partial[k].data();
        for (NodeId w = 0; w < n; ++w) c[w] += p[w];
        std::vector<double>().swap(partial[k]);
    }
    return c;
}

}  // namespace

std::vector<double> brandes_raw(const Adjacency& adj, const Cancel& cancel) {
    if (adj.targets.size() < UINT32_MAX) return brandes_sums<uint32_t>(adj, cancel);
    return brandes_sums<uint64_t>(adj, cancel);
}

std::vector<double> brandes_raw_with_wide_slots_for_tests(const Adjacency& adj) {
    return brandes_sums<uint64_t>(adj, never_cancelled());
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
