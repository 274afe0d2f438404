/*
 * Holds the Python boundary pieces every binding shares: names are registered through __all__, and
 * stray C++ exceptions become one internal-fault exception type. That type is created on first use
 * and cached in a file-level pointer. install_panic_translator lets Python errors and pybind11's
 * builtin exceptions through and sends everything else to raise_panic_from_current_exception,
 * which sets the fault with the exception's message. If even that fails, a line goes to stderr and
 * the process aborts.
 */
#include "module/boundary.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace vuv::py_boundary {

namespace {

// Owns a new reference that is never released.
PyObject* g_panic_type = nullptr;

constexpr const char* GENERIC_FAULT = "internal fault: an invariant of the native core was broken";

[[noreturn]] void die_at_boundary() {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void append_to_all(py::module_& m, const char* name) {
    // A missing __all__ reads as None and is created as an empty list.
    py::object all = py::getattr(m, "__all__", py::none());
    if (all.is_none()) {
        all = py::list();
        m.attr("__all__") = all;
    }
    // An existing __all__ that is not a list, such as a tuple, raises TypeError.
    if (!PyList_Check(all.ptr())) throw py::type_error("__all__ must be a list");
    all.cast<py::list>().append(py::str(name));
}

void add_to_module(py::module_& m, const char* name, py::handle obj) {
    append_to_all(m, name);
    m.attr(name) = obj;
}

PyObject* panic_exception_type() {
    if (g_panic_type == nullptr) {
        // Kept alive for the life of the process: the module cannot be unloaded anyway.
        g_panic_type = PyErr_NewExceptionWithDoc(
            "vuv_evu_dirozu.PanicException",
            "An internal invariant of the native core was broken. The operation did not "
            "complete; the object it ran on may refuse further calls.",
            PyExc_BaseException, nullptr);
        // The creation failure has left a Python error set, which error_already_set carries.
        if (g_panic_type == nullptr) throw py::error_already_set();
    }
    return g_panic_type;
}

void raise_panic_from_current_exception() noexcept {
    try {
        PyObject* type = panic_exception_type();
        try {
            // Rethrows the exception in flight so its type can be examined; this needs an active
            // exception.
            throw;
        } catch (const std::exception& e) {
            const char* what = e.what();
            // An empty or null what() falls back to the generic message.
            PyErr_SetString(type, (what != nullptr && *what != '\0') ? what : GENERIC_FAULT);
        } catch (...) {
            PyErr_SetString(type, GENERIC_FAULT);
        }
    } catch (...) {
        die_at_boundary();
    }
    // Aborts rather than return to Python with no error set.
    if (!PyErr_Occurred()) die_at_boundary();
}

void install_panic_translator() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        // A null exception_ptr is left to the next translator.
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (py::error_already_set&) {
            throw;  // a Python error: pybind11 restores it
        } catch (py::builtin_exception&) {
            throw;  // deliberate TypeError/ValueError/...: pybind11 maps it
        } catch (...) {
            raise_panic_from_current_exception();
        }
    });
}

}  // namespace vuv::py_boundary
