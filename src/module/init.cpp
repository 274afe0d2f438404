// Entry point of the extension module vuv_evu_dirozu.
//
// The module is built once per process, in the interpreter that first imports it; the
// same object is handed back to later imports from that interpreter. Sub-interpreters
// are refused: the services keep process-wide state (worker pool, index registries)
// that is not safe to share between interpreters.
#include "module/boundary.hpp"
#include "module/builder.hpp"
#include "module/services.hpp"

#include <array>

namespace {

namespace py = pybind11;
using vuv::py_boundary::SubmoduleEntry;

constexpr std::array<SubmoduleEntry, 6> SUBMODULES{{
    {"embed", &vuv::embed::register_module},
    {"graph", &vuv::graph::register_module},
    {"vec", &vuv::vec::register_module},
    {"hd", &vuv::hd::register_module},
    {"store", &vuv::store::register_module},
    {"engine", &vuv::engine::register_module},
}};

PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT,
                            "vuv_evu_dirozu",
                            "Native core of a personal memory engine: page store, SQL engine, exact vector search,\n"
                            "hypervector algebra, graph statistics and a local sentence embedder.",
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
        py::module_ parent = vuv::py_boundary::build_parent_module(&g_module_def, SUBMODULES);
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
