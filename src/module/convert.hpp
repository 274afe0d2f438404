// Argument conversion shared by every binding, so that a wrong type or range reads the
// same in every service:
//   TypeError      "{fn}(): argument '{arg}' must be {what}, not {type name}"
//   OverflowError  "{fn}(): argument '{arg}' must be {range}, not {repr}"
//   ValueError     "{fn}(): argument '{arg}' must not contain a NUL character"
// fn is the callable as Python users write it ("gnm_random_graph", "Store.get").
// Integers accept anything with __index__, as Python's own APIs do; bool is an int there.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vuv::py_boundary {

namespace py = pybind11;

// Which argument of which callable is being converted, for the messages.
struct Arg {
    const char* fn;
    const char* name;
};

// Sets the Python exception and throws error_already_set.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// "{fn}(): argument '{arg}'", the start of every message about an argument.
std::string arg_prefix(Arg arg);
// TypeError "{prefix} must be {what}, not {type name}".
[[noreturn]] void raise_wrong_type(Arg arg, std::string_view what, py::handle got);
// OverflowError "{prefix} must be {range}, not {repr(value)}".
[[noreturn]] void raise_out_of_range(Arg arg, std::string_view range, py::handle value);
std::string type_name(py::handle obj);
// The UTF-8 of a str object (the caller has checked it is one); a lone surrogate raises
// the usual UnicodeEncodeError.
std::string utf8_of(py::handle str);

std::uint64_t take_u64(py::handle obj, Arg arg);
std::uint32_t take_u32(py::handle obj, Arg arg);
std::int64_t take_i64(py::handle obj, Arg arg);
// Exactly True or False (a NumPy bool too); None and other truthy objects are refused.
bool take_bool(py::handle obj, Arg arg);
// Exactly bytes (no subclass, no other buffer); the view lives as long as obj.
std::string_view take_exact_bytes(py::handle obj, Arg arg);
// bytes or a subclass of it (no other buffer); the view lives as long as obj.
std::string_view take_bytes(py::handle obj, Arg arg);
// A str (subclasses too) as UTF-8; a lone surrogate raises the usual UnicodeEncodeError.
std::string take_str(py::handle obj, Arg arg);
// A file-system path given as str or os.PathLike (whose __fspath__ gives a str): UTF-8, refused before anything is
// created when it holds a NUL (the OS would silently cut the name there).
std::string take_path(py::handle obj, Arg arg);

}  // namespace vuv::py_boundary
