// Average shortest-path length over the largest connected component, exact and sampled.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph/cancel.hpp"
#include "graph/csr.hpp"

namespace vuv::graph {

// The largest component of adj (ties go to the one holding the smallest node id),
// relabelled 0..k-1 in ascending order of the original ids.
Adjacency largest_component(const Adjacency& adj);

// Sum and number of the finite positive hop distances from each source (ids of comp).
struct DistanceTotals {
    uint64_t sum = 0;
    uint64_t count = 0;
};
// Stops early, with partial totals, once cancel is requested.
DistanceTotals distance_totals(const Adjacency& comp, std::span<const NodeId> sources, bool parallel,
                               const Cancel& cancel = never_cancelled());

GraphResult<double> average_shortest_path_length(const CsrInput& g, const Cancel& cancel = never_cancelled());
GraphResult<double> average_shortest_path_length_sampled(const CsrInput& g, uint64_t n_sources,
                                                         const Cancel& cancel = never_cancelled());

}  // namespace vuv::graph
