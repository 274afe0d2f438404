// Hop distances are summed with a multi-source breadth-first search: up to 64 sources
// advance together, one bit each, in 64-bit masks per node. A node's edges are walked
// once per level in which it is on some source's frontier instead of once per source,
// which on small-world graphs cuts the work several times over. Distances are whole
// numbers summed as integers, so the result does not depend on the order of the sources
// or on how they are split over threads.
//
// Nothing here keeps a k x k distance matrix: memory stays linear in the component size.
#include "graph/shortest.hpp"

#include <algorithm>
#include <bit>

#include "common/worker_pool.hpp"
#include "graph/centrality.hpp"
#include "graph/connectivity.hpp"

namespace vuv::graph {

namespace {

class MultiSourceBfs {
public:
    explicit MultiSourceBfs(NodeId k) : seen_(k, 0), frontier_(k, 0), next_(k, 0) {
        active_.reserve(k);
        touched_.reserve(k);
    }

    // Runs one batch of at most 64 distinct sources and adds to totals.
    void run(const Adjacency& g, std::span<const NodeId> sources, DistanceTotals& totals) {
        active_.clear();
        for (size_t b = 0; b < sources.size(); ++b) {
            const NodeId s = sources[b];
            seen_[s] |= uint64_t{1} << b;
            if (frontier_[s] == 0) active_.push_back(s);
            frontier_[s] |= uint64_t{1} << b;
        }
        all_.clear();
        all_.insert(all_.end(), active_.begin(), active_.end());
        for (uint64_t level = 1; !active_.empty(); ++level) {
            touched_.clear();
            for (NodeId v : active_) {
                const uint64_t f = frontier_[v];
                for (NodeId w : g.neighbours(v)) {
                    const uint64_t fresh = f & ~seen_[w];
                    if (fresh == 0) continue;
                    if (next_[w] == 0) touched_.push_back(w);
                    next_[w] |= fresh;
                }
            }
            for (NodeId v : active_) frontier_[v] = 0;
            active_.clear();
            for (NodeId w : touched_) {
                const uint64_t fresh = next_[w];
                next_[w] = 0;
                seen_[w] |= fresh;
                frontier_[w] = fresh;
                active_.push_back(w);
                const uint64_t c = static_cast<uint64_t>(std::popcount(fresh));
                totals.sum += c * level;
                totals.count += c;
                if (seen_was_zero(w, fresh)) all_.push_back(w);
            }
        }
        for (NodeId v : all_) seen_[v] = 0;
    }

private:
    // True when w had been seen by no source of this batch before this level.
    bool seen_was_zero(NodeId w, uint64_t fresh) const { return seen_[w] == fresh; }

    std::vector<uint64_t> seen_, frontier_, next_;
    std::vector<NodeId> active_, touched_, all_;
};

}  // namespace

Adjacency largest_component(const Adjacency& adj) {
    const ComponentLabels labels = label_components(adj);
    Adjacency comp;
    if (adj.n == 0) {
        comp.offsets.assign(1, 0);
        return comp;
    }
    // max_element keeps the first maximum: components are numbered by smallest node.
    const NodeId best = static_cast<NodeId>(std::max_element(labels.sizes.begin(), labels.sizes.end()) -
                                            labels.sizes.begin());
    constexpr NodeId absent = UINT32_MAX;
    std::vector<NodeId> new_id(adj.n, absent);
    NodeId k = 0;
    for (NodeId v = 0; v < adj.n; ++v) {
        if (labels.label[v] == best) new_id[v] = k++;
    }
    comp.n = k;
    comp.offsets.reserve(k + 1);
    comp.offsets.push_back(0);
    for (NodeId v = 0; v < adj.n; ++v) {
        if (new_id[v] == absent) continue;
        // A component is closed under adjacency, and relabelling keeps rows sorted.
        for (NodeId w : adj.neighbours(v)) comp.targets.push_back(new_id[w]);
        comp.offsets.push_back(comp.targets.size());
    }
    return comp;
}

DistanceTotals distance_totals(const Adjacency& comp, std::span<const NodeId> sources, bool parallel,
                               const Cancel& cancel) {
    const size_t batches = (sources.size() + 63) / 64;
    auto batch = [&](size_t b) { return sources.subspan(b * 64, std::min<size_t>(64, sources.size() - b * 64)); };
    DistanceTotals totals;
    if (!parallel || batches <= 1) {
        MultiSourceBfs bfs(comp.n);
        for (size_t b = 0; b < batches && !cancel.requested(); ++b) bfs.run(comp, batch(b), totals);
        return totals;
    }
    const size_t tasks = std::min<size_t>(batches, 64);
    std::vector<DistanceTotals> partial(tasks);
    vuv::parallel_for(tasks, [&](size_t t) {
        MultiSourceBfs bfs(comp.n);
        for (size_t b = batches * t / tasks; b < batches * (t + 1) / tasks && !cancel.requested(); ++b) {
            bfs.run(comp, batch(b), partial[t]);
        }
    });
    for (const DistanceTotals& p : partial) {
        totals.sum += p.sum;
        totals.count += p.count;
    }
    return totals;
}

namespace {

GraphResult<Adjacency> validated_component(const CsrInput& g) {
    VUV_CHECK(validate_strict(g));
    VUV_CHECK(check_node_count(g.n_nodes));
    return largest_component(build_simple(g));
}

}  // namespace

GraphResult<double> average_shortest_path_length(const CsrInput& g, const Cancel& cancel) {
    const Adjacency comp = VUV_TRY(validated_component(g));
    const uint64_t k = comp.n;
    if (k < 2) return 0.0;
    std::vector<NodeId> sources(k);
    for (NodeId v = 0; v < k; ++v) sources[v] = v;
    const DistanceTotals totals = distance_totals(comp, sources, k >= PARALLEL_MIN_NODES, cancel);
    if (cancel.requested()) return vuv::fail(GraphError::cancelled());
    return static_cast<double>(totals.sum) / static_cast<double>(k * (k - 1));
}

GraphResult<double> average_shortest_path_length_sampled(const CsrInput& g, uint64_t n_sources, const Cancel& cancel) {
    const Adjacency comp = VUV_TRY(validated_component(g));
    const uint64_t k = comp.n;
    if (n_sources == 0 || k <= 1) return 0.0;
    const uint64_t s = std::min(k, n_sources);
    // An even stride through the component's ids in ascending order (compact ids are
    // exactly the positions in that order).
    std::vector<NodeId> sources(s);
    for (uint64_t t = 0; t < s; ++t) {
        sources[t] = static_cast<NodeId>(static_cast<unsigned __int128>(k) * t / s);
    }
    const DistanceTotals totals = distance_totals(comp, sources, false, cancel);
    if (cancel.requested()) return vuv::fail(GraphError::cancelled());
    if (totals.count == 0) return 0.0;
    return static_cast<double>(totals.sum) / static_cast<double>(totals.count);
}

}  // namespace vuv::graph
