// CSR input and the graphs built from it.
//
// Callers hand in a symmetric adjacency in compressed sparse row form: row i is
// indices[indptr[i] .. indptr[i+1]), rows sorted ascending. Two checks exist because the
// functions built on them grew up with different tolerances, and callers rely on both:
//
// - strict: the textbook CSR contract (length, monotone indptr from 0, tail equal to the
//   number of entries, every id in range). Everything after it may index freely.
// - lenient: walks the rows as given, only refusing an entry it cannot read or an id out
//   of range; each undirected edge is taken from the row of its smaller endpoint, so an
//   edge present only in its larger endpoint's row is dropped. Row bounds are read as
//   unsigned 64-bit values, so a negative bound can never index before the array.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "graph/error.hpp"

namespace vuv::graph {

using NodeId = uint32_t;

struct CsrInput {
    std::span<const int64_t> indptr;
    std::span<const int64_t> indices;
    uint64_t n_nodes = 0;
};

// An undirected graph as adjacency lists in CSR form: the neighbours of v are
// targets[offsets[v] .. offsets[v+1]). A multigraph keeps one entry per parallel edge.
struct Adjacency {
    NodeId n = 0;
    std::vector<uint64_t> offsets;  // n + 1 entries
    std::vector<NodeId> targets;

    uint64_t degree(NodeId v) const { return offsets[v + 1] - offsets[v]; }
    std::span<const NodeId> neighbours(NodeId v) const {
        return {targets.data() + offsets[v], targets.data() + offsets[v + 1]};
    }
};

// Node ids are kept in 32 bits; a graph needing more is refused rather than mangled.
GraphResult<void> check_node_count(uint64_t n_nodes);

GraphResult<void> validate_strict(const CsrInput& g);

namespace detail {

std::string lenient_entry_error(uint64_t j, int64_t v, uint64_t n_nodes);

// True when the rows are consecutive slices of indices in order (indptr starts at or
// above 0, never decreases and ends within indices): then the walk visits positions
// indptr[0] .. indptr[n) once each, in order, and never past the end.
bool rows_are_consecutive(const CsrInput& g);

}  // namespace detail

// The lenient walk: calls on_edge(i, v) for every accepted entry (v >= i) in row order,
// or returns the first failure in that order (on_edge may have run for earlier entries).
template <class OnEdge>
GraphResult<void> lenient_scan(const CsrInput& g, OnEdge&& on_edge) {
    const uint64_t n = g.n_nodes;
    if (g.indptr.size() - 1 != n || g.indptr.empty()) {
        return vuv::fail(GraphError::invalid_node_id("indptr length " + std::to_string(g.indptr.size()) +
                                                     " != n_nodes + 1 (" + plus_one_text(n) + ")"));
    }
    const uint64_t len = g.indices.size();
    if (detail::rows_are_consecutive(g)) {
        // The usual well-formed input: check every visited id in one tight pass (the first
        // offender by position is the first by row), then walk without checks.
        const uint64_t first = static_cast<uint64_t>(g.indptr[0]);
        const uint64_t last = static_cast<uint64_t>(g.indptr[n]);
        bool bad = false;
        for (uint64_t j = first; j < last; ++j) bad |= static_cast<uint64_t>(g.indices[j]) >= n;
        if (bad) {
            for (uint64_t j = first;; ++j) {
                if (static_cast<uint64_t>(g.indices[j]) >= n) {
                    return vuv::fail(GraphError::invalid_node_id(detail::lenient_entry_error(j, g.indices[j], n)));
                }
            }
        }
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t end = static_cast<uint64_t>(g.indptr[i + 1]);
            for (uint64_t j = static_cast<uint64_t>(g.indptr[i]); j < end; ++j) {
                const uint64_t v = static_cast<uint64_t>(g.indices[j]);
                if (v >= i) on_edge(static_cast<NodeId>(i), static_cast<NodeId>(v));
            }
        }
        return {};
    }
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t start = static_cast<uint64_t>(g.indptr[i]);
        const uint64_t end = static_cast<uint64_t>(g.indptr[i + 1]);
        for (uint64_t j = start; j < end; ++j) {
            if (j >= len) {
                return vuv::fail(GraphError::invalid_node_id("indices[" + std::to_string(j) + "] out of range"));
            }
            const int64_t v = g.indices[j];
            if (v < 0 || static_cast<uint64_t>(v) >= n) {
                return vuv::fail(GraphError::invalid_node_id(detail::lenient_entry_error(j, v, n)));
            }
            if (static_cast<uint64_t>(v) < i) continue;
            on_edge(static_cast<NodeId>(i), static_cast<NodeId>(v));
        }
    }
    return {};
}

// The lenient multigraph: self-loops and parallel edges kept (a self-loop appears once in
// its node's list).
GraphResult<Adjacency> build_lenient(const CsrInput& g);

// The simple graph of a strictly valid CSR: an edge i-v for every entry of every row, in
// either direction, repeats collapsed, self-loops dropped; rows come out sorted.
Adjacency build_simple(const CsrInput& g);

}  // namespace vuv::graph
