// Betweenness centrality (Brandes, unweighted, endpoints excluded).
#pragma once

#include <cstdint>
#include <vector>

#include "graph/cancel.hpp"
#include "graph/csr.hpp"

namespace vuv::graph {

// Graphs of at least this many nodes spread their sources over the worker pool.
inline constexpr uint64_t PARALLEL_MIN_NODES = 50;

// Raw Brandes sums over the multigraph adj, which must be symmetric (every entry v in
// w's row matched by one w in v's row, as the builders make it): parallel edges count as
// distinct shortest paths, self-loops never lie on one. Deterministic: the same graph always gives the
// same bits, whatever the number of threads or their timing. Empty when cancelled.
std::vector<double> brandes_raw(const Adjacency& adj, const Cancel& cancel = never_cancelled());

// brandes_raw with the 64-bit predecessor slots that only graphs of 2^32 or more
// adjacency entries take, so tests can hold both forms to the same bits.
std::vector<double> brandes_raw_with_wide_slots_for_tests(const Adjacency& adj);

// The whole operation: length check, lenient build, Brandes, rescale.
GraphResult<std::vector<double>> betweenness_centrality(const CsrInput& g, bool normalized,
                                                        const Cancel& cancel = never_cancelled());

}  // namespace vuv::graph
