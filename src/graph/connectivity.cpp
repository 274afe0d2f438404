/*
 * Finds connected components of the lenient graph from CSR input with a union-find fed directly by
 * lenient_scan, so no adjacency lists are built. connected_components turns the set roots into
 * flat, ordered member lists, and count_components reads the count off the number of successful
 * merges. selfloop_nodes walks the raw rows with its own tolerant bounds, and label_components
 * labels an already built Adjacency by breadth-first search.
 */
#include "graph/connectivity.hpp"

#include <numeric>

namespace vuv::graph {

namespace {

// Union-find with path halving and union by size: components need no adjacency lists.
class DisjointSets {
public:
    // Every node starts as its own root with size 1.
    explicit DisjointSets(NodeId n) : parent_(n), size_(n, 1) { std::iota(parent_.begin(), parent_.end(), 0); }

    // Path halving: each step points the visited node at its grandparent, which shortens the chain
    // for later finds; the loop stops at the node that is its own parent.
    NodeId find(NodeId x) {
        while (parent_[x] != x) {
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }

    // Returns true when a and b were in different sets.
    bool unite(NodeId a, NodeId b) {
        a = find(a);
        b = find(b);
        if (a == b) return false;
        // Union by size: the smaller tree hangs under the larger root, which keeps trees shallow.
        if (size_[a] < size_[b]) std::swap(a, b);
        parent_[b] = a;
        size_[a] += size_[b];
        return true;
    }

private:
    std::vector<NodeId> parent_;
    std::vector<NodeId> size_;
};

GraphResult<DisjointSets> lenient_sets(const CsrInput& g, uint64_t* merges) {
    // The length check comes first so nothing is sized by an unchecked n_nodes.
    if (g.indptr.size() - 1 != g.n_nodes || g.indptr.empty()) {
        // On a length mismatch lenient_scan fails before any callback runs, so the empty callback
        // only surfaces that error.
        VUV_CHECK(lenient_scan(g, [](NodeId, NodeId) {}));
    }
    VUV_CHECK(check_node_count(g.n_nodes));
    DisjointSets sets(static_cast<NodeId>(g.n_nodes));
    uint64_t count = 0;
    // Each successful unite lowers the number of sets by one, and its true adds 1 to count.
    VUV_CHECK(lenient_scan(g, [&](NodeId i, NodeId v) { count += sets.unite(i, v); }));
    if (merges) *merges = count;
    return sets;
}

}  // namespace

GraphResult<Components> connected_components(const CsrInput& g) {
    DisjointSets sets = VUV_TRY(lenient_sets(g, nullptr));
    const NodeId n = static_cast<NodeId>(g.n_nodes);
    // Walking nodes in ascending order numbers components by their smallest member; a
    // counting sort by component then keeps members ascending: both sorts come for free.
    constexpr NodeId unseen = UINT32_MAX;
    // The unseen marker cannot clash with a component number: check_node_count keeps n_nodes at
    // most 4294967294, so numbers stay below UINT32_MAX.
    std::vector<NodeId> component_of_root(n, unseen);
    std::vector<NodeId> label(n);
    Components out;
    out.offsets.push_back(0);
    for (NodeId v = 0; v < n; ++v) {
        const NodeId root = sets.find(v);
        if (component_of_root[root] == unseen) {
            // A new component's number is the count of components found before it; its new slot in
            // offsets collects its size.
            component_of_root[root] = static_cast<NodeId>(out.offsets.size() - 1);
            out.offsets.push_back(0);
        }
        label[v] = component_of_root[root];
        // Example: n = 4 with edges 0-2 and 1-3 gives labels 0,1,0,1 and offsets 0,2,2; the prefix
        // sum makes them 0,2,4, and the placement below yields nodes 0,2,1,3.
        ++out.offsets[label[v] + 1];
    }
    for (size_t c = 1; c < out.offsets.size(); ++c) out.offsets[c] += out.offsets[c - 1];
    // cursor[c] is the next free position of component c, starting at its first offset.
    std::vector<uint64_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
    out.nodes.resize(n);
    for (NodeId v = 0; v < n; ++v) out.nodes[cursor[label[v]]++] = v;
    return out;
}

GraphResult<uint64_t> count_components(const CsrInput& g) {
    uint64_t merges = 0;
    VUV_TRY(lenient_sets(g, &merges));
    // Example: 4 nodes with edges 0-1 and 1-2 make 2 merges, leaving 2 components.
    return g.n_nodes - merges;
}

GraphResult<std::vector<uint64_t>> selfloop_nodes(const CsrInput& g) {
    const uint64_t n = g.n_nodes;
    if (g.indptr.size() - 1 != n || g.indptr.empty()) {
        return vuv::fail(GraphError::invalid_node_id("indptr length " + std::to_string(g.indptr.size()) +
                                                     " != n_nodes + 1 (" + plus_one_text(n) + ")"));
    }
    const uint64_t len = g.indices.size();
    std::vector<uint64_t> nodes;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t start = static_cast<uint64_t>(g.indptr[i]);
        // The row end is clamped to the size of indices; a start at or past the end leaves the
        // inner loop empty.
        const uint64_t end = std::min(static_cast<uint64_t>(g.indptr[i + 1]), len);
        for (uint64_t k = start; k < end; ++k) {
            // Negative entries are skipped, and the break records each node at most once.
            if (g.indices[k] >= 0 && static_cast<uint64_t>(g.indices[k]) == i) {
                nodes.push_back(i);
                break;
            }
        }
    }
    return nodes;
}

ComponentLabels label_components(const Adjacency& adj) {
    constexpr NodeId unseen = UINT32_MAX;
    ComponentLabels out;
    out.label.assign(adj.n, unseen);
    std::vector<NodeId> queue(adj.n);
    // Each still unlabelled node, taken in ascending order, starts a new breadth-first search, so
    // components are numbered by their smallest node.
    for (NodeId s = 0; s < adj.n; ++s) {
        if (out.label[s] != unseen) continue;
        const NodeId c = static_cast<NodeId>(out.sizes.size());
        size_t head = 0, tail = 0;
        // A node is labelled when it is queued, so it enters the queue once in all; the one queue
        // of n slots is reused from position 0 for each component.
        queue[tail++] = s;
        out.label[s] = c;
        while (head < tail) {
            const NodeId v = queue[head++];
            for (NodeId w : adj.neighbours(v)) {
                if (out.label[w] == unseen) {
                    out.label[w] = c;
                    queue[tail++] = w;
                }
            }
        }
        // tail counts the nodes queued for this component, which is its size.
        out.sizes.push_back(tail);
    }
    return out;
}

}  // namespace vuv::graph
