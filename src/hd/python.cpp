// Python binding of the hd service: converts arguments, releases the GIL for long work,
// calls the core and turns its error values into exceptions.
//
// Argument conversion is strict: a `bytes` argument takes exactly bytes (not bytearray or
// memoryview), a list argument exactly a list, and integers out of range raise
// OverflowError naming the argument, or the item ("hvs[2]", "hvs[2][7]") inside it. Every
// check happens before any work.
#include "hd/bsc.hpp"
#include "hd/error.hpp"
#include "hd/fhrr.hpp"
#include "hd/projection.hpp"
#include "hd/sparse.hpp"
#include "module/boundary.hpp"
#include "module/convert.hpp"
#include "module/convert_array.hpp"
#include "module/services.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vuv::hd {

namespace {

namespace py = pybind11;
using namespace vuv::py_boundary;

// Validation failures reported by the core as HvError values surface in Python as ValueError
// carrying the core's message; this never returns.
[[noreturn]] void raise_hv(const HvError& e) { raise(PyExc_ValueError, e.message()); }

// Gives back the success value of a core Result, or raises ValueError through raise_hv, so callers
// can chain a core call and its check in one expression.
template <class T>
T unwrap(Result<T, HvError>&& r) {
    return vuv::py_boundary::unwrap(std::move(r), raise_hv);
}

// ---- scalars --------------------------------------------------------------------------

// An int in [0, max] from a list (anything with __index__; a float is refused); `at` names
// the item only when it is refused (ItemArg).
template <class Name>
uint32_t take_small_uint(py::handle h, uint32_t max, const Name& at) {
    // Fast path for an exact int that fits: no __index__ call and no ItemArg built. An exact int
    // that is out of range (say 300 with max 255) falls through to the slow path so that the
    // refusal is reported the same way as for any other int-like value.
    int overflow = 0;
    if (PyLong_CheckExact(h.ptr())) {
        const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
        if (overflow == 0 && v >= 0 && v <= static_cast<long long>(max)) return static_cast<uint32_t>(v);
        // On overflow the call returns -1 without setting an error, so only a real error is
        // rethrown here; an overflowing value goes on to the range check below.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    // `at` is called only once the value has missed the fast path, so an item name is built only
    // for int subclasses such as bool, for other __index__ types and for refusals.
    const ItemArg item = at();
    const Arg arg = item;
    if (!PyIndex_Check(h.ptr())) raise_wrong_type(arg, "int", h);
    // PyNumber_Index may run a user __index__ that raises; the new reference is stolen so it is
    // released on every exit.
    auto idx = py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr()));
    if (!idx) throw py::error_already_set();
    const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0 && v >= 0 && v <= static_cast<long long>(max)) return static_cast<uint32_t>(v);
    // The message shows the converted int, not the original object; with max 255 the expected text
    // reads "an int in [0, 255]".
    raise_out_of_range(arg, "an int in [0, " + std::to_string(max) + "]", idx);
}

// ---- bytes and sequences of bytes -----------------------------------------------------

ByteView take_byte_view(py::handle h, Arg arg) {
    // The view points into the bytes object's own buffer, so it is valid only while the caller
    // keeps the argument alive, which each wrapper does for the whole call.
    const std::string_view b = take_exact_bytes(h, arg);
    return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

py::bytes to_bytes(const Bytes& v) { return bytes_of(v); }

// A fresh bytes object of n bytes whose buffer the caller fills. The object is not yet
// visible to any other code, so it may be filled without the GIL. Too large a size
// raises MemoryError or OverflowError (naming the operation and the size) instead of
// failing inside the core.
py::bytes new_bytes(uint64_t n, const char* op) {
    // PyBytes_FromStringAndSize takes a signed Py_ssize_t; a larger uint64_t would turn negative
    // in the cast, so it is refused here with its own message.
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        raise(PyExc_OverflowError, std::string(op) + ": a result of " + std::to_string(n) + " bytes is too large");
    }
    // A null source leaves the contents uninitialised, so the caller must write all n bytes before
    // the object is returned.
    PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!obj) {
        // Only a MemoryError is replaced by the message naming the operation; any other failure
        // propagates unchanged.
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
        PyErr_Clear();  // CPython's MemoryError carries no text
        raise(PyExc_MemoryError, std::string(op) + ": cannot allocate " + std::to_string(n) + " bytes for the result");
    }
    return py::reinterpret_steal<py::bytes>(obj);
}

// Writing through this pointer is sound only for a fresh bytes object from new_bytes that no other
// code has seen yet, as the bytes type is otherwise immutable.
uint8_t* bytes_buffer(py::bytes& b) { return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(b.ptr())); }

// The items of a list argument, as a snapshot: converting an item may run Python code
// that changes the list.
py::tuple take_list_items(py::handle list, Arg arg) {
    // Only an exact list is accepted, so list subclasses and tuples are refused before anything is
    // read.
    if (!PyList_CheckExact(list.ptr())) raise_wrong_type(arg, "list", list);
    auto items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(list.ptr()));
    if (!items) throw py::error_already_set();
    return items;
}

// The items of a list of byte sequences, converted with the GIL held so the native work
// can run without it. bytes items are immutable and kept alive by `keep`, so they are
// read in place; every other sequence (bytearray, list of ints, ...) is copied.
class ByteItems {
public:
    // Two passes: non-bytes items are converted and stored first, and views are taken only after
    // owned_ has stopped growing, so no later push_back can move storage that a view points into.
    ByteItems(py::handle list, Arg arg) : keep_(take_list_items(list, arg)) {
        const size_t n = keep_.size();
        // -1 marks an item read in place from its bytes object; any other value is its index in
        // owned_.
        std::vector<std::ptrdiff_t> owned_index(n, -1);
        for (size_t i = 0; i < n; ++i) {
            py::handle item = keep_[i];
            // PyBytes_Check also admits bytes subclasses, so those are read in place too rather
            // than copied.
            if (PyBytes_Check(item.ptr())) continue;
            owned_index[i] = static_cast<std::ptrdiff_t>(owned_.size());
            owned_.push_back(convert_sequence(item, arg, i));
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

    // The views stay valid for as long as this object lives; callers keep it on the stack across
    // the GIL-free work that reads them.
    std::span<const ByteView> views() const { return views_; }

private:
    // Tried in order: str is refused outright, bytearray is copied directly, a suitable buffer is
    // copied in one go, and anything else must be a sequence whose every element is an int in [0,
    // 255].
    static Bytes convert_sequence(py::handle item, Arg arg, size_t i) {
        // A str is itself a sequence and would otherwise reach the element-wise path below, so it
        // gets its own error.
        if (PyUnicode_Check(item.ptr())) raise_text_as_sequence(ItemArg(arg, i), item);
        if (PyByteArray_Check(item.ptr())) {
            const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(item.ptr()));
            return Bytes(p, p + PyByteArray_GET_SIZE(item.ptr()));
        }
        if (auto copied = copy_byte_buffer(item)) return std::move(*copied);
        if (!PySequence_Check(item.ptr())) raise_wrong_type(ItemArg(arg, i), "a sequence of ints", item);
        // A sequence that cannot report its size yields -1 with an error set.
        Py_ssize_t len = PySequence_Size(item.ptr());
        if (len < 0) throw py::error_already_set();
        Bytes out;
        out.reserve(static_cast<size_t>(len));
        for (Py_ssize_t k = 0; k < len; ++k) {
            // Each element is a new reference, stolen at once so that it is released on every
            // iteration and on a throw.
            PyObject* raw = PySequence_GetItem(item.ptr(), k);
            if (!raw) throw py::error_already_set();
            py::object value = py::reinterpret_steal<py::object>(raw);
            // The cast is exact because take_small_uint has already bounded the value by 255; a
            // refused element is named like "hvs[2][7]".
            out.push_back(static_cast<uint8_t>(
                take_small_uint(value, 255, [&] { return ItemArg(ItemArg(arg, i), static_cast<size_t>(k)); })));
        }
        return out;
    }

    // A one-dimensional contiguous buffer of unsigned bytes (memoryview, a uint8 NumPy
    // array) is copied in one go instead of element by element.
    static std::optional<Bytes> copy_byte_buffer(py::handle item) {
        // Objects that export no buffer fall back to the element-wise path in convert_sequence.
        if (!PyObject_CheckBuffer(item.ptr())) return std::nullopt;
        Py_buffer view;
        // PyBUF_ND without strides can only be served by a C-contiguous buffer, so a strided
        // export fails here; its error is cleared and the item falls back to element-wise
        // conversion.
        if (PyObject_GetBuffer(item.ptr(), &view, PyBUF_ND | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return std::nullopt;
        }
        std::optional<Bytes> out;
        // One-byte items in one dimension, format "B" with or without a byte-order prefix (order
        // is meaningless for single bytes). Signed 'b' or char 'c' formats return nothing here and
        // fall back to the element-wise path, which still range-checks every element.
        const bool unsigned_bytes = view.itemsize == 1 && view.ndim == 1 && view.format &&
                                    (std::strcmp(view.format, "B") == 0 || std::strcmp(view.format, "=B") == 0 ||
                                     std::strcmp(view.format, "<B") == 0 || std::strcmp(view.format, ">B") == 0);
        if (unsigned_bytes) {
            const auto* p = static_cast<const uint8_t*>(view.buf);
            // With itemsize 1, view.len in bytes equals the element count.
            out.emplace(p, p + view.len);
        }
        // The buffer is released whether or not it was copied.
        PyBuffer_Release(&view);
        return out;
    }

    // The snapshot tuple keeps every bytes item alive, which the in-place views depend on.
    py::tuple keep_;
    // Copies of the non-bytes items, each referenced by a view.
    std::vector<Bytes> owned_;
    // One view per item, in list order.
    std::vector<ByteView> views_;
};

// ---- lists of 16-bit ints -------------------------------------------------------------

// A list of ints 0 to 65535.
SparseHv take_u16_list(py::handle h, Arg arg) {
    // A snapshot tuple again, so an item's __index__ cannot change the list while it is being
    // read.
    py::tuple items = take_list_items(h, arg);
    SparseHv out;
    out.reserve(items.size());
    for (size_t k = 0; k < items.size(); ++k)
        out.push_back(static_cast<uint16_t>(take_small_uint(items[k], 65535, [&] { return ItemArg(arg, k); })));
    return out;
}

// Each position becomes a Python int in the same order as the core's vector.
py::list to_list(const SparseHv& v) {
    py::list out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = py::int_(v[i]);
    return out;
}

// ---- the projection's argument --------------------------------------------------------

std::array<float, PROJ_IN> take_embedding(py::handle h) {
    // The array must already have dtype float32, one dimension and C layout; errors name "project"
    // and "emb".
    const py::array arr = take_c_array(h, Arg{"project", "emb"}, py::dtype::of<float>(), 1,
                                       "a one-dimensional numpy.ndarray of float32");
    const size_t len = static_cast<size_t>(arr.shape(0));
    // The length is checked before the copy, so the memcpy of sizeof(emb) bytes never reads past
    // the end of the array.
    if (len != PROJ_IN) raise_hv(HvError::length_mismatch(PROJ_IN, len));
    // Copied first: the array's buffer need not be float-aligned (frombuffer at an odd
    // offset), and the copy is what the native work reads without the GIL.
    std::array<float, PROJ_IN> emb;
    std::memcpy(emb.data(), arr.data(), sizeof(emb));
    // The content check runs on the copy; a failure raises ValueError before any output is
    // allocated.
    unwrap(check_embedding(emb));
    return emb;
}

// The rows of a two-dimensional float32 array of n x 384, copied and checked like
// take_embedding's argument.
std::vector<float> take_embeddings(py::handle h, size_t& n) {
    const py::array arr = take_c_array(h, Arg{"project_batch", "embs"}, py::dtype::of<float>(), 2,
                                       "a two-dimensional numpy.ndarray of float32");
    const size_t width = static_cast<size_t>(arr.shape(1));
    if (width != PROJ_IN) raise_hv(HvError::length_mismatch(PROJ_IN, width));
    // Zero rows are accepted and give an empty result list.
    n = static_cast<size_t>(arr.shape(0));
    std::vector<float> embs(n * PROJ_IN);
    // With no rows the vector's data() may be null, and memcpy with a null pointer is undefined
    // even for a size of zero.
    if (n != 0) std::memcpy(embs.data(), arr.data(), embs.size() * sizeof(float));
    // Every row is checked before any projection starts, so one bad row aborts the whole batch
    // with nothing computed.
    for (size_t r = 0; r < n; ++r) unwrap(check_embedding({embs.data() + r * PROJ_IN, PROJ_IN}));
    return embs;
}

// ---- the callables ---------------------------------------------------------------------

py::bytes project_py(py::object emb_obj) {
    // Everything that needs the GIL is done first: the copied input and the output bytes object.
    // Only the matrix lookup and the projection run without it.
    const std::array<float, PROJ_IN> emb = take_embedding(emb_obj);
    py::bytes out = new_bytes(PROJ_PACKED_BYTES, "project");
    uint8_t* dst = bytes_buffer(out);
    // The lambda hands the Result back out of the GIL-free region, because raising a Python
    // exception needs the GIL.
    Result<const ProjectionMatrix*, MatrixError> matrix = without_gil([&] {
        Result<const ProjectionMatrix*, MatrixError> m = projection_matrix();
        if (m) project_into(**m, emb, dst);
        return m;
    });
    // Matrix failures flagged as out of memory become MemoryError; all other matrix failures
    // become RuntimeError.
    if (!matrix) raise(matrix.error().out_of_memory ? PyExc_MemoryError : PyExc_RuntimeError, matrix.error().message);
    return out;
}

py::list project_batch_py(py::object embs_obj) {
    size_t n = 0;
    const std::vector<float> embs = take_embeddings(embs_obj, n);
    // All n codes are written into one native buffer without the GIL, then cut into bytes objects;
    // with 3 rows and 1250-byte codes that is 3750 bytes.
    std::vector<uint8_t> codes(n * PROJ_PACKED_BYTES);
    Result<const ProjectionMatrix*, MatrixError> matrix = without_gil([&] {
        Result<const ProjectionMatrix*, MatrixError> m = projection_matrix();
        if (m) project_batch_into(**m, embs.data(), n, codes.data());
        return m;
    });
    if (!matrix) raise(matrix.error().out_of_memory ? PyExc_MemoryError : PyExc_RuntimeError, matrix.error().message);
    // The list starts with empty slots; PyList_SET_ITEM fills each and takes over the new
    // reference. If a creation fails midway, the partly filled list is simply discarded.
    py::list out(n);
    for (size_t r = 0; r < n; ++r) {
        PyObject* code = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(codes.data() + r * PROJ_PACKED_BYTES),
                                                   static_cast<Py_ssize_t>(PROJ_PACKED_BYTES));
        if (code == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), code);
    }
    return out;
}

// Arguments are converted left to right in statements of their own (the order of
// evaluation of a call's arguments is unspecified), so the first wrong one is reported.

py::bytes bsc_bind_py(py::object a, py::object b) {
    // A wrong type in `a` is reported before `b` is looked at; unequal lengths come from the core
    // as ValueError.
    const ByteView va = take_byte_view(a, Arg{"bsc_bind", "a"});
    const ByteView vb = take_byte_view(b, Arg{"bsc_bind", "b"});
    return to_bytes(unwrap(bsc_bind(va, vb)));
}

py::bytes bsc_bundle_py(py::object bound_hvs, py::object d_obj) {
    // The list is converted before d, matching the argument order.
    ByteItems items(bound_hvs, Arg{"bsc_bundle", "bound_hvs"});
    const uint64_t d = take_u64(d_obj, Arg{"bsc_bundle", "d"});
    // Validation runs with the GIL held so its failure can raise; only then is the output
    // allocated and filled.
    unwrap(bsc_bundle_check(items.views(), d));
    // d / 8 bytes; for d = 10000 that is 1250.
    py::bytes out = new_bytes(d / 8, "bsc_bundle");
    uint8_t* dst = bytes_buffer(out);
    // items outlives this call, so its views, including those into bytes objects kept by its
    // tuple, stay valid without the GIL.
    without_gil([&] { bsc_bundle_into(items.views(), d / 8, dst); });
    return out;
}

py::bytes bsc_permute_py(py::object hv, py::object shift) {
    const ByteView v = take_byte_view(hv, Arg{"bsc_permute", "hv"});
    const int64_t s = take_i64(shift, Arg{"bsc_permute", "shift"});
    // The core's permute returns Bytes directly, with no error to unwrap; it runs with the GIL
    // held.
    return to_bytes(bsc_permute(v, s));
}

double bsc_hamming_py(py::object a, py::object b) {
    const ByteView va = take_byte_view(a, Arg{"bsc_hamming", "a"});
    const ByteView vb = take_byte_view(b, Arg{"bsc_hamming", "b"});
    // The core returns a plain double; per the docstring, vectors of different lengths give 1.0
    // rather than an error.
    return bsc_hamming(va, vb);
}

double bsc_cosine_packed_py(py::object a, py::object b) {
    const ByteView va = take_byte_view(a, Arg{"bsc_cosine_packed", "a"});
    const ByteView vb = take_byte_view(b, Arg{"bsc_cosine_packed", "b"});
    return bsc_cosine_packed(va, vb);
}

py::bytes fhrr_bind_py(py::object a, py::object b) {
    const ByteView va = take_byte_view(a, Arg{"fhrr_bind", "a"});
    const ByteView vb = take_byte_view(b, Arg{"fhrr_bind", "b"});
    // Unequal lengths come from the core as ValueError through unwrap.
    return to_bytes(unwrap(fhrr_bind(va, vb)));
}

py::bytes fhrr_unbind_py(py::object bound, py::object key) {
    const ByteView vbound = take_byte_view(bound, Arg{"fhrr_unbind", "bound"});
    const ByteView vkey = take_byte_view(key, Arg{"fhrr_unbind", "key"});
    // unbind uses the same key semantics as bind, but subtracts phases.
    return to_bytes(unwrap(fhrr_unbind(vbound, vkey)));
}

py::bytes fhrr_bundle_py(py::object hvs) {
    ByteItems items(hvs, Arg{"fhrr_bundle", "hvs"});
    // Checked with the GIL held, as for bsc_bundle; the output is always FHRR_DIM bytes.
    unwrap(fhrr_bundle_check(items.views()));
    py::bytes out = new_bytes(FHRR_DIM, "fhrr_bundle");
    uint8_t* dst = bytes_buffer(out);
    // The views reference the converted items and the kept bytes objects, all of which outlive
    // this call.
    without_gil([&] { fhrr_bundle_into(items.views(), dst); });
    return out;
}

py::bytes fhrr_permute_py(py::object hv, py::object shift) {
    const ByteView v = take_byte_view(hv, Arg{"fhrr_permute", "hv"});
    const int64_t s = take_i64(shift, Arg{"fhrr_permute", "shift"});
    return to_bytes(fhrr_permute(v, s));
}

double fhrr_similarity_py(py::object a, py::object b) {
    const ByteView va = take_byte_view(a, Arg{"fhrr_similarity", "a"});
    const ByteView vb = take_byte_view(b, Arg{"fhrr_similarity", "b"});
    return fhrr_similarity(va, vb);
}

py::list sparse_bind_py(py::object a, py::object b) {
    const SparseHv va = take_u16_list(a, Arg{"sparse_bind", "a"});
    const SparseHv vb = take_u16_list(b, Arg{"sparse_bind", "b"});
    // The sparse operations run with the GIL held; their argument conversion takes lists only,
    // with every item in [0, 65535].
    return to_list(sparse_bind(va, vb));
}

py::list sparse_unbind_py(py::object bound, py::object key) {
    const SparseHv vbound = take_u16_list(bound, Arg{"sparse_unbind", "bound"});
    const SparseHv vkey = take_u16_list(key, Arg{"sparse_unbind", "key"});
    return to_list(sparse_unbind(vbound, vkey));
}

py::list sparse_bundle_py(py::object hvs) {
    // Errors for an inner list name it "hvs[i]", and errors for its items name them "hvs[i][k]".
    const Arg arg{"sparse_bundle", "hvs"};
    py::tuple items = take_list_items(hvs, arg);
    std::vector<SparseHv> lists;
    lists.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) lists.push_back(take_u16_list(items[i], ItemArg(arg, i)));
    // The views are built only after every inner list has been converted, so they refer to final
    // storage.
    std::vector<SparseView> views(lists.begin(), lists.end());
    return to_list(sparse_bundle(views));
}

py::list sparse_permute_py(py::object hv, py::object shift) {
    const SparseHv v = take_u16_list(hv, Arg{"sparse_permute", "hv"});
    const int64_t s = take_i64(shift, Arg{"sparse_permute", "shift"});
    return to_list(sparse_permute(v, s));
}

double sparse_similarity_py(py::object a, py::object b) {
    const SparseHv va = take_u16_list(a, Arg{"sparse_similarity", "a"});
    const SparseHv vb = take_u16_list(b, Arg{"sparse_similarity", "b"});
    return sparse_similarity(va, vb);
}

}  // namespace

// Each docstring opens with "name(args)\n--\n\n", the form CPython reads as the function's text
// signature for inspect and help().
void register_module(py::module_& m) {
    // The order below is the submodule's __all__.
    def_function(m, "project", &project_py,
                 "project(emb)\n--\n\n"
                 "Projects a 384-dimensional float32 embedding to a 10000-bit binary spatter code "
                 "(1250 bytes): the signs of its products with a fixed random matrix, packed most "
                 "significant bit first.",
                 py::arg("emb"));
    def_function(m, "project_batch", &project_batch_py,
                 "project_batch(embs)\n--\n\n"
                 "Projects each row of an n x 384 float32 array like project, as a list of n codes "
                 "identical to n calls of project.",
                 py::arg("embs"));
    def_function(m, "bsc_bind", &bsc_bind_py,
                 "bsc_bind(a, b)\n--\n\nBinds two packed binary hypervectors of equal length (bitwise XOR).",
                 py::arg("a"), py::arg("b"));
    def_function(m, "bsc_bundle", &bsc_bundle_py,
                 "bsc_bundle(bound_hvs, d)\n--\n\n"
                 "Bitwise majority of packed hypervectors of d bits; a tie sets the bit. An empty "
                 "list gives d / 8 zero bytes.",
                 py::arg("bound_hvs"), py::arg("d"));
    def_function(m, "bsc_permute", &bsc_permute_py,
                 "bsc_permute(hv, shift)\n--\n\n"
                 "Rotates the bit string by shift positions toward the end (negative: toward the front).",
                 py::arg("hv"), py::arg("shift"));
    def_function(m, "bsc_hamming", &bsc_hamming_py,
                 "bsc_hamming(a, b)\n--\n\n"
                 "Normalised Hamming distance in [0, 1]; 1.0 for vectors of different lengths.",
                 py::arg("a"), py::arg("b"));
    def_function(m, "bsc_cosine_packed", &bsc_cosine_packed_py,
                 "bsc_cosine_packed(a, b)\n--\n\n"
                 "Cosine of the bipolar forms, 1 - 2 * Hamming distance; 0.0 for different or zero lengths.",
                 py::arg("a"), py::arg("b"));
    def_function(m, "fhrr_bind", &fhrr_bind_py,
                 "fhrr_bind(a, b)\n--\n\nBinds two phase hypervectors of equal length (phase addition mod 256).",
                 py::arg("a"), py::arg("b"));
    def_function(m, "fhrr_unbind", &fhrr_unbind_py,
                 "fhrr_unbind(bound, key)\n--\n\nUndoes fhrr_bind with the same key (phase subtraction mod 256).",
                 py::arg("bound"), py::arg("key"));
    def_function(m, "fhrr_bundle", &fhrr_bundle_py,
                 "fhrr_bundle(hvs)\n--\n\n"
                 "Superposes phase hypervectors of 10000 bytes and quantises the angle of each sum.",
                 py::arg("hvs"));
    def_function(
        m, "fhrr_permute", &fhrr_permute_py,
        "fhrr_permute(hv, shift)\n--\n\nRotates the bytes by shift places toward the end (negative: toward the front).",
        py::arg("hv"), py::arg("shift"));
    def_function(
        m, "fhrr_similarity", &fhrr_similarity_py,
        "fhrr_similarity(a, b)\n--\n\nMean cosine of the phase differences; 0.0 for different or zero lengths.",
        py::arg("a"), py::arg("b"));
    def_function(m, "sparse_bind", &sparse_bind_py,
                 "sparse_bind(a, b)\n--\n\n"
                 "Union of two sparse hypervectors, cut to its 20 smallest positions or padded to 20 "
                 "with positions drawn from a generator seeded by the operands.",
                 py::arg("a"), py::arg("b"));
    def_function(m, "sparse_unbind", &sparse_unbind_py,
                 "sparse_unbind(bound, key)\n--\n\n"
                 "Positions of bound not in key, cut or padded to 20 like sparse_bind.",
                 py::arg("bound"), py::arg("key"));
    def_function(m, "sparse_bundle", &sparse_bundle_py,
                 "sparse_bundle(hvs)\n--\n\n"
                 "The (at most) 20 most frequent positions over the lists, ties to the smaller position.",
                 py::arg("hvs"));
    def_function(m, "sparse_permute", &sparse_permute_py,
                 "sparse_permute(hv, shift)\n--\n\nShifts every position by shift modulo 2048.", py::arg("hv"),
                 py::arg("shift"));
    def_function(m, "sparse_similarity", &sparse_similarity_py,
                 "sparse_similarity(a, b)\n--\n\nJaccard index of the two position sets; 0.0 when both are empty.",
                 py::arg("a"), py::arg("b"));
}

}  // namespace vuv::hd
