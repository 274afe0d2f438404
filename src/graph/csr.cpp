/*
 * Validates CSR input and turns it into adjacency lists. validate_strict checks the contract in a
 * fixed order (indptr length, monotone from 0, tail equal to the indices length, ids in range),
 * while the detail helpers serve lenient_scan in the header. build_lenient runs lenient_scan
 * twice, first counting degrees and then filling rows, to give a multigraph; build_simple assumes
 * strictly valid input and yields sorted, duplicate-free rows without self-loops. check_node_count
 * bounds n_nodes so ids fit NodeId.
 */
#include "graph/csr.hpp"

#include <algorithm>

namespace vuv::graph {

namespace detail {

// Negative ids get their own wording; any other rejected id is reported as reaching n_nodes.
std::string lenient_entry_error(uint64_t j, int64_t v, uint64_t n_nodes) {
    if (v < 0) return "indices[" + std::to_string(j) + "] = " + std::to_string(v) + " is negative";
    return "indices[" + std::to_string(j) + "] = " + std::to_string(v) + " >= n_nodes (" + std::to_string(n_nodes) +
           ")";
}

bool rows_are_consecutive(const CsrInput& g) {
    if (g.indptr.empty() || g.indptr[0] < 0) return false;
    int64_t previous = g.indptr[0];
    bool ok = true;
    // Every adjacent pair is checked with no early exit; ok stays false once any step decreases.
    for (size_t i = 1; i < g.indptr.size(); ++i) {
        ok &= g.indptr[i] >= previous;
        previous = g.indptr[i];
    }
    // When ok holds, previous is the last indptr entry and is at least indptr[0] >= 0, so the cast
    // keeps its value.
    return ok && static_cast<uint64_t>(previous) <= g.indices.size();
}

}  // namespace detail

GraphResult<void> check_node_count(uint64_t n_nodes) {
    // Refusing n_nodes >= UINT32_MAX keeps every id below UINT32_MAX, the value the component code
    // uses as its unseen marker.
    if (n_nodes >= UINT32_MAX) {
        return vuv::fail(GraphError::too_large("graph of " + std::to_string(n_nodes) +
                                               " nodes exceeds the supported 4294967294 nodes"));
    }
    return {};
}

GraphResult<void> validate_strict(const CsrInput& g) {
    const uint64_t n = g.n_nodes;
    if (g.indptr.size() - 1 != n || g.indptr.empty()) {
        return vuv::fail(GraphError::invalid_node_id("indptr length " + std::to_string(g.indptr.size()) +
                                                     " != n_nodes + 1 = " + plus_one_text(n)));
    }
    // previous starts at 0, so a negative indptr[0] fails here as non-monotonic.
    int64_t previous = 0;
    for (size_t j = 0; j < g.indptr.size(); ++j) {
        if (g.indptr[j] < previous) {
            return vuv::fail(GraphError::invalid_node_id("indptr not monotonic at " + std::to_string(j) + ": " +
                                                         std::to_string(g.indptr[j]) + " < " +
                                                         std::to_string(previous)));
        }
        previous = g.indptr[j];
    }
    // Reached only with indptr monotone from 0, so indptr[n] is non-negative and the cast is
    // exact.
    if (static_cast<uint64_t>(g.indptr[n]) != g.indices.size()) {
        return vuv::fail(GraphError::invalid_node_id("indptr tail " + std::to_string(g.indptr[n]) +
                                                     " != indices length " + std::to_string(g.indices.size())));
    }
    for (size_t i = 0; i < g.indices.size(); ++i) {
        const int64_t v = g.indices[i];
        if (v < 0 || static_cast<uint64_t>(v) >= n) {
            return vuv::fail(GraphError::invalid_node_id("indices[" + std::to_string(i) + "] = " + std::to_string(v) +
                                                         " out of range [0, " + std::to_string(n) + ")"));
        }
    }
    return {};
}

GraphResult<Adjacency> build_lenient(const CsrInput& g) {
    // First walk validates and counts, second fills; the second cannot fail.
    std::vector<uint64_t> degree;
    bool sized = false;
    // A self-loop adds one to its node's degree, any other edge one to each endpoint. sized stays
    // false only when the length check fails, and lenient_scan then fails before calling back.
    auto count = [&](NodeId i, NodeId v) {
        if (!sized) return;
        ++degree[i];
        if (v != i) ++degree[v];
    };
    // Check the length before sizing anything by n_nodes.
    if (g.indptr.size() - 1 == g.n_nodes && !g.indptr.empty()) {
        VUV_CHECK(check_node_count(g.n_nodes));
        degree.assign(g.n_nodes, 0);
        sized = true;
    }
    VUV_CHECK(lenient_scan(g, count));

    Adjacency adj;
    adj.n = static_cast<NodeId>(g.n_nodes);
    adj.offsets.assign(g.n_nodes + 1, 0);
    // Prefix sums of the degrees give each node's row start.
    for (uint64_t v = 0; v < g.n_nodes; ++v) adj.offsets[v + 1] = adj.offsets[v] + degree[v];
    // Rows may overlap when indptr goes back and forth, so the entry count is bounded by
    // n_nodes * len(indices) rather than len(indices): refuse rather than exhaust memory.
    const uint64_t entries = adj.offsets[g.n_nodes];
    // Entries are capped at half of physical memory counted in NodeId slots; with 16 GiB that is
    // 2^31 entries.
    if (entries > physical_memory() / 2 / sizeof(NodeId)) {
        return vuv::fail(GraphError::too_large("graph rows hold " + std::to_string(entries) +
                                               " adjacency entries, more than memory allows"));
    }
    adj.targets.resize(entries);
    // cursor[v] is the next free slot of v's row; the fill scan visits the same entries as the
    // counting scan, so each cursor ends at offsets[v+1].
    std::vector<uint64_t> cursor(adj.offsets.begin(), adj.offsets.end() - 1);
    auto fill = [&](NodeId i, NodeId v) {
        adj.targets[cursor[i]++] = v;
        if (v != i) adj.targets[cursor[v]++] = i;
    };
    VUV_CHECK(lenient_scan(g, fill));
    return adj;
}

// Requires strictly valid input: row bounds and ids are used unchecked.
Adjacency build_simple(const CsrInput& g) {
    const uint64_t n = g.n_nodes;
    std::vector<uint64_t> degree(n, 0);
    // Each non-loop entry is counted in both endpoints' rows, repeats included; duplicates are
    // removed only after filling.
    for (uint64_t i = 0; i < n; ++i) {
        for (int64_t j = g.indptr[i]; j < g.indptr[i + 1]; ++j) {
            const uint64_t v = static_cast<uint64_t>(g.indices[j]);
            if (v == i) continue;
            ++degree[i];
            ++degree[v];
        }
    }
    Adjacency adj;
    adj.n = static_cast<NodeId>(n);
    adj.offsets.assign(n + 1, 0);
    for (uint64_t v = 0; v < n; ++v) adj.offsets[v + 1] = adj.offsets[v] + degree[v];
    adj.targets.resize(adj.offsets[n]);
    std::vector<uint64_t> cursor(adj.offsets.begin(), adj.offsets.end() - 1);
    for (uint64_t i = 0; i < n; ++i) {
        for (int64_t j = g.indptr[i]; j < g.indptr[i + 1]; ++j) {
            const uint64_t v = static_cast<uint64_t>(g.indices[j]);
            if (v == i) continue;
            adj.targets[cursor[i]++] = static_cast<NodeId>(v);
            adj.targets[cursor[v]++] = static_cast<NodeId>(i);
        }
    }
    // Sort and collapse each row in place, then compact the rows.
    uint64_t write = 0;
    // Compacting in place works because write never exceeds offsets[v], as rows only shrink. first
    // and last come from the old offsets before offsets[v] is overwritten, and offsets[v+1] is
    // still old while row v is handled.
    for (uint64_t v = 0; v < n; ++v) {
        auto first = adj.targets.begin() + static_cast<std::ptrdiff_t>(adj.offsets[v]);
        auto last = adj.targets.begin() + static_cast<std::ptrdiff_t>(adj.offsets[v + 1]);
        // Example: row 0 = [1, 1] and row 1 = [0] give degrees 3 and 3 and rows [1,1,1] and
        // [0,0,0]; collapsing leaves offsets 0,1,2 and targets [1,0].
        std::sort(first, last);
        auto unique_end = std::unique(first, last);
        adj.offsets[v] = write;
        for (auto it = first; it != unique_end; ++it) adj.targets[write++] = *it;
    }
    adj.offsets[n] = write;
    adj.targets.resize(write);
    adj.targets.shrink_to_fit();
    return adj;
}

}  // namespace vuv::graph
