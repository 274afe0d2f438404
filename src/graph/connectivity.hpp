// Connected components, connectivity and self-loops over the CSR input.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/csr.hpp"

namespace vuv::graph {

// Components of the lenient graph, flat: component c is nodes[offsets[c] .. offsets[c+1]),
// sorted ascending, and components are ordered by smallest member. Every node is in
// exactly one component.
struct Components {
    std::vector<NodeId> nodes;
    std::vector<uint64_t> offsets;
};
GraphResult<Components> connected_components(const CsrInput& g);

// Number of components of the lenient graph (the caller rules out n_nodes = 0).
GraphResult<uint64_t> count_components(const CsrInput& g);

// Nodes i whose row holds i, ascending, each once. Only the indptr length is checked;
// row bounds are read as unsigned and positions past the end of indices are ignored.
GraphResult<std::vector<uint64_t>> selfloop_nodes(const CsrInput& g);

// Component labels of an adjacency: label[v] numbers components in order of their
// smallest node, and sizes[c] is the size of component c.
struct ComponentLabels {
    std::vector<NodeId> label;
    std::vector<uint64_t> sizes;
};
ComponentLabels label_components(const Adjacency& adj);

}  // namespace vuv::graph
