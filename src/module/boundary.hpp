// The Python boundary every service binding shares.
//
// - Names are added to a module by appending them to its __all__ first, then setting the
//   attribute, so __all__ lists a module's API in registration order.
// - Every function's docstring starts with its exact text signature ("name(args)", a line
//   "--", a blank line), which makes inspect.signature work on it; pybind11's generated
//   signatures are switched off while the module is built.
// - A C++ exception escaping a binding is a broken invariant: it reaches Python as the
//   internal-fault exception (derived from BaseException), never as a crash.
// - Long-running calls release the GIL with GilRelease around their native work.
#pragma once

#include <pybind11/pybind11.h>

#include <expected>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "module/convert.hpp"

namespace vuv::py_boundary {

namespace py = pybind11;

// Releases the GIL for its scope. Never touch a Python object while it is alive.
using GilRelease = py::gil_scoped_release;

// Takes mu at once when it is free, else waits for it with the GIL released: the holder may
// be running Python code (or need the GIL to finish), and waiting with the GIL would
// deadlock against it.
inline std::unique_lock<std::mutex> lock_releasing_gil(std::mutex& mu) {
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock()) {
        GilRelease release;
        lock.lock();
    }
    return lock;
}

// The value of a service's result, or its error raised as the exception raise_error(error)
// chooses (a [[noreturn]] function of the service's binding).
template <class T, class E, class RaiseError>
T unwrap(std::expected<T, E>&& r, RaiseError&& raise_error) {
    if (!r) std::forward<RaiseError>(raise_error)(r.error());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs body() with the GIL released and returns what it returns: the middle step of every
// long call (convert with the GIL, compute without it, convert back with it).
template <class Body>
decltype(auto) without_gil(Body&& body) {
    GilRelease release;
    return std::forward<Body>(body)();
}

// Appends name to m.__all__ (creating the list when missing), then sets the attribute.
void add_to_module(py::module_& m, const char* name, py::handle obj);

// Appends name to m.__all__ only; for objects whose constructor sets the attribute itself
// (py::class_), call this just before creating them.
void append_to_all(py::module_& m, const char* name);

// Defines a module-level function under the boundary rules. doc must start with the text
// signature line "name(args)" followed by "\n--\n\n".
template <class Func, class... Extra>
void def_function(py::module_& m, const char* name, Func&& f, const char* doc, const Extra&... extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(m),
                        py::sibling(py::getattr(m, name, py::none())), py::doc(doc), extra...);
    add_to_module(m, name, fn);
}

// Declares a class under the boundary rules: its name goes into __all__ first.
template <class T, class... Options, class... Extra>
py::class_<T, Options...> add_class(py::module_& m, const char* name, const Extra&... extra) {
    append_to_all(m, name);
    return py::class_<T, Options...>(m, name, extra...);
}

// The internal-fault exception type ("vuv_evu_dirozu.PanicException", a BaseException).
// Created on first use; the module root creates it while building the module.
PyObject* panic_exception_type();

// Sets the internal-fault exception with the message of the exception in flight. Call
// only from a catch block with the GIL held.
void raise_panic_from_current_exception() noexcept;

// Installs the translator that maps stray C++ exceptions to the internal-fault exception,
// for bindings defined in this extension. Python errors and pybind11's own typed
// exceptions (py::value_error, ...) pass through untouched.
void install_panic_translator();

// A binding for a method that takes a Python-level lock may want to run a body and turn
// a C++ exception into the internal-fault exception itself (to mark an object poisoned,
// for instance). This runs body() and, on a C++ exception, calls on_fault() and rethrows.
template <class Body, class OnFault>
decltype(auto) guarded(Body&& body, OnFault&& on_fault) {
    try {
        return std::forward<Body>(body)();
    } catch (py::error_already_set&) {
        throw;
    } catch (py::builtin_exception&) {
        throw;
    } catch (...) {
        std::forward<OnFault>(on_fault)();
        throw;
    }
}

}  // namespace vuv::py_boundary

namespace vuv::py_boundary {

// The object behind self, or TypeError when self is not a T or was never initialised
// (made with T.__new__(T) and no __init__/factory): without this check a method would
// run on a null object and crash the interpreter.
template <class T>
T& checked_self(py::handle self, const std::string& qualname) {
    if (!py::isinstance<T>(self)) {
        raise(PyExc_TypeError, qualname + "(): self must be a " +
                                   py::type::of<T>().attr("__name__").template cast<std::string>() + ", not " +
                                   type_name(self));
    }
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    auto vh = inst->get_value_and_holder(py::detail::get_type_info(typeid(T)), false);
    if (!vh || !vh.holder_constructed() || vh.value_ptr() == nullptr) {
        raise(PyExc_TypeError, qualname + "(): the object was never initialised");
    }
    return *static_cast<T*>(vh.value_ptr());
}

// Defines a method whose implementation takes the object as T& (or const T&): every call
// checks self first (checked_self), so an uninitialised instance raises TypeError in every
// class.
template <class T, class... Options, class Self, class R, class... Args, class... Extra>
requires std::is_same_v<std::remove_cvref_t<Self>, T> && std::is_lvalue_reference_v<Self>
void def_method(py::class_<T, Options...>& cls, const char* name, R (*fn)(Self, Args...), const char* doc,
                const Extra&... extra) {
    std::string qualname = cls.attr("__name__").template cast<std::string>() + "." + name;
    cls.def(
        name,
        [fn, qualname](py::handle self, Args... args) -> R {
            return fn(checked_self<T>(self, qualname), std::forward<Args>(args)...);
        },
        py::doc(doc), extra...);
}

// The same for a read-only property.
template <class T, class... Options, class R>
void def_readonly_property(py::class_<T, Options...>& cls, const char* name, R (*fn)(T&), const char* doc) {
    std::string qualname = cls.attr("__name__").template cast<std::string>() + "." + name;
    cls.def_property_readonly(
        name, [fn, qualname](py::handle self) -> R { return fn(checked_self<T>(self, qualname)); }, doc);
}

}  // namespace vuv::py_boundary
