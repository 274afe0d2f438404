// Argument conversion shared by every binding (and the few results every binding builds the
// same way), so that a wrong type or range reads the same in every service:
//   TypeError      "{fn}(): argument '{arg}' must be {what}, not {type name}"
//   OverflowError  "{fn}(): argument '{arg}' must be {range}, not {repr}"
//   ValueError     "{fn}(): argument '{arg}' must not contain a NUL character"
// fn is the callable as Python users write it ("gnm_random_graph", "Store.get").
// Integers accept anything with __index__, as Python's own APIs do; bool is an int there.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vuv::py_boundary {

namespace py = pybind11;

// Which argument of which callable is being converted, for the messages.
struct Arg {
    const char* fn;
    const char* name;
};

// One item of a sequence argument, named by its position ("labels[3]", or nested,
// "hvs[2][7]"), so a refused item is told apart from the argument that holds it. Pass it
// where an Arg is taken; it must outlive that Arg, which a temporary in the same call does.
class ItemArg {
public:
    ItemArg(Arg seq, size_t index) : fn_(seq.fn), name_(std::string(seq.name) + "[" + std::to_string(index) + "]") {}
    ItemArg(const ItemArg&) = delete;
    ItemArg& operator=(const ItemArg&) = delete;
    operator Arg() const { return {fn_, name_.c_str()}; }

private:
    const char* fn_;
    std::string name_;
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

// A sequence passed where one of ints was meant; str, bytes and bytearray are sequences to
// Python, but passing one there is a slip, not a list of characters: TypeError
// "{prefix} must be a sequence of ints, not {type}: a {type} is not taken as a sequence".
[[noreturn]] void raise_text_as_sequence(Arg arg, py::handle obj);
bool is_text_or_bytes(py::handle obj);

std::uint64_t take_u64(py::handle obj, Arg arg);
std::uint32_t take_u32(py::handle obj, Arg arg);
std::int64_t take_i64(py::handle obj, Arg arg);
// take_i64 for item `index` of the sequence argument seq, with a short way for a plain
// int (inline: batches of labels and keys take it for every item); the item's name is
// built only when it is refused.
inline std::int64_t take_i64_item(py::handle obj, Arg seq, size_t index) {
    if (PyLong_CheckExact(obj.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return v;
        PyErr_Clear();
    }
    return take_i64(obj, ItemArg(seq, index));
}
// Exactly True or False (a NumPy bool too); None and other truthy objects are refused.
bool take_bool(py::handle obj, Arg arg);
// Exactly bytes (no subclass, no other buffer); the view lives as long as obj.
std::string_view take_exact_bytes(py::handle obj, Arg arg);
// bytes or a subclass of it (no other buffer); the view lives as long as obj.
std::string_view take_bytes(py::handle obj, Arg arg);
// bytes or a subclass as the byte span the services take; it lives as long as obj.
std::span<const std::uint8_t> take_byte_span(py::handle obj, Arg arg);
// A str (subclasses too) as UTF-8; a lone surrogate raises the usual UnicodeEncodeError.
std::string take_str(py::handle obj, Arg arg);
// None, or a str as take_str reads it; anything else: "must be str or None".
std::optional<std::string> take_optional_str(py::handle obj, Arg arg);
// A file-system path given as str or os.PathLike (whose __fspath__ gives a str): UTF-8,
// refused before anything is created when it holds a NUL (the OS would silently cut the
// name there). An object that is neither, nor bytes, is told it must be `what`.
std::string take_path(py::handle obj, Arg arg, std::string_view what = "str");

// None as std::nullopt, anything else through take(obj): an argument whose default is None.
template <class Take>
auto take_optional(py::handle obj, Take&& take) -> std::optional<decltype(take(obj))> {
    if (obj.is_none()) return std::nullopt;
    return take(obj);
}

// The items of a list or tuple argument (other sequences are read into a list first), in
// a form that Python code run while they are converted (an __index__ or __float__ method)
// cannot change under the caller: a list holding anything but exact ints, floats and strs,
// whose conversion runs no Python code, is copied into a tuple that holds its own
// references. Read with PySequence_Fast_GET_SIZE / PySequence_Fast_ITEMS. `not_a_sequence`
// is the TypeError's text for an object that cannot be iterated.
py::object stable_items(py::handle obj, const char* not_a_sequence);

// ---- results back to Python ----

// A new bytes object holding b; MemoryError (not a crash) when it cannot be allocated.
py::bytes bytes_of(std::span<const std::uint8_t> b);
// A list of Python floats.
py::list float_list(std::span<const float> values);

}  // namespace vuv::py_boundary
