// Python binding of the vec service: converts arguments, releases the GIL for long work,
// calls the core and turns its error values into exceptions.
//
// Lock order: add_items, knn_query and save_index release the GIL first and then take the
// index mutex, and give the mutex back before they take the GIL again; the other methods
// take the mutex briefly with the GIL held. No thread ever waits for the GIL while it
// holds the mutex, so the two cannot deadlock. No Python object is created while the
// mutex is held either (an allocation may run the garbage collector, and a finaliser that
// calls back into this index would wait on the mutex forever): results and errors are
// taken out under the mutex and turned into Python objects after it is released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "module/boundary.hpp"
#include "module/convert.hpp"
#include "module/services.hpp"
#include "vec/exact_index.hpp"

namespace vuv::vec {

namespace {

namespace py = pybind11;
using namespace vuv::py_boundary;

// The Python object's native state: the index behind its own mutex.
struct PyExactIndex {
    explicit PyExactIndex(Inner&& i) : inner(std::move(i)) {}
    std::mutex mu;
    Inner inner;
};

// ValueError, RuntimeError or MemoryError by kind, with the message unchanged.
[[noreturn]] void raise_vec_error(const VecError& e) {
    PyObject* type = PyExc_RuntimeError;
    if (e.kind == VecError::Kind::InvalidArgument) type = PyExc_ValueError;
    if (e.kind == VecError::Kind::OutOfMemory) type = PyExc_MemoryError;
    raise(type, e.message);
}

template <class T>
T unwrap(Result<T, VecError>&& r) {
    if (!r) raise_vec_error(r.error());
    return std::move(*r);
}
inline void unwrap(Result<void, VecError>&& r) {
    if (!r) raise_vec_error(r.error());
}

// One label of a sequence. Plain ints take the short way; anything else (a NumPy integer,
// an object with __index__, or a wrong value) goes through the shared converter under the
// item's own name, "labels[i]".
int64_t take_label(py::handle item, const char* fn, size_t i) {
    if (PyLong_CheckExact(item.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return v;
        PyErr_Clear();
    }
    const std::string name = "labels[" + std::to_string(i) + "]";
    return take_i64(item, Arg{fn, name.c_str()});
}

// A sequence of ints (a NumPy integer array works) as signed 64-bit labels. A str (or
// bytes) is refused rather than read as a sequence of characters.
std::vector<int64_t> take_labels(py::handle obj, const char* fn) {
    const Arg arg{fn, "labels"};
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr())) {
        raise(PyExc_TypeError, arg_prefix(arg) + " must be a sequence of ints, not " + type_name(obj) + ": a " +
                                   type_name(obj) + " is not taken as a sequence");
    }
    if (py::isinstance<py::array>(obj)) {
        auto arr = py::reinterpret_borrow<py::array>(obj);
        const char kind = arr.dtype().kind();
        if (arr.ndim() == 1 && (kind == 'i' || (kind == 'u' && arr.itemsize() < 8))) {
            auto as64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(obj);
            if (!as64) throw py::error_already_set();
            return std::vector<int64_t>(as64.data(), as64.data() + as64.size());
        }
    }
    if (!PySequence_Check(obj.ptr())) raise_wrong_type(arg, "a sequence of ints", obj);
    const std::string not_a_sequence = arg_prefix(arg) + " must be a sequence of ints";
    auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(obj.ptr(), not_a_sequence.c_str()));
    if (!seq) throw py::error_already_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(take_label(items[i], fn, static_cast<size_t>(i)));
    return out;
}

// A float32 NumPy array (any byte order, strides or memory order), checked for type only.
py::array take_float32_array(py::handle obj, Arg arg) {
    if (!py::isinstance<py::array>(obj)) raise_wrong_type(arg, "a numpy.ndarray of float32", obj);
    auto arr = py::reinterpret_borrow<py::array>(obj);
    const py::dtype dt = arr.dtype();
    if (dt.kind() != 'f' || dt.itemsize() != 4) {
        raise(PyExc_TypeError, arg_prefix(arg) + " must be a numpy.ndarray of float32, not an array of dtype " +
                                   py::str(dt).cast<std::string>());
    }
    if (!dt.equal(py::dtype::of<float>())) {  // non-native byte order: let NumPy swap it
        auto native = py::array_t<float, py::array::forcecast>::ensure(obj);
        if (!native) throw py::error_already_set();
        return native;
    }
    return arr;
}

// A str or os.PathLike path; NUL characters are refused (the OS would cut the name there).
std::string take_fs_path(py::handle obj, Arg arg) {
    auto path = py::reinterpret_steal<py::object>(PyOS_FSPath(obj.ptr()));
    if (!path) {
        PyErr_Clear();
        raise_wrong_type(arg, "str or os.PathLike", obj);
    }
    return take_path(path, arg);
}

// The rows of a float32 array as vectors of dim floats, in logical row-major order with
// any strides (checked against dim; nothing is copied yet).
struct RowsView {
    const char* base;
    py::ssize_t rows, cols, s0, s1;

    // Copies row r into dst (cols floats). Call with the GIL held: it reads the NumPy
    // buffer, which only the GIL keeps stable.
    void copy_row(py::ssize_t r, float* dst) const {
        const char* p = base + r * s0;
        if (s1 == static_cast<py::ssize_t>(sizeof(float))) {
            std::memcpy(dst, p, static_cast<size_t>(cols) * sizeof(float));
        } else {
            for (py::ssize_t c = 0; c < cols; ++c) std::memcpy(dst + c, p + c * s1, sizeof(float));
        }
    }
};

// The rows of arr checked against dim. An error value rather than an exception, so
// add_items can report it after giving back the index mutex.
Result<RowsView, VecError> rows_view(const py::array& arr, uint64_t dim) {
    const py::ssize_t nd = arr.ndim();
    const char* base = static_cast<const char*>(arr.data());
    if (nd == 1) {
        if (static_cast<uint64_t>(arr.shape(0)) != dim) return fail(VecError::dim_mismatch(arr.shape(0), dim));
        return RowsView{base, 1, arr.shape(0), 0, arr.strides(0)};
    }
    if (nd == 2) {
        if (static_cast<uint64_t>(arr.shape(1)) != dim) return fail(VecError::dim_mismatch(arr.shape(1), dim));
        if (dim == 0) return fail(VecError::zero_dim_rows());
        return RowsView{base, arr.shape(0), arr.shape(1), arr.strides(0), arr.strides(1)};
    }
    return fail(VecError::bad_ndim(nd));
}

py::list float_list(const float* v, size_t n) {
    py::list out(n);
    for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, PyFloat_FromDouble(v[i]));
    return out;
}

// ---- the callables ---------------------------------------------------------------------

std::unique_ptr<PyExactIndex> new_index(py::handle dim, py::handle max_elements) {
    const uint64_t d = take_u64(dim, Arg{"ExactIndex", "dim"});
    const uint64_t m = take_u64(max_elements, Arg{"ExactIndex", "max_elements"});
    return std::make_unique<PyExactIndex>(unwrap(Inner::create(d, m)));
}

void add_items(PyExactIndex& self, py::handle vecs, py::handle labels) {
    const char* fn = "ExactIndex.add_items";
    py::array arr = take_float32_array(vecs, Arg{fn, "vecs"});
    std::vector<int64_t> ids = take_labels(labels, fn);
    // The raw vectors are copied from the NumPy buffer straight into their slots while
    // the GIL is held (no staging copy of the batch), since only the GIL keeps that buffer
    // in place; pool workers may help with the copy, and they touch nothing of Python's
    // but those bytes while this thread waits for them holding the GIL. Normalising, the
    // long part, runs with the GIL released. The index stays locked from the copy to the
    // end of normalising, so nobody sees a raw vector. The mutex is taken with the GIL
    // held and given back before the GIL is taken again; every error below is raised
    // after it was given back.
    std::unique_lock lock(self.mu);
    Result<Inner::PendingRows, VecError> pending = [&]() -> Result<Inner::PendingRows, VecError> {
        Result<RowsView, VecError> view = rows_view(arr, self.inner.dim());
        if (!view) return fail(std::move(view).error());
        if (static_cast<size_t>(view->rows) != ids.size())
            return fail(VecError::count_mismatch(view->rows, ids.size()));
        return self.inner.add_raw(ids.data(), ids.size(),
                                  [&](size_t i, float* row) { view->copy_row(static_cast<py::ssize_t>(i), row); });
    }();
    if (!pending) {
        lock.unlock();
        raise_vec_error(pending.error());
    }
    without_gil([&] {
        std::unique_lock held(std::move(lock));  // released before the GIL comes back
        self.inner.normalize_pending(*pending);
    });
}

py::tuple knn_query(PyExactIndex& self, py::handle vec, py::handle k) {
    py::array arr = take_float32_array(vec, Arg{"ExactIndex.knn_query", "vec"});
    const uint64_t kk = take_u64(k, Arg{"ExactIndex.knn_query", "k"});
    uint64_t dim;
    {
        std::lock_guard lock(self.mu);
        dim = self.inner.dim();  // fixed for the life of the index
    }
    const RowsView view = unwrap(rows_view(arr, dim));
    if (view.rows != 1) raise_vec_error(VecError::not_one_query());
    std::vector<float> query(dim);
    view.copy_row(0, query.data());
    Neighbours nb = without_gil([&] {
        std::lock_guard lock(self.mu);
        return self.inner.query(query.data(), kk);
    });
    const auto n = static_cast<py::ssize_t>(nb.labels.size());
    py::array_t<int64_t> labels({py::ssize_t{1}, n});
    py::array_t<float> dists({py::ssize_t{1}, n});
    if (n != 0) {
        std::memcpy(labels.mutable_data(), nb.labels.data(), n * sizeof(int64_t));
        std::memcpy(dists.mutable_data(), nb.distances.data(), n * sizeof(float));
    }
    return py::make_tuple(labels, dists);
}

void mark_deleted(PyExactIndex& self, py::handle label) {
    const int64_t l = take_i64(label, Arg{"ExactIndex.mark_deleted", "label"});
    Result<void, VecError> r;
    {
        std::lock_guard lock(self.mu);
        r = self.inner.mark_deleted(l);
    }
    unwrap(std::move(r));
}

void unmark_deleted(PyExactIndex& self, py::handle label) {
    const int64_t l = take_i64(label, Arg{"ExactIndex.unmark_deleted", "label"});
    Result<void, VecError> r;
    {
        std::lock_guard lock(self.mu);
        r = self.inner.unmark_deleted(l);
    }
    unwrap(std::move(r));
}

uint64_t get_current_count(PyExactIndex& self) {
    std::lock_guard lock(self.mu);
    return self.inner.count();
}

py::list get_ids_list(PyExactIndex& self) {
    std::vector<int64_t> labels;
    {
        std::lock_guard lock(self.mu);
        labels = self.inner.labels();
    }
    py::list out(labels.size());
    for (size_t i = 0; i < labels.size(); ++i) PyList_SET_ITEM(out.ptr(), i, PyLong_FromLongLong(labels[i]));
    return out;
}

py::list get_items(PyExactIndex& self, py::handle labels) {
    std::vector<int64_t> ids = take_labels(labels, "ExactIndex.get_items");
    Result<std::vector<float>, VecError> r;
    size_t dim;
    {
        std::lock_guard lock(self.mu);
        r = self.inner.get_items(ids);
        dim = self.inner.dim();
    }
    std::vector<float> rows = unwrap(std::move(r));
    py::list out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        PyList_SET_ITEM(out.ptr(), i, float_list(rows.data() + i * dim, dim).release().ptr());
    return out;
}

uint64_t get_max_elements(PyExactIndex& self) {
    std::lock_guard lock(self.mu);
    return self.inner.max_elements();
}

void resize_index(PyExactIndex& self, py::handle new_size) {
    const uint64_t n = take_u64(new_size, Arg{"ExactIndex.resize_index", "new_size"});
    Result<void, VecError> r;
    {
        std::lock_guard lock(self.mu);
        r = self.inner.resize(n);
    }
    unwrap(std::move(r));
}

void save_index(PyExactIndex& self, py::handle path) {
    const std::string p = take_fs_path(path, Arg{"ExactIndex.save_index", "path"});
    Result<void, VecError> r = without_gil([&] {
        std::lock_guard lock(self.mu);
        return self.inner.save(p);
    });
    unwrap(std::move(r));
}

std::unique_ptr<PyExactIndex> load_index(py::handle path, py::handle max_elements) {
    const std::string p = take_fs_path(path, Arg{"ExactIndex.load", "path"});
    const uint64_t m = take_u64(max_elements, Arg{"ExactIndex.load", "max_elements"});
    return std::make_unique<PyExactIndex>(unwrap(Inner::load(p, m)));
}

}  // namespace

void register_module(py::module_& m) {
    auto cls = add_class<PyExactIndex>(m, "ExactIndex",
                                       "ExactIndex(dim, max_elements)\n--\n\n"
                                       "Exact cosine index with the ANN-shaped surface the storage layer calls.");
    // Created under its bare name: the type carries no module name of its own.
    cls.attr("__module__") = "builtins";

    cls.def(py::init(&new_index),
            "__init__(self, dim, max_elements)\n--\n\n"
            "A new empty index for vectors of dim floats, with room reserved for max_elements.",
            py::arg("dim"), py::arg("max_elements"));
    def_method(cls, "add_items", &add_items,
               "add_items($self, vecs, labels)\n--\n\n"
               "Adds one vector (1-D float32 array) or one per row (2-D), each under its label, in "
               "order. Vectors are L2-normalised when stored. A label already present has its vector "
               "replaced in place and is undeleted; a label given twice keeps the later vector.",
               py::arg("vecs"), py::arg("labels"));
    def_method(cls, "knn_query", &knn_query,
               "knn_query($self, vec, k)\n--\n\n"
               "The k nearest live vectors to one query vector, by cosine distance (1 - dot of the "
               "normalised vectors). Returns (labels, distances): an int64 and a float32 array of "
               "shape (1, m), m = min(k, live vectors), nearest first; ties go to the earlier slot.",
               py::arg("vec"), py::arg("k"));
    def_method(cls, "mark_deleted", &mark_deleted,
               "mark_deleted($self, label)\n--\n\n"
               "Hides a label from queries (soft delete). Raises RuntimeError when the label is "
               "missing or already deleted: callers rely on that error to tell a label this call hid "
               "from one that was hidden already.",
               py::arg("label"));
    def_method(cls, "unmark_deleted", &unmark_deleted,
               "unmark_deleted($self, label)\n--\n\n"
               "Restores a soft-deleted label. Raises RuntimeError when the label is missing or not "
               "deleted; callers take that error to mean there is nothing to restore.",
               py::arg("label"));
    def_method(cls, "get_current_count", &get_current_count,
               "get_current_count($self)\n--\n\n"
               "Number of occupied slots, deleted ones included (callers rely on deleted slots "
               "being counted).");
    def_method(cls, "get_ids_list", &get_ids_list,
               "get_ids_list($self)\n--\n\nEvery label in slot order, deleted ones included.");
    def_method(cls, "get_items", &get_items,
               "get_items($self, labels)\n--\n\n"
               "The stored (normalised) vector of each label, in the order asked, deleted ones "
               "included, as lists of floats. Raises RuntimeError for the first label that is not "
               "in the index; callers use that error as the signal that labels are missing.",
               py::arg("labels"));
    def_method(cls, "get_max_elements", &get_max_elements,
               "get_max_elements($self)\n--\n\n"
               "The capacity figure: grows to the next power of two when an insertion passes it, "
               "and is set by resize_index. It never limits insertion.");
    def_method(cls, "resize_index", &resize_index,
               "resize_index($self, new_size)\n--\n\n"
               "Sets max_elements to new_size, which may not be below the element count.",
               py::arg("new_size"));
    def_method(cls, "save_index", &save_index,
               "save_index($self, path)\n--\n\n"
               "Writes the index to path (format TVECIDX1 with a CRC-32), through a temporary file "
               "that is flushed to stable storage and renamed over path.",
               py::arg("path"));
    cls.def_static("load", &load_index,
                   "load(path, max_elements)\n--\n\n"
                   "Reads an index saved by save_index; get_max_elements() of the result is "
                   "max(max_elements, element count). Refuses a damaged or truncated file.",
                   py::arg("path"), py::arg("max_elements"));
}

}  // namespace vuv::vec
