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
#include "module/services.hpp"
#include "vec/exact_index.hpp"

namespace vuv::vec {

namespace py = pybind11;
using py_boundary::GilRelease;

namespace {

// The Python object's native state: the index behind its own mutex.
struct PyExactIndex {
    explicit PyExactIndex(Inner&& i) : inner(std::move(i)) {}
    std::mutex mu;
    Inner inner;
};

// ValueError, RuntimeError or MemoryError by kind, with the message unchanged.
[[noreturn]] void raise(const VecError& e) {
    PyObject* type = PyExc_RuntimeError;
    if (e.kind == VecError::Kind::InvalidArgument) type = PyExc_ValueError;
    if (e.kind == VecError::Kind::OutOfMemory) type = PyExc_MemoryError;
    PyErr_SetString(type, e.message.c_str());
    throw py::error_already_set();
}

template <class T>
T unwrap(Result<T, VecError>&& r) {
    if (!r) raise(r.error());
    return std::move(*r);
}
inline void unwrap(Result<void, VecError>&& r) {
    if (!r) raise(r.error());
}

[[noreturn]] void raise_type(const std::string& msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// An int argument as unsigned 64-bit: TypeError for a non-integer, OverflowError (naming
// the argument) for a negative or too large one.
uint64_t to_u64(py::handle obj, const char* name) {
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!idx) {
        PyErr_Clear();
        raise_type(std::string("argument '") + name + "' must be int, not " + type_name(obj));
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        const bool negative = PyObject_RichCompareBool(idx.ptr(), py::int_(0).ptr(), Py_LT) == 1;
        PyErr_SetString(PyExc_OverflowError,
                        (std::string("argument '") + name + "': " +
                         (negative ? "can't convert negative int to unsigned" : "int too big to convert"))
                            .c_str());
        throw py::error_already_set();
    }
    return v;
}

int64_t to_i64(py::handle obj, const char* name) {
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!idx) {
        PyErr_Clear();
        raise_type(std::string("argument '") + name + "' must be int, not " + type_name(obj));
    }
    long long v = PyLong_AsLongLong(idx.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_OverflowError,
                        (std::string("argument '") + name + "': int out of range for a signed 64-bit label").c_str());
        throw py::error_already_set();
    }
    return v;
}

// A sequence of ints (a NumPy integer array works) as signed 64-bit labels. A str (or
// bytes) is refused rather than read as a sequence of characters.
std::vector<int64_t> to_labels(py::handle obj) {
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr()))
        raise_type("argument 'labels': a " + type_name(obj) +
                   " is not taken as a sequence of ints; pass a list of int labels");
    if (py::isinstance<py::array>(obj)) {
        auto arr = py::reinterpret_borrow<py::array>(obj);
        const char kind = arr.dtype().kind();
        if (arr.ndim() == 1 && (kind == 'i' || (kind == 'u' && arr.itemsize() < 8))) {
            auto as64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(obj);
            if (!as64) throw py::error_already_set();
            return std::vector<int64_t>(as64.data(), as64.data() + as64.size());
        }
    }
    if (!PySequence_Check(obj.ptr()))
        raise_type("argument 'labels' must be a sequence of ints, not " + type_name(obj));
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(obj.ptr(), "argument 'labels' must be a sequence of ints"));
    if (!seq) throw py::error_already_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_i64(items[i], "labels"));
    return out;
}

// A float32 NumPy array (any byte order, strides or memory order), checked for type only.
py::array to_float32_array(py::handle obj, const char* name) {
    if (!py::isinstance<py::array>(obj))
        raise_type(std::string("argument '") + name + "' must be a float32 numpy.ndarray, not " + type_name(obj));
    auto arr = py::reinterpret_borrow<py::array>(obj);
    const py::dtype dt = arr.dtype();
    if (dt.kind() != 'f' || dt.itemsize() != 4)
        raise_type(std::string("argument '") + name + "' must be a float32 numpy.ndarray, got dtype " +
                   py::str(dt).cast<std::string>());
    if (!dt.equal(py::dtype::of<float>())) {  // non-native byte order: let NumPy swap it
        auto native = py::array_t<float, py::array::forcecast>::ensure(obj);
        if (!native) throw py::error_already_set();
        return native;
    }
    return arr;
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

RowsView rows_view(const py::array& arr, uint64_t dim) {
    const py::ssize_t nd = arr.ndim();
    const char* base = static_cast<const char*>(arr.data());
    if (nd == 1) {
        if (static_cast<uint64_t>(arr.shape(0)) != dim) throw py::value_error(VecError::dim_mismatch(arr.shape(0), dim).message);
        return {base, 1, arr.shape(0), 0, arr.strides(0)};
    }
    if (nd == 2) {
        if (static_cast<uint64_t>(arr.shape(1)) != dim) throw py::value_error(VecError::dim_mismatch(arr.shape(1), dim).message);
        if (dim == 0) throw py::value_error(VecError::zero_dim_rows().message);
        return {base, arr.shape(0), arr.shape(1), arr.strides(0), arr.strides(1)};
    }
    throw py::value_error(VecError::bad_ndim(nd).message);
}

// A str or os.PathLike path; NUL bytes are refused (the OS would cut the name there).
std::string to_path(py::handle obj) {
    py::object p = py::reinterpret_steal<py::object>(PyOS_FSPath(obj.ptr()));
    if (!p) {
        PyErr_Clear();
        raise_type("argument 'path' must be str, not " + type_name(obj));
    }
    if (!PyUnicode_Check(p.ptr())) raise_type("argument 'path' must be str, not " + type_name(p));
    Py_ssize_t len;
    const char* utf8 = PyUnicode_AsUTF8AndSize(p.ptr(), &len);
    if (utf8 == nullptr) throw py::error_already_set();
    std::string path(utf8, static_cast<size_t>(len));
    if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return path;
}

py::list float_list(const float* v, size_t n) {
    py::list out(n);
    for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, PyFloat_FromDouble(v[i]));
    return out;
}

}  // namespace

void register_module(py::module_& m) {
    auto cls = py_boundary::add_class<PyExactIndex>(
        m, "ExactIndex",
        "ExactIndex(dim, max_elements)\n--\n\n"
        "Exact cosine index with the ANN-shaped surface the storage layer calls.");
    // Created under its bare name: the type carries no module name of its own.
    cls.attr("__module__") = "builtins";

    cls.def(py::init([](py::handle dim, py::handle max_elements) {
                const uint64_t d = to_u64(dim, "dim");
                const uint64_t m_el = to_u64(max_elements, "max_elements");
                return std::make_unique<PyExactIndex>(unwrap(Inner::create(d, m_el)));
            }),
            "__init__(self, dim, max_elements)\n--\n\n"
            "A new empty index for vectors of dim floats, with room reserved for max_elements.",
            py::arg("dim"), py::arg("max_elements"));

    cls.def(
        "add_items",
        [](PyExactIndex& self, py::handle vecs, py::handle labels) {
            py::array arr = to_float32_array(vecs, "vecs");
            std::vector<int64_t> ids = to_labels(labels);
            // The raw vectors are copied from the NumPy buffer straight into their slots
            // while the GIL is held (no staging copy of the batch), since only the GIL
            // keeps that buffer in place; pool workers may help with the copy, and they
            // touch nothing of Python's but those bytes while this thread waits for them
            // holding the GIL. Normalising, the long part, runs with the GIL released. The
            // index stays locked from the copy to the end of normalising, so nobody sees a
            // raw vector. The mutex is taken with the GIL held and given back before the
            // GIL is taken again.
            std::unique_lock lock(self.mu);
            const RowsView view = rows_view(arr, self.inner.dim());
            if (static_cast<size_t>(view.rows) != ids.size())
                throw py::value_error(VecError::count_mismatch(view.rows, ids.size()).message);
            auto r = self.inner.add_raw(ids.data(), ids.size(), [&](size_t i, float* row) {
                view.copy_row(static_cast<py::ssize_t>(i), row);
            });
            if (!r) {
                lock.unlock();
                raise(r.error());
            }
            const Inner::PendingRows pending = std::move(*r);
            GilRelease release;
            std::unique_lock held(std::move(lock));  // released before the GIL comes back
            self.inner.normalize_pending(pending);
        },
        "add_items($self, vecs, labels)\n--\n\n"
        "Adds one vector (1-D float32 array) or one per row (2-D), each under its label, in "
        "order. Vectors are L2-normalised when stored. A label already present has its vector "
        "replaced in place and is undeleted; a label given twice keeps the later vector.",
        py::arg("vecs"), py::arg("labels"));

    cls.def(
        "knn_query",
        [](PyExactIndex& self, py::handle vec, py::handle k) {
            py::array arr = to_float32_array(vec, "vec");
            const uint64_t kk = to_u64(k, "k");
            uint64_t dim;
            {
                std::lock_guard lock(self.mu);
                dim = self.inner.dim();  // fixed for the life of the index
            }
            const RowsView view = rows_view(arr, dim);
            if (view.rows != 1) throw py::value_error(VecError::not_one_query().message);
            std::vector<float> query(dim);
            view.copy_row(0, query.data());
            Neighbours nb;
            {
                GilRelease release;
                std::lock_guard lock(self.mu);
                nb = self.inner.query(query.data(), kk);
            }
            const py::ssize_t n = static_cast<py::ssize_t>(nb.labels.size());
            py::array_t<int64_t> labels({py::ssize_t{1}, n});
            py::array_t<float> dists({py::ssize_t{1}, n});
            if (n != 0) {
                std::memcpy(labels.mutable_data(), nb.labels.data(), n * sizeof(int64_t));
                std::memcpy(dists.mutable_data(), nb.distances.data(), n * sizeof(float));
            }
            return py::make_tuple(labels, dists);
        },
        "knn_query($self, vec, k)\n--\n\n"
        "The k nearest live vectors to one query vector, by cosine distance (1 - dot of the "
        "normalised vectors). Returns (labels, distances): an int64 and a float32 array of "
        "shape (1, m), m = min(k, live vectors), nearest first; ties go to the earlier slot.",
        py::arg("vec"), py::arg("k"));

    cls.def(
        "mark_deleted",
        [](PyExactIndex& self, py::handle label) {
            const int64_t l = to_i64(label, "label");
            Result<void, VecError> r;
            {
                std::lock_guard lock(self.mu);
                r = self.inner.mark_deleted(l);
            }
            unwrap(std::move(r));
        },
        "mark_deleted($self, label)\n--\n\n"
        "Hides a label from queries (soft delete). Raises RuntimeError when the label is "
        "missing or already deleted: callers rely on that error to tell a label this call hid "
        "from one that was hidden already.",
        py::arg("label"));

    cls.def(
        "unmark_deleted",
        [](PyExactIndex& self, py::handle label) {
            const int64_t l = to_i64(label, "label");
            Result<void, VecError> r;
            {
                std::lock_guard lock(self.mu);
                r = self.inner.unmark_deleted(l);
            }
            unwrap(std::move(r));
        },
        "unmark_deleted($self, label)\n--\n\n"
        "Restores a soft-deleted label. Raises RuntimeError when the label is missing or not "
        "deleted; callers take that error to mean there is nothing to restore.",
        py::arg("label"));

    cls.def(
        "get_current_count",
        [](PyExactIndex& self) {
            std::lock_guard lock(self.mu);
            return self.inner.count();
        },
        "get_current_count($self)\n--\n\n"
        "Number of occupied slots, deleted ones included (callers rely on deleted slots "
        "being counted).");

    cls.def(
        "get_ids_list",
        [](PyExactIndex& self) {
            std::vector<int64_t> labels;
            {
                std::lock_guard lock(self.mu);
                labels = self.inner.labels();
            }
            py::list out(labels.size());
            for (size_t i = 0; i < labels.size(); ++i) PyList_SET_ITEM(out.ptr(), i, PyLong_FromLongLong(labels[i]));
            return out;
        },
        "get_ids_list($self)\n--\n\nEvery label in slot order, deleted ones included.");

    cls.def(
        "get_items",
        [](PyExactIndex& self, py::handle labels) {
            std::vector<int64_t> ids = to_labels(labels);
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
        },
        "get_items($self, labels)\n--\n\n"
        "The stored (normalised) vector of each label, in the order asked, deleted ones "
        "included, as lists of floats. Raises RuntimeError for the first label that is not "
        "in the index; callers use that error as the signal that labels are missing.",
        py::arg("labels"));

    cls.def(
        "get_max_elements",
        [](PyExactIndex& self) {
            std::lock_guard lock(self.mu);
            return self.inner.max_elements();
        },
        "get_max_elements($self)\n--\n\n"
        "The capacity figure: grows to the next power of two when an insertion passes it, "
        "and is set by resize_index. It never limits insertion.");

    cls.def(
        "resize_index",
        [](PyExactIndex& self, py::handle new_size) {
            const uint64_t n = to_u64(new_size, "new_size");
            Result<void, VecError> r;
            {
                std::lock_guard lock(self.mu);
                r = self.inner.resize(n);
            }
            unwrap(std::move(r));
        },
        "resize_index($self, new_size)\n--\n\n"
        "Sets max_elements to new_size, which may not be below the element count.",
        py::arg("new_size"));

    cls.def(
        "save_index",
        [](PyExactIndex& self, py::handle path) {
            const std::string p = to_path(path);
            Result<void, VecError> r;
            {
                GilRelease release;
                std::lock_guard lock(self.mu);
                r = self.inner.save(p);
            }
            unwrap(std::move(r));
        },
        "save_index($self, path)\n--\n\n"
        "Writes the index to path (format TVECIDX1 with a CRC-32), through a temporary file "
        "that is flushed to stable storage and renamed over path.",
        py::arg("path"));

    cls.def_static(
        "load",
        [](py::handle path, py::handle max_elements) {
            const std::string p = to_path(path);
            const uint64_t m_el = to_u64(max_elements, "max_elements");
            return std::make_unique<PyExactIndex>(unwrap(Inner::load(p, m_el)));
        },
        "load(path, max_elements)\n--\n\n"
        "Reads an index saved by save_index; get_max_elements() of the result is "
        "max(max_elements, element count). Refuses a damaged or truncated file.",
        py::arg("path"), py::arg("max_elements"));
}

}  // namespace vuv::vec
