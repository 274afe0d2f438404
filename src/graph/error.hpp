// GraphError: the one error type of the graph service. Every operation returns a value or
// one of these; the Python binding maps the kind to an exception and passes message()
// through unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace vuv::graph {

struct GraphError {
    enum class Kind {
        EmptyGraph,       // RuntimeError "graph is empty"
        Disconnected,     // RuntimeError "graph has {count} disconnected components; expected 1"
        InvalidNodeId,    // ValueError "invalid node id: {detail}"
        InvalidArgument,  // ValueError, the detail is the whole message
        TooLarge,         // MemoryError, the detail is the whole message
        Cancelled,        // the caller asked the computation to stop (the binding raises its own error)
    };

    Kind kind;
    std::string detail;
    uint64_t count = 0;  // Disconnected only

    static GraphError disconnected(uint64_t n) { return {Kind::Disconnected, {}, n}; }
    static GraphError invalid_node_id(std::string d) { return {Kind::InvalidNodeId, std::move(d), 0}; }
    static GraphError invalid_argument(std::string m) { return {Kind::InvalidArgument, std::move(m), 0}; }
    static GraphError too_large(std::string m) { return {Kind::TooLarge, std::move(m), 0}; }
    static GraphError cancelled() { return {Kind::Cancelled, {}, 0}; }

    std::string message() const;
};

template <class T>
using GraphResult = vuv::Result<T, GraphError>;

// Physical memory of the machine in bytes (UINT64_MAX when unknown): the ceiling for
// allocations whose size the caller's arguments choose.
uint64_t physical_memory();

// Decimal text of n + 1 for any 64-bit n (n + 1 itself may not fit).
std::string plus_one_text(uint64_t n);

}  // namespace vuv::graph
