// Python binding of the graph service: converts arguments, releases the GIL for long work,
// calls the core and turns its error values into exceptions.
//
// The CSR arrays are copied out of NumPy before the GIL is released. The copy is cheap
// next to any of the algorithms, and it means another thread resizing or rewriting an
// array mid-call can neither move memory under us nor make validation and computation
// see different data.
#include <pybind11/numpy.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "graph/centrality.hpp"
#include "graph/clustering.hpp"
#include "graph/connectivity.hpp"
#include "graph/csr.hpp"
#include "graph/generators.hpp"
#include "graph/shortest.hpp"
#include "module/boundary.hpp"
#include "module/convert.hpp"
#include "module/convert_array.hpp"
#include "module/services.hpp"

namespace vuv::graph {

namespace {

namespace py = pybind11;
using namespace vuv::py_boundary;

[[noreturn]] void raise_graph_error(const GraphError& e) {
    switch (e.kind) {
        case GraphError::Kind::EmptyGraph:
        case GraphError::Kind::Disconnected: raise(PyExc_RuntimeError, e.message());
        case GraphError::Kind::TooLarge: raise(PyExc_MemoryError, e.message());
        case GraphError::Kind::Cancelled: break;  // see interruptible: never reaches here
        case GraphError::Kind::InvalidNodeId:
        case GraphError::Kind::InvalidArgument: break;
    }
    raise(PyExc_ValueError, e.message());
}

template <class T>
T unwrap(GraphResult<T>&& r) {
    return vuv::py_boundary::unwrap(std::move(r), raise_graph_error);
}

// How often a waiting caller looks for Ctrl-C.
constexpr auto SIGNAL_POLL = std::chrono::milliseconds(20);

// Graphs at least this large (nodes plus entries) run interruptibly; smaller ones end
// sooner than a thread starts.
constexpr uint64_t INTERRUPTIBLE_MIN_SIZE = 20000;

// Runs body(cancel) without the GIL on a thread of its own while the caller's thread
// waits and, every SIGNAL_POLL, takes the GIL to run Python's signal handlers. A handler
// that raises (Ctrl-C raises KeyboardInterrupt) stops the computation through cancel, and
// that exception propagates once the computation has returned, a few milliseconds later.
// Signal handlers run only on the main thread, so elsewhere this is a plain wait.
template <class Body>
auto interruptible(bool worth_it, Body&& body) -> decltype(body(never_cancelled())) {
    using R = decltype(body(never_cancelled()));
    if (!worth_it) return without_gil([&] { return body(never_cancelled()); });
    Cancel cancel;
    std::optional<R> result;
    std::exception_ptr fault;
    bool interrupted = false;
    {
        GilRelease release;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::thread worker;
        try {
            worker = std::thread([&] {
                try {
                    result.emplace(body(cancel));
                } catch (...) {
                    fault = std::current_exception();
                }
                std::lock_guard lock(mu);
                done = true;
                cv.notify_one();
            });
        } catch (const std::system_error&) {
            // No thread to be had: compute here, uninterruptibly.
            result.emplace(body(never_cancelled()));
            done = true;
        }
        std::unique_lock lock(mu);
        while (!cv.wait_for(lock, SIGNAL_POLL, [&] { return done; })) {
            if (interrupted) continue;
            lock.unlock();
            {
                py::gil_scoped_acquire gil;
                // The exception a handler raises stays set on this thread until we return.
                interrupted = PyErr_CheckSignals() != 0;
            }
            if (interrupted) cancel.request();
            lock.lock();
        }
        lock.unlock();
        if (worker.joinable()) worker.join();
    }
    if (interrupted) throw py::error_already_set();
    if (fault) std::rethrow_exception(fault);
    return std::move(*result);
}

// A one-dimensional, C-contiguous, native int64 array, copied.
std::vector<int64_t> take_int64_array(py::handle obj, const char* fn, const char* arg) {
    const py::array arr = take_c_array(obj, Arg{fn, arg}, py::dtype::of<int64_t>(), 1,
                                       "a one-dimensional numpy.ndarray of int64");
    const auto* first = static_cast<const int64_t*>(arr.data());
    return std::vector<int64_t>(first, first + arr.shape(0));
}

struct CsrCopy {
    std::vector<int64_t> indptr;
    std::vector<int64_t> indices;
    uint64_t n_nodes;

    CsrCopy(py::handle p, py::handle i, py::handle n, const char* fn)
        : indptr(take_int64_array(p, fn, "indptr")),
          indices(take_int64_array(i, fn, "indices")),
          n_nodes(take_u64(n, Arg{fn, "n_nodes"})) {}

    CsrInput input() const { return {indptr, indices, n_nodes}; }
    bool large() const { return n_nodes + indices.size() >= INTERRUPTIBLE_MIN_SIZE; }
};

// PyLong_FromLong has CPython's fast path for small and medium values (node ids almost
// always are); the unsigned 64-bit constructor goes the long way round for all of them.
inline PyObject* new_int(uint64_t value) {
    if (value <= static_cast<uint64_t>(LONG_MAX)) return PyLong_FromLong(static_cast<long>(value));
    return PyLong_FromUnsignedLongLong(value);
}

template <class Int>
py::list int_list(std::span<const Int> values) {
    py::list out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* x = new_int(values[i]);
        if (!x) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), x);
    }
    return out;
}

py::object connected_components_py(py::object indptr, py::object indices, py::object n_nodes) {
    CsrCopy csr(indptr, indices, n_nodes, "connected_components");
    auto components = unwrap(without_gil([&] { return connected_components(csr.input()); }));
    const size_t count = components.offsets.size() - 1;
    py::list out(count);
    for (size_t c = 0; c < count; ++c) {
        std::span<const NodeId> members(components.nodes.data() + components.offsets[c],
                                        components.nodes.data() + components.offsets[c + 1]);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(c), int_list(members).release().ptr());
    }
    return out;
}

bool is_connected_py(py::object indptr, py::object indices, py::object n_nodes) {
    CsrCopy csr(indptr, indices, n_nodes, "is_connected");
    if (csr.n_nodes == 0) raise(PyExc_ValueError, "Connectivity is undefined for the null graph.");
    const uint64_t count = unwrap(without_gil([&] { return count_components(csr.input()); }));
    return count == 1;
}

py::list selfloop_edges_py(py::object indptr, py::object indices, py::object n_nodes) {
    CsrCopy csr(indptr, indices, n_nodes, "selfloop_edges");
    auto nodes = unwrap(without_gil([&] { return selfloop_nodes(csr.input()); }));
    py::list out(nodes.size());
    for (size_t k = 0; k < nodes.size(); ++k) {
        auto node = py::reinterpret_steal<py::object>(new_int(nodes[k]));
        if (!node) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), py::make_tuple(node, node).release().ptr());
    }
    return out;
}

double average_clustering_py(py::object indptr, py::object indices, py::object n_nodes) {
    CsrCopy csr(indptr, indices, n_nodes, "average_clustering");
    const bool large = csr.large();
    return unwrap(interruptible(large, [&](const Cancel& cancel) {
        return average_clustering(std::move(csr.indptr), std::move(csr.indices), csr.n_nodes, cancel);
    }));
}

py::tuple betweenness_centrality_py(py::object indptr, py::object indices, py::object n_nodes, py::object normalized) {
    CsrCopy csr(indptr, indices, n_nodes, "betweenness_centrality");
    const bool norm = take_bool(normalized, Arg{"betweenness_centrality", "normalized"});
    auto values = unwrap(interruptible(
        csr.large(), [&](const Cancel& cancel) { return betweenness_centrality(csr.input(), norm, cancel); }));
    const auto n = static_cast<py::ssize_t>(values.size());
    py::array_t<double> centrality(n);
    py::array_t<int64_t> nodes(n);
    if (n) std::memcpy(centrality.mutable_data(), values.data(), values.size() * sizeof(double));
    int64_t* ids = nodes.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) ids[i] = i;
    return py::make_tuple(centrality, nodes);
}

double average_shortest_path_length_py(py::object indptr, py::object indices, py::object n_nodes) {
    CsrCopy csr(indptr, indices, n_nodes, "average_shortest_path_length");
    return unwrap(interruptible(
        csr.large(), [&](const Cancel& cancel) { return average_shortest_path_length(csr.input(), cancel); }));
}

double average_shortest_path_length_sampled_py(py::object indptr, py::object indices, py::object n_nodes,
                                               py::object n_sources) {
    CsrCopy csr(indptr, indices, n_nodes, "average_shortest_path_length_sampled");
    const uint64_t sources = take_u64(n_sources, Arg{"average_shortest_path_length_sampled", "n_sources"});
    return unwrap(interruptible(csr.large(), [&](const Cancel& cancel) {
        return average_shortest_path_length_sampled(csr.input(), sources, cancel);
    }));
}

py::tuple gnm_random_graph_py(py::object n, py::object m, py::object seed) {
    const uint64_t nn = take_u64(n, Arg{"gnm_random_graph", "n"});
    const uint64_t mm = take_u64(m, Arg{"gnm_random_graph", "m"});
    const uint64_t s = take_u64(seed, Arg{"gnm_random_graph", "seed"});
    auto edges = unwrap(without_gil([&] { return gnm_random_graph(nn, mm, s); }));
    py::list u = int_list(std::span<const uint64_t>(edges.u));
    std::vector<uint64_t>().swap(edges.u);
    py::list v = int_list(std::span<const uint64_t>(edges.v));
    return py::make_tuple(u, v);
}

// Most callables take a graph as (indptr, indices, n_nodes) first; extra names the rest.
template <class Func, class... Extra>
void def_csr_function(py::module_& m, const char* name, Func&& f, const char* doc, const Extra&... extra) {
    def_function(m, name, std::forward<Func>(f), doc, py::arg("indptr"), py::arg("indices"), py::arg("n_nodes"),
                 extra...);
}

}  // namespace

void register_module(py::module_& m) {
    def_function(
        m, "answer", [] { return 42; },
        "answer()\n--\n\n"
        "Returns 42: a probe showing that the graph submodule is mounted.");
    def_csr_function(m, "betweenness_centrality", &betweenness_centrality_py,
                     "betweenness_centrality(indptr, indices, n_nodes, normalized=True)\n--\n\n"
                     "Betweenness centrality of every node (Brandes), as (centrality, node_indices).\n\n"
                     "Parallel edges count as distinct shortest paths; self-loops are ignored. "
                     "Normalised by 1/((n-1)(n-2)) when n > 2, otherwise halved when not normalised.",
                     py::arg("normalized") = true);
    def_csr_function(m, "average_clustering", &average_clustering_py,
                     "average_clustering(indptr, indices, n_nodes)\n--\n\n"
                     "Mean clustering coefficient over all nodes (nodes of degree 0 or 1 count as 0).");
    def_csr_function(m, "connected_components", &connected_components_py,
                     "connected_components(indptr, indices, n_nodes)\n--\n\n"
                     "Connected components as lists of node ids, each sorted, ordered by smallest id.");
    def_csr_function(m, "is_connected", &is_connected_py,
                     "is_connected(indptr, indices, n_nodes)\n--\n\n"
                     "True when the graph has exactly one connected component.");
    def_csr_function(m, "selfloop_edges", &selfloop_edges_py,
                     "selfloop_edges(indptr, indices, n_nodes)\n--\n\n"
                     "(u, u) for every node u with a self-loop, ascending, each once.");
    def_function(m, "gnm_random_graph", &gnm_random_graph_py,
                 "gnm_random_graph(n, m, seed)\n--\n\n"
                 "A seeded random graph with n nodes and m distinct edges, as (u_list, v_list).",
                 py::arg("n"), py::arg("m"), py::arg("seed"));
    def_csr_function(m, "average_shortest_path_length", &average_shortest_path_length_py,
                     "average_shortest_path_length(indptr, indices, n_nodes)\n--\n\n"
                     "Mean hop distance over ordered pairs of the largest connected component.");
    def_csr_function(m, "average_shortest_path_length_sampled", &average_shortest_path_length_sampled_py,
                     "average_shortest_path_length_sampled(indptr, indices, n_nodes, n_sources)\n--\n\n"
                     "Mean hop distance of the largest component from n_sources evenly spaced sources.",
                     py::arg("n_sources"));
}

}  // namespace vuv::graph
