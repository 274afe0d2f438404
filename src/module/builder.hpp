// Builds a parent module from a table of submodules and registers them in sys.modules.
// Kept apart from PyInit so that the test probe can build a module whose registration
// fails part-way and check that nothing is left behind.
#pragma once

#include <pybind11/pybind11.h>

#include <span>

namespace vuv::py_boundary {

namespace py = pybind11;

using RegisterFn = void (*)(py::module_& m);

struct SubmoduleEntry {
    const char* short_name;
    RegisterFn register_fn;
    const char* doc = nullptr;  // the submodule's docstring, set before registration runs
};

// Creates the parent module from def (a single-phase definition, m_size 0, so that
// CPython calls the init function again on a re-import instead of copying a dict), builds each submodule
// "<parent>.<short_name>" in table order with its registration function, attaches it, and only then enters every
// submodule into sys.modules (which must be a dict). Any failure throws py::error_already_set and leaves none of the
// qualified names in sys.modules.
py::module_ build_parent_module(PyModuleDef* def, std::span<const SubmoduleEntry> table);

}  // namespace vuv::py_boundary
