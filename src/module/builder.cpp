/*
 * Builds a parent extension module and its submodules in two phases. First each submodule is
 * created as "<parent>.<short_name>", given its docstring, filled by its registration function and
 * attached to the parent. Only after all of them are built does the code insert them into
 * sys.modules. If an insertion fails, the names already inserted are removed while an error_scope
 * keeps the original error, and the exception is rethrown.
 */
#include "module/builder.hpp"

#include "module/boundary.hpp"

#include <string>
#include <vector>

namespace vuv::py_boundary {

py::module_ build_parent_module(PyModuleDef* def, std::span<const SubmoduleEntry> table) {
    const char* parent_name = def->m_name;
    // Text signatures come from the docstrings, never from pybind11's generator.
    py::options options;
    // The options object lives for this whole function, so these switches cover every binding
    // registered below.
    options.disable_function_signatures();
    options.disable_enum_members_docstring();

    // The fault type exists before any binding can raise it.
    panic_exception_type();
    install_panic_translator();

    py::module_ parent = py::reinterpret_steal<py::module_>(PyModule_Create(def));
    if (!parent) throw py::error_already_set();

    std::vector<std::pair<std::string, py::module_>> built;
    built.reserve(table.size());
    for (const SubmoduleEntry& entry : table) {
        std::string qualified = std::string(parent_name) + "." + entry.short_name;
        py::module_ sub = py::reinterpret_steal<py::module_>(PyModule_New(qualified.c_str()));
        if (!sub) throw py::error_already_set();
        if (entry.doc != nullptr) sub.attr("__doc__") = py::str(entry.doc);
        // A registration that throws stops the build before sys.modules is touched.
        entry.register_fn(sub);
        add_to_module(parent, entry.short_name, sub);
        built.emplace_back(std::move(qualified), std::move(sub));
    }

    py::object modules = py::module_::import("sys").attr("modules");
    if (!PyDict_Check(modules.ptr())) throw py::type_error("sys.modules is not a dictionary");
    size_t inserted = 0;
    try {
        for (auto& [qualified, sub] : built) {
            if (PyDict_SetItemString(modules.ptr(), qualified.c_str(), sub.ptr()) != 0) {
                throw py::error_already_set();
            }
            ++inserted;
        }
    } catch (...) {
        // Leave sys.modules as it was: no half-registered module may be imported later.
        py::error_scope keep_error;
        for (size_t i = 0; i < inserted; ++i) {
            // Deletion errors are cleared so the error held by keep_error is the one that reaches
            // the caller.
            if (PyDict_DelItemString(modules.ptr(), built[i].first.c_str()) != 0) PyErr_Clear();
        }
        throw;
    }
    return parent;
}

}  // namespace vuv::py_boundary
