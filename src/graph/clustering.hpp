// Average clustering coefficient straight from the CSR rows (no graph is built).
#pragma once

#include <cstdint>
#include <vector>

#include "graph/cancel.hpp"
#include "graph/csr.hpp"

namespace vuv::graph {

// Strictly validates, then averages the per-node coefficients over all n_nodes nodes.
// The rows are taken by value: a row that is not sorted ascending is sorted here, so the
// count never depends on the order the caller happened to store a row in.
GraphResult<double> average_clustering(std::vector<int64_t> indptr, std::vector<int64_t> indices, uint64_t n_nodes,
                                       const Cancel& cancel = never_cancelled());

}  // namespace vuv::graph
