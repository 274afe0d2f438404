// Python binding of the vec service: converts arguments, releases the GIL for long work,
// calls the core and turns its error values into exceptions.
//
// Lock order: knn_query and save_index release the GIL first and then take the index
// lock, and give it back before they take the GIL again. add_items keeps the lock through
// a large batch and takes the GIL back between rounds to look for Ctrl-C, so no thread may
// wait for the lock while it holds the GIL: the other methods take it with lock_index,
// which waits with the GIL released. A call into the index from the thread that is inside
// add_items (a signal handler, or a finaliser the signal check runs) would wait on itself;
// it is refused with RuntimeError instead (module/object_lock.hpp). No Python object is
// created while the lock is held otherwise (an allocation may run the garbage collector,
// whose finalisers might call back into this index): results and errors are taken out
// under the lock and turned into Python objects after it is released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module/boundary.hpp"
#include "module/convert.hpp"
#include "module/object_lock.hpp"
#include "module/services.hpp"
#include "vec/exact_index.hpp"

namespace vuv::vec {

namespace {

namespace py = pybind11;
using namespace vuv::py_boundary;

// The Python object's native state: the index behind its own lock.
struct PyExactIndex {
    explicit PyExactIndex(Inner&& i) : inner(std::move(i)) {}
    ObjectLock lock;
    Inner inner;  // guarded by lock
};

// Only add_items runs Python code while it holds the index (its signal checks), so a call
// from the holder's own thread comes from inside add_items.
std::string busy_message(const char* fn) {
    return std::string(fn) + "(): the index is busy in add_items on this thread";
}

// Refuses a call from the thread that holds the index: waiting for it there would never end.
void refuse_reentry(PyExactIndex& self, const char* fn) {
    if (self.lock.held_by_this_thread()) raise(PyExc_RuntimeError, busy_message(fn));
}

// The index lock for a call made with the GIL held (see the lock order above).
ObjectLock::Held lock_index(PyExactIndex& self, const char* fn) {
    return self.lock.lock([fn] { return busy_message(fn); });
}

// A missing index file raises FileNotFoundError, as open() would; the class also derives
// from RuntimeError, which load raised for it before and callers may still catch.
PyObject* file_missing_type() {
    static PyObject* type = [] {
        py::tuple bases = py::make_tuple(py::handle(PyExc_FileNotFoundError), py::handle(PyExc_RuntimeError));
        PyObject* t = PyErr_NewException("vuv_evu_dirozu.vec.IndexFileNotFoundError", bases.ptr(), nullptr);
        if (t == nullptr) throw py::error_already_set();
        return t;
    }();
    return type;
}

// ValueError, RuntimeError, MemoryError or FileNotFoundError by kind, with the message
// unchanged.
[[noreturn]] void raise_vec_error(const VecError& e) {
    if (e.kind == VecError::Kind::FileMissing) {
        py::object exc = py::reinterpret_borrow<py::object>(file_missing_type())(e.message);
        exc.attr("errno") = ENOENT;
        PyErr_SetObject(file_missing_type(), exc.ptr());
        throw py::error_already_set();
    }
    PyObject* type = PyExc_RuntimeError;
    if (e.kind == VecError::Kind::InvalidArgument) type = PyExc_ValueError;
    if (e.kind == VecError::Kind::OutOfMemory) type = PyExc_MemoryError;
    raise(type, e.message);
}

template <class T>
T unwrap(Result<T, VecError>&& r) {
    return vuv::py_boundary::unwrap(std::move(r), raise_vec_error);
}

// A sequence of ints (a NumPy integer array works; with any_iterable, a set too) as signed
// 64-bit labels, each refused under its own name ("labels[3]").
std::vector<int64_t> take_labels(py::handle obj, Arg arg, bool any_iterable = false) {
    if (is_text_or_bytes(obj)) raise_text_as_sequence(arg, obj);
    if (py::isinstance<py::array>(obj)) {
        auto arr = py::reinterpret_borrow<py::array>(obj);
        const char kind = arr.dtype().kind();
        if (arr.ndim() == 1 && (kind == 'i' || (kind == 'u' && arr.itemsize() < 8))) {
            auto as64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(obj);
            if (!as64) throw py::error_already_set();
            return std::vector<int64_t>(as64.data(), as64.data() + as64.size());
        }
    }
    if (!PySequence_Check(obj.ptr()) && !(any_iterable && PyAnySet_Check(obj.ptr())))
        raise_wrong_type(arg, "a sequence of ints", obj);
    const std::string not_a_sequence = arg_prefix(arg) + " must be a sequence of ints";
    const py::object seq = stable_items(obj, not_a_sequence.c_str());
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(take_i64_item(items[i], arg, static_cast<size_t>(i)));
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
std::string take_fs_path(py::handle obj, Arg arg) { return take_path(obj, arg, "str or os.PathLike"); }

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

// ---- the callables ---------------------------------------------------------------------

std::unique_ptr<PyExactIndex> new_index(py::handle dim, py::handle max_elements) {
    const uint64_t d = take_u64(dim, Arg{"ExactIndex", "dim"});
    const uint64_t m = take_u64(max_elements, Arg{"ExactIndex", "max_elements"});
    return std::make_unique<PyExactIndex>(unwrap(Inner::create(d, m)));
}

// A batch larger than this many rows (about 8 MiB of vectors, and never fewer rows than
// make the copy worth the worker pool) is added in rounds; between rounds the call takes
// the GIL back to look for pending signals, so Ctrl-C stops a long call soon.
size_t add_round_rows(uint64_t dim) {
    constexpr size_t ROUND_BYTES = size_t{8} << 20;
    constexpr size_t MIN_ROWS = 8192;
    const size_t row_bytes = std::max<uint64_t>(dim, 1) * sizeof(float);
    return std::max(MIN_ROWS, ROUND_BYTES / row_bytes);
}

void add_items(PyExactIndex& self, py::handle vecs, py::handle labels) {
    const char* fn = "ExactIndex.add_items";
    py::array arr = take_float32_array(vecs, Arg{fn, "vecs"});
    std::vector<int64_t> ids = take_labels(labels, Arg{fn, "labels"});
    // The raw vectors are copied from the NumPy buffer straight into their slots while
    // the GIL is held (no staging copy of the batch), since only the GIL keeps that buffer
    // in place; pool workers may help with the copy, and they touch nothing of Python's
    // but those bytes while this thread waits for them holding the GIL. Normalising, the
    // long part, runs with the GIL released. The index stays locked from the copy to the
    // end of normalising, so nobody sees a raw vector. Every error below is raised after
    // the mutex was given back.
    ObjectLock::Held lock = lock_index(self, fn);
    auto raise_unlocked = [&](const VecError& e) {
        lock.unlock();
        raise_vec_error(e);
    };
    Result<RowsView, VecError> view = rows_view(arr, self.inner.dim());
    if (!view) raise_unlocked(view.error());
    if (static_cast<size_t>(view->rows) != ids.size()) raise_unlocked(VecError::count_mismatch(view->rows, ids.size()));
    const size_t n = ids.size();
    const size_t round = add_round_rows(self.inner.dim());
    auto copy_from = [&](size_t at) {
        return [&view, at](size_t i, float* row) { view->copy_row(static_cast<py::ssize_t>(at + i), row); };
    };
    if (n <= round) {
        Result<Inner::PendingRows, VecError> pending = self.inner.add_raw(ids.data(), n, copy_from(0));
        if (!pending) raise_unlocked(pending.error());
        without_gil([&] {
            ObjectLock::Held held(std::move(lock));  // released before the GIL comes back
            self.inner.normalize_pending(*pending);
        });
        return;
    }
    // A large batch goes in rounds, the mutex held throughout. Interrupted (a signal
    // handler raised, as Ctrl-C's does) or failing in a later round, the call takes back
    // every round before it: the index is left as it was.
    if (auto reserved = self.inner.reserve_for_add(n); !reserved) raise_unlocked(reserved.error());
    Inner::AddUndo undo = self.inner.begin_add();
    for (size_t at = 0; at < n; at += round) {
        const size_t len = std::min(round, n - at);
        Result<Inner::PendingRows, VecError> pending = self.inner.add_raw(ids.data() + at, len, copy_from(at), &undo);
        if (!pending) {
            self.inner.undo_add(undo);
            raise_unlocked(pending.error());
        }
        without_gil([&] { self.inner.normalize_pending(*pending); });
        if (at + len < n && PyErr_CheckSignals() != 0) {
            self.inner.undo_add(undo);
            lock.unlock();
            throw py::error_already_set();
        }
    }
}

// The query rows of knn_query: a float32 array (1-D: one query; 2-D: one per row), or a
// list or tuple of numbers for one query, each rounded to float32 as NumPy would.
struct QueryRows {
    std::vector<float> values;  // rows * dim floats
    size_t rows = 0;
};

Result<QueryRows, VecError> take_queries(py::handle obj, uint64_t dim, std::optional<py::array>& arr) {
    QueryRows out;
    if (!arr) {
        auto seq = py::reinterpret_borrow<py::sequence>(obj);
        // Element types are checked before the length, as argument conversion comes first.
        const size_t len = static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr()));
        out.values.resize(len);
        for (size_t i = 0; i < len; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), static_cast<Py_ssize_t>(i));
            const double v = PyFloat_AsDouble(item);
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                raise_wrong_type(ItemArg(Arg{"ExactIndex.knn_query", "vec"}, i), "float", item);
            }
            out.values[i] = static_cast<float>(v);
        }
        if (len != dim) return fail(VecError::dim_mismatch(len, dim));
        out.rows = 1;
        return out;
    }
    const RowsView view = VUV_TRY(rows_view(*arr, dim));
    out.rows = static_cast<size_t>(view.rows);
    out.values.resize(out.rows * dim);
    for (size_t r = 0; r < out.rows; ++r) view.copy_row(static_cast<py::ssize_t>(r), out.values.data() + r * dim);
    return out;
}

py::tuple knn_query(PyExactIndex& self, py::handle vec, py::handle k, py::handle filter) {
    const char* fn = "ExactIndex.knn_query";
    // A list or tuple is read as one query of floats; anything else must be an array.
    std::optional<py::array> arr;
    py::object fast;
    if (PyList_Check(vec.ptr()) || PyTuple_Check(vec.ptr())) {
        fast = stable_items(vec, "vec");
    } else {
        arr = take_float32_array(vec, Arg{fn, "vec"});
    }
    const uint64_t kk = take_u64(k, Arg{fn, "k"});
    const std::optional<std::vector<int64_t>> allowed = take_optional(filter, [&](py::handle f) {
        return take_labels(f, Arg{fn, "filter"}, true);
    });
    uint64_t dim;
    {
        ObjectLock::Held lock = lock_index(self, fn);
        dim = self.inner.dim();  // fixed for the life of the index
    }
    const QueryRows queries = unwrap(take_queries(arr ? py::handle(vec) : py::handle(fast), dim, arr));
    std::vector<Neighbours> found = without_gil([&] {
        ObjectLock::Held lock = self.lock.lock_without_gil();
        std::optional<std::span<const int64_t>> span;
        if (allowed) span = std::span<const int64_t>(*allowed);
        return self.inner.query_batch(queries.values.data(), queries.rows, kk, span);
    });
    const auto rows = static_cast<py::ssize_t>(found.size());
    const auto cols = static_cast<py::ssize_t>(found.empty() ? 0 : found[0].labels.size());
    py::array_t<int64_t> labels({rows, cols});
    py::array_t<float> dists({rows, cols});
    if (cols != 0) {
        for (py::ssize_t r = 0; r < rows; ++r) {
            std::memcpy(labels.mutable_data(r, 0), found[r].labels.data(), cols * sizeof(int64_t));
            std::memcpy(dists.mutable_data(r, 0), found[r].distances.data(), cols * sizeof(float));
        }
    }
    return py::make_tuple(labels, dists);
}

// Runs op(index) under the index lock (GIL held) and raises its error once the lock is
// given back.
template <class Op>
void change_index(PyExactIndex& self, const char* fn, Op&& op) {
    Result<void, VecError> r;
    {
        auto lock = lock_index(self, fn);
        r = op(self.inner);
    }
    unwrap(std::move(r));
}

void mark_deleted(PyExactIndex& self, py::handle label) {
    const char* fn = "ExactIndex.mark_deleted";
    const int64_t l = take_i64(label, Arg{fn, "label"});
    change_index(self, fn, [&](Inner& in) { return in.mark_deleted(l); });
}

void unmark_deleted(PyExactIndex& self, py::handle label) {
    const char* fn = "ExactIndex.unmark_deleted";
    const int64_t l = take_i64(label, Arg{fn, "label"});
    change_index(self, fn, [&](Inner& in) { return in.unmark_deleted(l); });
}

uint64_t get_current_count(PyExactIndex& self) {
    auto lock = lock_index(self, "ExactIndex.get_current_count");
    return self.inner.count();
}

py::list get_ids_list(PyExactIndex& self) {
    std::vector<int64_t> labels;
    {
        auto lock = lock_index(self, "ExactIndex.get_ids_list");
        labels = self.inner.labels();
    }
    py::list out(labels.size());
    for (size_t i = 0; i < labels.size(); ++i) PyList_SET_ITEM(out.ptr(), i, PyLong_FromLongLong(labels[i]));
    return out;
}

py::list get_items(PyExactIndex& self, py::handle labels) {
    std::vector<int64_t> ids = take_labels(labels, Arg{"ExactIndex.get_items", "labels"});
    Result<std::vector<float>, VecError> r;
    size_t dim;
    {
        auto lock = lock_index(self, "ExactIndex.get_items");
        r = self.inner.get_items(ids);
        dim = self.inner.dim();
    }
    std::vector<float> rows = unwrap(std::move(r));
    py::list out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        PyList_SET_ITEM(out.ptr(), i, float_list(std::span(rows).subspan(i * dim, dim)).release().ptr());
    return out;
}

uint64_t get_max_elements(PyExactIndex& self) {
    auto lock = lock_index(self, "ExactIndex.get_max_elements");
    return self.inner.max_elements();
}

void resize_index(PyExactIndex& self, py::handle new_size) {
    const char* fn = "ExactIndex.resize_index";
    const uint64_t n = take_u64(new_size, Arg{fn, "new_size"});
    change_index(self, fn, [&](Inner& in) { return in.resize(n); });
}

void save_index(PyExactIndex& self, py::handle path) {
    const std::string p = take_fs_path(path, Arg{"ExactIndex.save_index", "path"});
    refuse_reentry(self, "ExactIndex.save_index");
    Result<void, VecError> r = without_gil([&] {
        ObjectLock::Held lock = self.lock.lock_without_gil();
        return self.inner.save(p);
    });
    unwrap(std::move(r));
}

std::unique_ptr<PyExactIndex> load_index(py::handle path, py::handle max_elements) {
    const std::string p = take_fs_path(path, Arg{"ExactIndex.load", "path"});
    const uint64_t m = take_u64(max_elements, Arg{"ExactIndex.load", "max_elements"});
    return std::make_unique<PyExactIndex>(unwrap(Inner::load(p, m)));
}

size_t live_count(PyExactIndex& self) {
    auto lock = lock_index(self, "ExactIndex.__len__");
    return self.inner.live_count();
}

bool contains(PyExactIndex& self, py::handle label) {
    // An int beyond 64 bits cannot be a label: not in the index, rather than an error.
    if (PyLong_Check(label.ptr())) {
        int overflow = 0;
        (void)PyLong_AsLongLongAndOverflow(label.ptr(), &overflow);
        if (overflow != 0) return false;
    }
    const int64_t l = take_i64(label, Arg{"ExactIndex.__contains__", "label"});
    auto lock = lock_index(self, "ExactIndex.__contains__");
    return self.inner.contains_live(l);
}

std::string describe(PyExactIndex& self) {
    auto lock = lock_index(self, "ExactIndex.__repr__");
    const Inner& in = self.inner;
    return "<ExactIndex dim=" + std::to_string(in.dim()) + " count=" + std::to_string(in.count()) +
           " live=" + std::to_string(in.live_count()) + " max_elements=" + std::to_string(in.max_elements()) + ">";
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
               "knn_query($self, vec, k, filter=None)\n--\n\n"
               "The k nearest live vectors to each query, by cosine distance (1 - dot of the "
               "normalised vectors). vec is one query (a 1-D float32 array or a list of floats) or "
               "one per row (a 2-D float32 array); all rows are answered from one pass over the "
               "index. filter, an array or sequence of labels, limits the answer to those labels. "
               "Returns (labels, distances): an int64 and a float32 array of shape (queries, m), "
               "m = min(k, live vectors taking part), nearest first; ties go to the earlier slot.",
               py::arg("vec"), py::arg("k"), py::arg("filter") = py::none());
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
    def_method(cls, "__len__", &live_count, "__len__($self)\n--\n\nNumber of live (not deleted) vectors.");
    def_method(cls, "__contains__", &contains,
               "__contains__($self, label)\n--\n\nTrue when label is in the index and not deleted.", py::arg("label"));
    def_method(cls, "__repr__", &describe,
               "__repr__($self)\n--\n\nDimension, slot count, live count and max_elements.");
    cls.def_static("load", &load_index,
                   "load(path, max_elements)\n--\n\n"
                   "Reads an index saved by save_index; get_max_elements() of the result is "
                   "max(max_elements, element count). Refuses a damaged or truncated file.",
                   py::arg("path"), py::arg("max_elements"));
}

}  // namespace vuv::vec
