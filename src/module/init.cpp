// Entry point of the extension module vuv_evu_dirozu.
//
// The module is built once per process, in the interpreter that first imports it; the
// same object is handed back to later imports from that interpreter. Sub-interpreters
// are refused: the services keep process-wide state (worker pool, index registries)
// that is not safe to share between interpreters.
#include "module/boundary.hpp"
#include "module/builder.hpp"
#include "module/host_errors.hpp"
#include "module/names.hpp"
#include "module/services.hpp"

#include <array>

namespace {

namespace py = pybind11;
using vuv::py_boundary::SubmoduleEntry;

constexpr std::array<SubmoduleEntry, 6> SUBMODULES{{
    {"embed", &vuv::embed::register_module,
     "Local BERT sentence embedder: Embedder turns texts into normalised 384-dimensional\n"
     "float32 vectors, from a model in the local model-hub cache."},
    {"graph", &vuv::graph::register_module,
     "Graph statistics over graphs given as CSR arrays (int64 indptr and indices):\n"
     "connectivity, components, self-loops, clustering, betweenness, path lengths and\n"
     "seeded random G(n, m) graphs."},
    {"vec", &vuv::vec::register_module,
     "Exact (brute-force) cosine nearest-neighbour search: ExactIndex over float32 vectors\n"
     "with int64 labels, soft deletion and a checksummed file format."},
    {"hd", &vuv::hd::register_module,
     "Hypervector algebra: bind, unbind, bundle, permute and similarity for phase (FHRR),\n"
     "binary spatter and sparse codes, and a fixed projection of 384-float embeddings into\n"
     "10000-bit codes."},
    {"store", &vuv::store::register_module,
     "Embedded single-file B-tree key/value store: int64 keys, bytes values, trees named\n"
     "by their root page, atomic commits through a rollback journal or a write-ahead log."},
    {"engine", &vuv::engine::register_module,
     "Embedded SQL engine for a fixed SQL subset on top of the store, with the connections,\n"
     "cursors and rows of the Python database API."},
}};

PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT,
                            "vuv_evu_dirozu",
                            "Native core of a personal memory engine: page store, SQL engine, exact vector search,\n"
                            "hypervector algebra, graph statistics and a local sentence embedder.\n\n"
                            "`python -m vuv_evu_dirozu --help` lists the inspection commands.",
                            0,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};

PyObject* g_module = nullptr;  // strong reference, kept for the life of the process
int64_t g_interpreter_id = -1;

PyObject* init_module() {
    int64_t interp = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_module != nullptr) {
        if (interp != g_interpreter_id) {
            PyErr_SetString(PyExc_ImportError,
                            "vuv_evu_dirozu does not support sub-interpreters; import it "
                            "from the main interpreter only");
            return nullptr;
        }
        Py_INCREF(g_module);
        return g_module;
    }
    if (g_interpreter_id != -1 && interp != g_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "vuv_evu_dirozu does not support sub-interpreters; import it "
                        "from the main interpreter only");
        return nullptr;
    }
    g_interpreter_id = interp;
    try {
        // Chosen before any submodule is built, so that a broken host errors module fails the
        // import with nothing left in sys.modules.
        py::object errors = vuv::py_boundary::host_errors_module();
        py::module_ parent = vuv::py_boundary::build_parent_module(&g_module_def, SUBMODULES);
        for (const SubmoduleEntry& entry : SUBMODULES) {
            py::module_ sub = parent.attr(entry.short_name);
            vuv::py_boundary::give_readable_names(sub);
        }
        // Beyond the six submodules (and outside __all__): the version, the internal-fault
        // exception, so that it can be caught by name, and the error classes this process
        // raises (the host's dud_udi.errors or the stand-ins), also importable as
        // vuv_evu_dirozu.errors whichever they are.
        parent.attr("__version__") = VUV_VERSION;
        parent.attr("PanicException") = py::handle(vuv::py_boundary::panic_exception_type());
        parent.attr("errors") = errors;
        py::object modules = py::module_::import("sys").attr("modules");
        if (PyDict_SetItemString(modules.ptr(), "vuv_evu_dirozu.errors", errors.ptr()) != 0) {
            throw py::error_already_set();
        }
        g_module = parent.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (py::builtin_exception& e) {
        e.set_error();
        return nullptr;
    } catch (...) {
        vuv::py_boundary::raise_panic_from_current_exception();
        return nullptr;
    }
    Py_INCREF(g_module);
    return g_module;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vuv_evu_dirozu() { return init_module(); }
