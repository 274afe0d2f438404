// Python binding of the hd service: converts arguments, releases the GIL for long work,
// calls the core and turns its error values into exceptions.
//
// Argument conversion is strict and written out by hand rather than left to pybind11's
// casters: a `bytes` argument takes exactly bytes (not bytearray or memoryview), a list
// argument exactly a list, and integers out of range raise OverflowError naming the
// argument. Every check happens before any work.
#include "hd/bsc.hpp"
#include "hd/error.hpp"
#include "hd/fhrr.hpp"
#include "hd/projection.hpp"
#include "hd/sparse.hpp"
#include "module/boundary.hpp"
#include "module/services.hpp"

#include <pybind11/numpy.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vuv::hd {

namespace {

namespace py = pybind11;
using vuv::py_boundary::def_function;
using vuv::py_boundary::GilRelease;

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

std::string type_name(py::handle h) { return Py_TYPE(h.ptr())->tp_name; }

std::string arg_prefix(const char* arg) { return std::string("argument '") + arg + "': "; }

[[noreturn]] void raise_hv(const HvError& e) { throw py::value_error(e.message()); }

template <class T>
T unwrap(Result<T, HvError>&& r) {
    if (!r) raise_hv(r.error());
    return std::move(r).value();
}

void unwrap(Result<void, HvError>&& r) {
    if (!r) raise_hv(r.error());
}

// ---- scalars --------------------------------------------------------------------------

// An int (anything with __index__; a float is refused) as a Python int object.
py::object as_index(py::handle h, const std::string& where) {
    if (!PyIndex_Check(h.ptr())) {
        raise(PyExc_TypeError, where + "'" + type_name(h) + "' object cannot be interpreted as an integer");
    }
    PyObject* idx = PyNumber_Index(h.ptr());
    if (!idx) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(idx);
}

int64_t as_i64(py::handle h, const char* arg) {
    const std::string where = arg_prefix(arg);
    py::object idx = as_index(h, where);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow != 0) raise(PyExc_OverflowError, where + "int out of range for a signed 64-bit integer");
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<int64_t>(v);
}

uint64_t as_u64(py::handle h, const char* arg) {
    const std::string where = arg_prefix(arg);
    py::object idx = as_index(h, where);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        raise(PyExc_OverflowError, where + "can't convert negative int to unsigned");
    }
    if (overflow == 0) return static_cast<uint64_t>(v);
    unsigned long long u = PyLong_AsUnsignedLongLong(idx.ptr());
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_OverflowError, where + "int out of range for an unsigned 64-bit integer");
    }
    return static_cast<uint64_t>(u);
}

// An int in [0, max] taken from a sequence item.
uint32_t as_small_uint(py::handle h, uint32_t max, const std::string& where) {
    py::object idx = as_index(h, where);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < 0 || v > static_cast<long long>(max)) {
        std::string shown = overflow != 0 ? std::string(py::str(idx)) : std::to_string(v);
        raise(PyExc_OverflowError, where + "value " + shown + " is out of range 0 to " + std::to_string(max));
    }
    return static_cast<uint32_t>(v);
}

// ---- bytes and sequences of bytes -----------------------------------------------------

ByteView as_bytes(py::handle h, const char* arg) {
    if (!PyBytes_CheckExact(h.ptr())) raise(PyExc_TypeError, arg_prefix(arg) + "expected bytes, got " + type_name(h));
    return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(h.ptr())), static_cast<size_t>(PyBytes_GET_SIZE(h.ptr()))};
}

py::bytes to_bytes(const Bytes& v) {
    return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

// A fresh bytes object of n bytes whose buffer the caller fills. The object is not yet
// visible to any other code, so it may be filled without the GIL. Too large a size
// raises MemoryError or OverflowError (naming the operation and the size) instead of
// failing inside the core.
py::bytes new_bytes(uint64_t n, const char* op) {
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        raise(PyExc_OverflowError, std::string(op) + ": a result of " + std::to_string(n) + " bytes is too large");
    }
    PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!obj) {
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
        PyErr_Clear();  // CPython's MemoryError carries no text
        raise(PyExc_MemoryError, std::string(op) + ": cannot allocate " + std::to_string(n) + " bytes for the result");
    }
    return py::reinterpret_steal<py::bytes>(obj);
}

uint8_t* bytes_buffer(py::bytes& b) { return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(b.ptr())); }

// The items of a list of byte sequences, converted with the GIL held so the native work
// can run without it. bytes items are immutable and kept alive by `keep`, so they are
// read in place; every other sequence (bytearray, list of ints, ...) is copied.
class ByteItems {
public:
    ByteItems(py::handle list, const char* arg) {
        if (!PyList_CheckExact(list.ptr())) raise(PyExc_TypeError, arg_prefix(arg) + "expected list, got " + type_name(list));
        // A snapshot: converting an item may run Python code that changes the list.
        keep_ = py::reinterpret_steal<py::tuple>(PySequence_Tuple(list.ptr()));
        if (!keep_) throw py::error_already_set();
        const size_t n = keep_.size();
        std::vector<std::ptrdiff_t> owned_index(n, -1);
        for (size_t i = 0; i < n; ++i) {
            py::handle item = keep_[i];
            const std::string where = arg_prefix(arg) + "item " + std::to_string(i) + ": ";
            if (PyBytes_Check(item.ptr())) continue;
            owned_index[i] = static_cast<std::ptrdiff_t>(owned_.size());
            owned_.push_back(convert_sequence(item, where));
        }
        views_.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            if (owned_index[i] >= 0) {
                views_.emplace_back(owned_[static_cast<size_t>(owned_index[i])]);
            } else {
                PyObject* b = keep_[i].ptr();
                views_.emplace_back(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(b)),
                                    static_cast<size_t>(PyBytes_GET_SIZE(b)));
            }
        }
    }

    std::span<const ByteView> views() const { return views_; }

private:
    static Bytes convert_sequence(py::handle item, const std::string& where) {
        if (PyUnicode_Check(item.ptr())) raise(PyExc_TypeError, where + "a str is not taken as a sequence of ints");
        if (PyByteArray_Check(item.ptr())) {
            const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(item.ptr()));
            return Bytes(p, p + PyByteArray_GET_SIZE(item.ptr()));
        }
        if (auto copied = copy_byte_buffer(item)) return std::move(*copied);
        if (!PySequence_Check(item.ptr())) {
            raise(PyExc_TypeError, where + "expected a sequence of ints, got " + type_name(item));
        }
        Py_ssize_t len = PySequence_Size(item.ptr());
        if (len < 0) throw py::error_already_set();
        Bytes out;
        out.reserve(static_cast<size_t>(len));
        for (Py_ssize_t k = 0; k < len; ++k) {
            PyObject* raw = PySequence_GetItem(item.ptr(), k);
            if (!raw) throw py::error_already_set();
            py::object value = py::reinterpret_steal<py::object>(raw);
            out.push_back(static_cast<uint8_t>(as_small_uint(value, 255, where)));
        }
        return out;
    }

    // A one-dimensional contiguous buffer of unsigned bytes (memoryview, a uint8 NumPy
    // array) is copied in one go instead of element by element.
    static std::optional<Bytes> copy_byte_buffer(py::handle item) {
        if (!PyObject_CheckBuffer(item.ptr())) return std::nullopt;
        Py_buffer view;
        if (PyObject_GetBuffer(item.ptr(), &view, PyBUF_ND | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return std::nullopt;
        }
        std::optional<Bytes> out;
        const bool unsigned_bytes = view.itemsize == 1 && view.ndim == 1 && view.format &&
                                    (std::strcmp(view.format, "B") == 0 || std::strcmp(view.format, "=B") == 0 ||
                                     std::strcmp(view.format, "<B") == 0 || std::strcmp(view.format, ">B") == 0);
        if (unsigned_bytes) {
            const auto* p = static_cast<const uint8_t*>(view.buf);
            out.emplace(p, p + view.len);
        }
        PyBuffer_Release(&view);
        return out;
    }

    py::tuple keep_;
    std::vector<Bytes> owned_;
    std::vector<ByteView> views_;
};

// ---- lists of 16-bit ints -------------------------------------------------------------

SparseHv as_u16_list(py::handle h, const std::string& where) {
    if (!PyList_CheckExact(h.ptr())) raise(PyExc_TypeError, where + "expected list, got " + type_name(h));
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(h.ptr()));
    if (!items) throw py::error_already_set();
    SparseHv out;
    out.reserve(items.size());
    for (py::handle v : items) out.push_back(static_cast<uint16_t>(as_small_uint(v, 65535, where)));
    return out;
}

py::list to_list(const SparseHv& v) {
    py::list out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = py::int_(v[i]);
    return out;
}

// ---- the projection's argument --------------------------------------------------------

std::array<float, PROJ_IN> as_embedding(py::handle h) {
    const std::string where = arg_prefix("emb");
    if (!py::isinstance<py::array>(h)) raise(PyExc_TypeError, where + "expected a 1-D float32 numpy array, got " + type_name(h));
    auto arr = py::reinterpret_borrow<py::array>(h);
    py::dtype dt = arr.dtype();
    const bool native_f32 = dt.kind() == 'f' && dt.itemsize() == 4 && (dt.byteorder() == '=' || dt.byteorder() == '<');
    if (!native_f32 || arr.ndim() != 1) {
        raise(PyExc_TypeError, where + "expected a 1-D float32 numpy array, got a " + std::to_string(arr.ndim()) +
                                   "-D array of " + std::string(py::str(dt)));
    }
    if (!(arr.flags() & py::array::c_style)) raise(PyExc_TypeError, "The given array is not contiguous");
    const size_t len = static_cast<size_t>(arr.shape(0));
    if (len != PROJ_IN) raise_hv(HvError::length_mismatch(PROJ_IN, len));
    // Copied first: the array's buffer need not be float-aligned (frombuffer at an odd
    // offset), and the copy is what the native work reads without the GIL.
    std::array<float, PROJ_IN> emb;
    std::memcpy(emb.data(), arr.data(), sizeof(emb));
    unwrap(check_embedding(emb));
    return emb;
}

}  // namespace

void register_module(py::module_& m) {
    // The order below is the submodule's __all__.
    def_function(
        m, "project",
        [](py::object emb_obj) {
            const std::array<float, PROJ_IN> emb = as_embedding(emb_obj);
            py::bytes out = new_bytes(PROJ_PACKED_BYTES, "project");
            uint8_t* dst = bytes_buffer(out);
            Result<const float*, MatrixError> matrix = [&] {
                GilRelease release;
                Result<const float*, MatrixError> m = projection_matrix();
                if (m) project_into(*m, emb, dst);
                return m;
            }();
            if (!matrix) raise(PyExc_RuntimeError, matrix.error().message);
            return out;
        },
        "project(emb)\n--\n\n"
        "Projects a 384-dimensional float32 embedding to a 10000-bit binary spatter code "
        "(1250 bytes): the signs of its products with a fixed random matrix, packed most "
        "significant bit first.",
        py::arg("emb"));

    def_function(
        m, "bsc_bind",
        [](py::object a, py::object b) { return to_bytes(unwrap(vuv::hd::bsc_bind(as_bytes(a, "a"), as_bytes(b, "b")))); },
        "bsc_bind(a, b)\n--\n\nBinds two packed binary hypervectors of equal length (bitwise XOR).",
        py::arg("a"), py::arg("b"));

    def_function(
        m, "bsc_bundle",
        [](py::object bound_hvs, py::object d_obj) {
            ByteItems items(bound_hvs, "bound_hvs");
            const uint64_t d = as_u64(d_obj, "d");
            unwrap(bsc_bundle_check(items.views(), d));
            py::bytes out = new_bytes(d / 8, "bsc_bundle");
            uint8_t* dst = bytes_buffer(out);
            {
                GilRelease release;
                bsc_bundle_into(items.views(), d / 8, dst);
            }
            return out;
        },
        "bsc_bundle(bound_hvs, d)\n--\n\n"
        "Bitwise majority of packed hypervectors of d bits; a tie sets the bit. An empty "
        "list gives d / 8 zero bytes.",
        py::arg("bound_hvs"), py::arg("d"));

    def_function(
        m, "bsc_permute",
        [](py::object hv, py::object shift) { return to_bytes(vuv::hd::bsc_permute(as_bytes(hv, "hv"), as_i64(shift, "shift"))); },
        "bsc_permute(hv, shift)\n--\n\n"
        "Rotates the bit string by shift positions toward the end (negative: toward the front).",
        py::arg("hv"), py::arg("shift"));

    def_function(
        m, "bsc_hamming",
        [](py::object a, py::object b) { return vuv::hd::bsc_hamming(as_bytes(a, "a"), as_bytes(b, "b")); },
        "bsc_hamming(a, b)\n--\n\n"
        "Normalised Hamming distance in [0, 1]; 1.0 for vectors of different lengths.",
        py::arg("a"), py::arg("b"));

    def_function(
        m, "bsc_cosine_packed",
        [](py::object a, py::object b) { return vuv::hd::bsc_cosine_packed(as_bytes(a, "a"), as_bytes(b, "b")); },
        "bsc_cosine_packed(a, b)\n--\n\n"
        "Cosine of the bipolar forms, 1 - 2 * Hamming distance; 0.0 for different or zero lengths.",
        py::arg("a"), py::arg("b"));

    def_function(
        m, "fhrr_bind",
        [](py::object a, py::object b) { return to_bytes(unwrap(vuv::hd::fhrr_bind(as_bytes(a, "a"), as_bytes(b, "b")))); },
        "fhrr_bind(a, b)\n--\n\nBinds two phase hypervectors of equal length (phase addition mod 256).",
        py::arg("a"), py::arg("b"));

    def_function(
        m, "fhrr_unbind",
        [](py::object bound, py::object key) {
            return to_bytes(unwrap(vuv::hd::fhrr_unbind(as_bytes(bound, "bound"), as_bytes(key, "key"))));
        },
        "fhrr_unbind(bound, key)\n--\n\nUndoes fhrr_bind with the same key (phase subtraction mod 256).",
        py::arg("bound"), py::arg("key"));

    def_function(
        m, "fhrr_bundle",
        [](py::object hvs) {
            ByteItems items(hvs, "hvs");
            unwrap(fhrr_bundle_check(items.views()));
            py::bytes out = new_bytes(FHRR_DIM, "fhrr_bundle");
            uint8_t* dst = bytes_buffer(out);
            {
                GilRelease release;
                fhrr_bundle_into(items.views(), dst);
            }
            return out;
        },
        "fhrr_bundle(hvs)\n--\n\n"
        "Superposes phase hypervectors of 10000 bytes and quantises the angle of each sum.",
        py::arg("hvs"));

    def_function(
        m, "fhrr_permute",
        [](py::object hv, py::object shift) { return to_bytes(vuv::hd::fhrr_permute(as_bytes(hv, "hv"), as_i64(shift, "shift"))); },
        "fhrr_permute(hv, shift)\n--\n\nRotates the bytes by shift places toward the end (negative: toward the front).",
        py::arg("hv"), py::arg("shift"));

    def_function(
        m, "fhrr_similarity",
        [](py::object a, py::object b) { return vuv::hd::fhrr_similarity(as_bytes(a, "a"), as_bytes(b, "b")); },
        "fhrr_similarity(a, b)\n--\n\nMean cosine of the phase differences; 0.0 for different or zero lengths.",
        py::arg("a"), py::arg("b"));

    def_function(
        m, "sparse_bind",
        [](py::object a, py::object b) {
            return to_list(vuv::hd::sparse_bind(as_u16_list(a, arg_prefix("a")), as_u16_list(b, arg_prefix("b"))));
        },
        "sparse_bind(a, b)\n--\n\n"
        "Union of two sparse hypervectors, cut to its 20 smallest positions or padded to 20 "
        "with positions drawn from a generator seeded by the operands.",
        py::arg("a"), py::arg("b"));

    def_function(
        m, "sparse_unbind",
        [](py::object bound, py::object key) {
            return to_list(vuv::hd::sparse_unbind(as_u16_list(bound, arg_prefix("bound")), as_u16_list(key, arg_prefix("key"))));
        },
        "sparse_unbind(bound, key)\n--\n\n"
        "Positions of bound not in key, cut or padded to 20 like sparse_bind.",
        py::arg("bound"), py::arg("key"));

    def_function(
        m, "sparse_bundle",
        [](py::object hvs) {
            if (!PyList_CheckExact(hvs.ptr())) raise(PyExc_TypeError, arg_prefix("hvs") + "expected list, got " + type_name(hvs));
            py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(hvs.ptr()));
            if (!items) throw py::error_already_set();
            std::vector<SparseHv> lists;
            lists.reserve(items.size());
            for (size_t i = 0; i < items.size(); ++i) {
                lists.push_back(as_u16_list(items[i], arg_prefix("hvs") + "item " + std::to_string(i) + ": "));
            }
            std::vector<SparseView> views(lists.begin(), lists.end());
            return to_list(vuv::hd::sparse_bundle(views));
        },
        "sparse_bundle(hvs)\n--\n\n"
        "The (at most) 20 most frequent positions over the lists, ties to the smaller position.",
        py::arg("hvs"));

    def_function(
        m, "sparse_permute",
        [](py::object hv, py::object shift) {
            return to_list(vuv::hd::sparse_permute(as_u16_list(hv, arg_prefix("hv")), as_i64(shift, "shift")));
        },
        "sparse_permute(hv, shift)\n--\n\nShifts every position by shift modulo 2048.",
        py::arg("hv"), py::arg("shift"));

    def_function(
        m, "sparse_similarity",
        [](py::object a, py::object b) {
            return vuv::hd::sparse_similarity(as_u16_list(a, arg_prefix("a")), as_u16_list(b, arg_prefix("b")));
        },
        "sparse_similarity(a, b)\n--\n\nJaccard index of the two position sets; 0.0 when both are empty.",
        py::arg("a"), py::arg("b"));
}

}  // namespace vuv::hd
