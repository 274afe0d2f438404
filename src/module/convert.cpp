/*
 * Converts Python arguments into C++ values for the bindings and raises uniformly worded
 * TypeError, OverflowError and ValueError through raise. raise sets the Python exception and
 * throws py::error_already_set, so callers unwind without returning a value. Integer readers pass
 * through index_of (__index__) and then the C API's range-checked conversions, and text and bytes
 * readers check the type before reading a buffer. take_path also accepts os.PathLike objects, and
 * stable_items gives a snapshot of a sequence. The result helpers turn an allocation failure into
 * a Python error instead of a null pointer.
 */
#include "module/convert.hpp"

#include <cstring>

namespace vuv::py_boundary {

namespace {

// The int behind obj (through __index__), or a TypeError naming the argument.
py::object index_of(py::handle obj, Arg arg) {
    // A new reference; a float such as 2.5 has no __index__ and fails here.
    PyObject* index = PyNumber_Index(obj.ptr());
    if (!index) {
        // Dropped so the uniform TypeError replaces it, e.g. "must be int, not float".
        PyErr_Clear();
        raise_wrong_type(arg, "int", obj);
    }
    return py::reinterpret_steal<py::object>(index);
}

}  // namespace

// Messages can quote user texts and file names: bytes that are not UTF-8 are replaced, and
// a NUL is kept, so that raising the error never turns into a second error or cuts it short.
void raise(PyObject* type, const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    // A failed decode leaves its own error set.
    if (text == nullptr) throw py::error_already_set();
    // PyErr_SetObject takes its own reference, so text can be released.
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    throw py::error_already_set();
}

std::string arg_prefix(Arg arg) { return std::string(arg.fn) + "(): argument '" + arg.name + "'"; }

void raise_out_of_range(Arg arg, std::string_view range, py::handle value) {
    raise(PyExc_OverflowError,
          arg_prefix(arg) + " must be " + std::string(range) + ", not " + py::repr(value).cast<std::string>());
}

void raise_wrong_type(Arg arg, std::string_view what, py::handle got) {
    raise(PyExc_TypeError, arg_prefix(arg) + " must be " + std::string(what) + ", not " + type_name(got));
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

bool is_text_or_bytes(py::handle obj) {
    // bytearray counts too, so it is refused where a sequence of ints is expected.
    return PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr());
}

void raise_text_as_sequence(Arg arg, py::handle obj) {
    const std::string name = type_name(obj);
    raise(PyExc_TypeError,
          arg_prefix(arg) + " must be a sequence of ints, not " + name + ": a " + name + " is not taken as a sequence");
}

std::uint64_t take_u64(py::handle obj, Arg arg) {
    py::object index = index_of(obj, arg);
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
    // -1 is also a valid return, so only a set error marks failure; -1 or 2**64 leads to the
    // OverflowError with the uniform message.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise_out_of_range(arg, "a non-negative int below 2**64", index);
    }
    return value;
}

std::uint32_t take_u32(py::handle obj, Arg arg) {
    py::object index = index_of(obj, arg);
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
    // Values from 2**32 up to 2**64 convert without error, so the width is checked separately;
    // 4294967296 is refused. PyErr_Clear is harmless when no error is set.
    if ((value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || value > UINT32_MAX) {
        PyErr_Clear();
        raise_out_of_range(arg, "a non-negative int below 2**32", index);
    }
    return static_cast<std::uint32_t>(value);
}

std::int64_t take_i64(py::handle obj, Arg arg) {
    py::object index = index_of(obj, arg);
    const long long value = PyLong_AsLongLong(index.ptr());
    // Anything outside [-2**63, 2**63) sets OverflowError, replaced by the uniform message.
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_out_of_range(arg, "an int in [-2**63, 2**63)", index);
    }
    return value;
}

bool take_bool(py::handle obj, Arg arg) {
    // True and False are singletons, so identity decides the value.
    if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
    const std::string name = type_name(obj);
    // NumPy bools are matched by type name, so NumPy need not be imported.
    if (name == "numpy.bool" || name == "numpy.bool_") return PyObject_IsTrue(obj.ptr()) == 1;
    raise_wrong_type(arg, "bool", obj);
}

std::string_view take_exact_bytes(py::handle obj, Arg arg) {
    // A bytes subclass or bytearray is refused; the view points into obj's own buffer.
    if (!PyBytes_CheckExact(obj.ptr())) raise_wrong_type(arg, "bytes", obj);
    return {PyBytes_AS_STRING(obj.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(obj.ptr()))};
}

std::string_view take_bytes(py::handle obj, Arg arg) {
    if (!PyBytes_Check(obj.ptr())) raise_wrong_type(arg, "bytes", obj);
    return {PyBytes_AS_STRING(obj.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(obj.ptr()))};
}

std::span<const std::uint8_t> take_byte_span(py::handle obj, Arg arg) {
    const std::string_view b = take_bytes(obj, arg);
    return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

std::string take_str(py::handle obj, Arg arg) {
    if (!PyUnicode_Check(obj.ptr())) raise_wrong_type(arg, "str", obj);
    // Subclasses of str pass the check.
    return utf8_of(obj);
}

std::optional<std::string> take_optional_str(py::handle obj, Arg arg) {
    if (obj.is_none()) return std::nullopt;
    if (!PyUnicode_Check(obj.ptr())) raise_wrong_type(arg, "str or None", obj);
    return utf8_of(obj);
}

std::string utf8_of(py::handle str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!data) throw py::error_already_set();  // UnicodeEncodeError for a lone surrogate
    return std::string(data, static_cast<size_t>(size));
}

std::string take_path(py::handle obj, Arg arg, std::string_view what) {
    // A pathlib.Path (anything with __fspath__) stands for its text, as it does for open();
    // a bytes path is refused as not being str, before or after __fspath__.
    py::object text = py::reinterpret_borrow<py::object>(obj);
    // A str goes straight to take_str.
    if (!PyUnicode_Check(obj.ptr())) {
        // __fspath__ is looked up on the type, as os.fspath does.
        if (PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__fspath__")) {
            // __fspath__ may return bytes, which take_str then refuses.
            PyObject* fspath = PyOS_FSPath(obj.ptr());
            if (fspath == nullptr) throw py::error_already_set();
            text = py::reinterpret_steal<py::object>(fspath);
        } else if (!PyBytes_Check(obj.ptr())) {
            raise_wrong_type(arg, what, obj);
        }
    }
    std::string path = take_str(text, arg);
    // "a\0b" is refused here before any file operation sees it.
    if (path.find('\0') != std::string::npos) {
        raise(PyExc_ValueError, arg_prefix(arg) + " must not contain a NUL character");
    }
    return path;
}

py::object stable_items(py::handle obj, const char* not_a_sequence) {
    // A list or tuple comes back as it is, anything else iterable as a new list; a non-iterable
    // raises TypeError with not_a_sequence.
    auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(obj.ptr(), not_a_sequence));
    if (!seq) throw py::error_already_set();
    // A tuple cannot change size or items, so it is returned as it is.
    if (!PyList_Check(seq.ptr())) return seq;
    const Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(seq.ptr(), i);
        // Only exact types qualify, since a subclass could run Python code while it is converted.
        if (!PyLong_CheckExact(item) && !PyFloat_CheckExact(item) && !PyUnicode_CheckExact(item)) {
            // The tuple holds its own references, so later list changes cannot reach the items
            // being read.
            auto copy = py::reinterpret_steal<py::object>(PyList_AsTuple(seq.ptr()));
            if (!copy) throw py::error_already_set();
            return copy;
        }
    }
    return seq;
}

py::bytes bytes_of(std::span<const std::uint8_t> b) {
    PyObject* out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                              static_cast<Py_ssize_t>(b.size()));
    if (out == nullptr) throw py::error_already_set();  // MemoryError for a value too large to copy
    return py::reinterpret_steal<py::bytes>(out);
}

py::list float_list(std::span<const float> values) {
    // py::list(size) leaves every slot empty; PyList_SET_ITEM fills each one and takes over x's
    // reference.
    py::list out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* x = PyFloat_FromDouble(static_cast<double>(values[i]));
        if (x == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), x);
    }
    return out;
}

}  // namespace vuv::py_boundary
