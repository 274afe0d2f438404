// Python binding of the store service: the class vuv_evu_dirozu.store.Store.
//
// Each instance owns one Store behind a mutex. A call converts its arguments strictly
// (exact types, range-checked integers) before touching the store, takes the mutex, runs
// the operation with the interpreter lock held, and turns a StoreError into OSError or
// the host's DatabaseError / OperationalError. A C++ exception inside an operation is a
// broken invariant: it marks the instance poisoned (every later call is refused) and
// reaches Python as the internal-fault exception.
#include "module/boundary.hpp"
#include "module/convert.hpp"
#include "module/services.hpp"
#include "store/store.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vuv::store {

namespace {

namespace py = pybind11;
using vuv::py_boundary::guarded;

constexpr const char* POISONED = "store poisoned: a prior operation panicked; reopen the store";

// ---- errors ----

// The host's exception classes, looked up when an error is first raised (never at
// import), and kept for the life of the process.
PyObject* host_error_class(const char* name) {
    static PyObject* database_error = nullptr;
    static PyObject* operational_error = nullptr;
    PyObject** slot = std::string_view(name) == "DatabaseError" ? &database_error : &operational_error;
    if (*slot == nullptr) {
        py::module_ mod = py::module_::import("dud_udi.errors");  // raises on failure
        py::object cls = mod.attr(name);
        *slot = cls.release().ptr();
    }
    return *slot;
}

// OSError with the message as its only argument (so str() is the message alone) and, when
// the failure came from the system, its errno: a caller can tell lock contention
// (EWOULDBLOCK) from a disk error without parsing the text.
[[noreturn]] void raise_os_error(const std::string& msg, int os_code) {
    py::object exc = py::reinterpret_steal<py::object>(PyObject_CallOneArg(PyExc_OSError, py::str(msg).ptr()));
    if (!exc) throw py::error_already_set();
    if (os_code != 0 && PyObject_SetAttrString(exc.ptr(), "errno", py::int_(os_code).ptr()) != 0)
        throw py::error_already_set();
    PyErr_SetObject(PyExc_OSError, exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_store_error(const StoreError& e) {
    std::string msg = e.message();
    switch (e.kind()) {
        case StoreError::Kind::Io:
            raise_os_error(msg, e.get_if<StoreError::Io>()->os_code);
        case StoreError::Kind::SnapshotFence:
            PyErr_SetString(host_error_class("OperationalError"), msg.c_str());
            throw py::error_already_set();
        default:
            PyErr_SetString(host_error_class("DatabaseError"), msg.c_str());
            throw py::error_already_set();
    }
}

template <class T>
T unwrap(StoreResult<T>&& r) {
    if (!r) raise_store_error(r.error());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// ---- strict argument conversion ----

[[noreturn]] void raise_type(const char* arg, const std::string& what) {
    PyErr_SetString(PyExc_TypeError, ("argument '" + std::string(arg) + "': " + what).c_str());
    throw py::error_already_set();
}

[[noreturn]] void raise_overflow(const char* arg, const char* range) {
    PyErr_SetString(PyExc_OverflowError,
                    ("argument '" + std::string(arg) + "': integer out of range for " + range).c_str());
    throw py::error_already_set();
}

std::string type_name(py::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// An exact integer of the argument (anything with __index__; floats and strings refused).
py::int_ as_index(py::handle h, const char* arg) {
    if (!PyIndex_Check(h.ptr()))
        raise_type(arg, "'" + type_name(h) + "' object cannot be interpreted as an integer");
    PyObject* i = PyNumber_Index(h.ptr());
    if (i == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(i);
}

int64_t to_i64(py::handle h, const char* arg) {
    py::int_ i = as_index(h, arg);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow != 0) raise_overflow(arg, "a signed 64-bit integer");
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<int64_t>(v);
}

uint64_t to_u64(py::handle h, const char* arg, uint64_t max, const char* range) {
    py::int_ i = as_index(h, arg);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && v < 0)) raise_overflow(arg, range);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    uint64_t u;
    if (overflow > 0) {
        u = PyLong_AsUnsignedLongLong(i.ptr());
        if (u == static_cast<uint64_t>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            raise_overflow(arg, range);
        }
    } else {
        u = static_cast<uint64_t>(v);
    }
    if (u > max) raise_overflow(arg, range);
    return u;
}

uint32_t to_root(py::handle h) {
    return static_cast<uint32_t>(to_u64(h, "tree_root", std::numeric_limits<uint32_t>::max(),
                                        "an unsigned 32-bit integer"));
}

std::span<const uint8_t> as_bytes(py::handle h, const char* arg) {
    if (!PyBytes_Check(h.ptr())) raise_type(arg, "expected bytes, got '" + type_name(h) + "'");
    return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(h.ptr())),
            static_cast<size_t>(PyBytes_GET_SIZE(h.ptr()))};
}

py::bytes to_py_bytes(const Bytes& b) {
    return py::reinterpret_steal<py::bytes>(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

// The pairs of insert_many, drawn from two Python iterables a run at a time (so a
// generator costs no list, and the references held are bounded), converted as strictly as
// insert's arguments. A conversion failure cannot be thrown through the store: the run
// read so far is handed over, the next call stops the batch with an error value, and the
// binding raises the Python error once the store is done.
class PairFeed {
public:
    PairFeed(py::handle keys, py::handle values) : keys_(iterate(keys, "keys")), values_(iterate(values, "values")) {}

    KeyValueSource source() {
        return [this]() -> StoreResult<std::span<const KeyValueView>> {
            run_.clear();
            held_.clear();
            if (error_) return vuv::fail(StoreError::integrity("insert_many: argument conversion failed"));
            try {
                while (run_.size() < RUN) {
                    py::object k = py::reinterpret_steal<py::object>(PyIter_Next(keys_.ptr()));
                    if (!k && PyErr_Occurred()) throw py::error_already_set();
                    py::object v = py::reinterpret_steal<py::object>(PyIter_Next(values_.ptr()));
                    if (!v && PyErr_Occurred()) throw py::error_already_set();
                    if (!k && !v) break;
                    if (!k || !v) throw py::value_error("insert_many: keys and values differ in length");
                    const int64_t key = to_i64(k, "keys");
                    const std::span<const uint8_t> bytes = as_bytes(v, "values");
                    held_.push_back(std::move(v));
                    run_.emplace_back(key, bytes);
                }
            } catch (py::error_already_set& e) {
                error_.emplace(std::move(e));
            } catch (py::builtin_exception& e) {
                e.set_error();
                error_.emplace();
            }
            if (error_ && run_.empty()) return vuv::fail(StoreError::integrity("insert_many: argument conversion failed"));
            return std::span<const KeyValueView>(run_);
        };
    }
    // Raises the conversion error, if the batch stopped on one.
    void raise_if_failed() {
        if (!error_) return;
        error_->restore();
        throw py::error_already_set();
    }

private:
    static constexpr size_t RUN = 4096;

    static py::object iterate(py::handle h, const char* arg) {
        PyObject* it = PyObject_GetIter(h.ptr());
        if (it == nullptr) {
            PyErr_Clear();
            raise_type(arg, "'" + type_name(h) + "' object is not iterable");
        }
        return py::reinterpret_steal<py::object>(it);
    }

    py::object keys_, values_;
    std::vector<KeyValueView> run_;
    std::vector<py::object> held_;  // keeps the run's value bytes alive while the store copies them
    std::optional<py::error_already_set> error_;
};

// Builds the Python list straight from a visit, without an intermediate copy of the
// pairs; the interpreter lock is held throughout, as for every store call.
class PairListBuilder {
public:
    PairListBuilder() : list_(py::reinterpret_steal<py::list>(PyList_New(0))) {
        if (!list_) throw py::error_already_set();
    }
    CellVisitor visitor() {
        return [this](int64_t key, std::span<const uint8_t> value) -> StoreResult<Visit> {
            PyObject* k = PyLong_FromLongLong(key);
            PyObject* v = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                                    static_cast<Py_ssize_t>(value.size()));
            PyObject* t = (k && v) ? PyTuple_New(2) : nullptr;
            if (t == nullptr) {
                Py_XDECREF(k);
                Py_XDECREF(v);
                throw py::error_already_set();
            }
            PyTuple_SET_ITEM(t, 0, k);
            PyTuple_SET_ITEM(t, 1, v);
            int rc = PyList_Append(list_.ptr(), t);
            Py_DECREF(t);
            if (rc != 0) throw py::error_already_set();
            return Visit::Continue;
        };
    }
    py::list take() { return std::move(list_); }

private:
    py::list list_;
};

// ---- the Python-visible object ----

class PyStore {
public:
    explicit PyStore(std::unique_ptr<Store> store) : store_(std::move(store)) {}

    // Runs op(store) under the instance mutex; a C++ exception poisons the instance.
    template <class Op>
    auto locked(Op&& op) {
        if (poisoned_.load(std::memory_order_acquire)) {
            PyErr_SetString(PyExc_RuntimeError, POISONED);
            throw py::error_already_set();
        }
        return guarded(
            [&]() {
                std::lock_guard lock(mu_);
                return op(*store_);
            },
            [&]() { poisoned_.store(true, std::memory_order_release); });
    }

private:
    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
    std::unique_ptr<Store> store_;
};

}  // namespace

void register_module(py::module_& m) {
    auto cls = vuv::py_boundary::add_class<PyStore>(
        m, "Store",
        "An embedded, single-file, page-based B-tree key/value store. Keys are signed 64-bit\n"
        "integers, values are bytes, trees are named by their root page numbers. Open one\n"
        "with Store.open(path).");

    cls.def_static(
        "open",
        [](py::object path) {
            // A NUL or a lone surrogate is refused before any file is created.
            std::string p = vuv::py_boundary::take_path(path, {"Store.open", "path"});
            return std::make_unique<PyStore>(unwrap(Store::open(p)));
        },
        "open(path)\n--\n\nOpen or create the store at `path`.", py::arg("path"));

    cls.def(
        "create_tree", [](PyStore& s) { return s.locked([](Store& st) { return unwrap(st.create_tree()); }); },
        "create_tree($self)\n--\n\nCreate a new empty tree and return its fixed root page number.");
    cls.def(
        "enable_wal_mode", [](PyStore& s) { s.locked([](Store& st) { unwrap(st.enable_wal_mode()); }); },
        "enable_wal_mode($self)\n--\n\nSwitch the store to write-ahead mode (the production write path).");
    cls.def(
        "is_wal_mode", [](PyStore& s) { return s.locked([](Store& st) { return st.is_wal_mode(); }); },
        "is_wal_mode($self)\n--\n\nTrue when the store runs in write-ahead mode.");
    cls.def(
        "begin_write", [](PyStore& s) { s.locked([](Store& st) { unwrap(st.begin_write()); }); },
        "begin_write($self)\n--\n\nBegin a write transaction.");
    cls.def(
        "commit", [](PyStore& s) { s.locked([](Store& st) { unwrap(st.commit()); }); },
        "commit($self)\n--\n\nCommit the open transaction durably.");
    cls.def(
        "rollback", [](PyStore& s) { s.locked([](Store& st) { unwrap(st.rollback()); }); },
        "rollback($self)\n--\n\nAbort the open transaction, restoring the pre-transaction state.");
    cls.def(
        "checkpoint", [](PyStore& s) { s.locked([](Store& st) { unwrap(st.checkpoint()); }); },
        "checkpoint($self)\n--\n\nMerge committed write-ahead frames into the main file.");
    cls.def(
        "set_cache_pages",
        [](PyStore& s, py::object pages) {
            std::optional<size_t> budget;
            if (!pages.is_none())
                budget = static_cast<size_t>(
                    to_u64(pages, "pages", std::numeric_limits<size_t>::max(), "an unsigned machine-word integer"));
            s.locked([&](Store& st) { st.set_cache_pages(budget); });
        },
        "set_cache_pages($self, pages=None)\n--\n\nSet the page-cache budget in pages (`None` is unbounded).",
        py::arg("pages") = py::none());
    cls.def(
        "insert",
        [](PyStore& s, py::object tree_root, py::object key, py::object value) {
            uint32_t root = to_root(tree_root);
            int64_t k = to_i64(key, "key");
            std::span<const uint8_t> v = as_bytes(value, "value");
            s.locked([&](Store& st) { unwrap(st.tree(root).insert(k, v)); });
        },
        "insert($self, tree_root, key, value)\n--\n\n"
        "Insert or replace `(key, value)` in the tree rooted at `tree_root`.\n"
        "\n"
        "`value` is stored verbatim. It crosses as opaque bytes; the store never\n"
        "inspects, normalizes, or transforms it.",
        py::arg("tree_root"), py::arg("key"), py::arg("value"));
    cls.def(
        "insert_many",
        [](PyStore& s, py::object tree_root, py::object keys, py::object values) {
            uint32_t root = to_root(tree_root);
            PairFeed feed(keys, values);
            s.locked([&](Store& st) {
                auto r = st.tree(root).insert_many(feed.source());
                feed.raise_if_failed();
                unwrap(std::move(r));
            });
        },
        "insert_many($self, tree_root, keys, values)\n--\n\n"
        "Insert or replace each `(key, value)` of `keys` and `values` (two iterables of\n"
        "equal length, read in step) in the tree rooted at `tree_root`, in order.\n"
        "\n"
        "Outside a transaction the whole batch is one write that commits once (all or\n"
        "nothing); inside one it is the same as calling `insert` for each pair. Values are\n"
        "stored verbatim, as by `insert`.",
        py::arg("tree_root"), py::arg("keys"), py::arg("values"));
    cls.def(
        "get",
        [](PyStore& s, py::object tree_root, py::object key) -> py::object {
            uint32_t root = to_root(tree_root);
            int64_t k = to_i64(key, "key");
            auto v = s.locked([&](Store& st) { return unwrap(st.tree(root).get(k)); });
            if (!v) return py::none();
            return to_py_bytes(*v);
        },
        "get($self, tree_root, key)\n--\n\nThe value bytes for `key`, or `None` when absent.", py::arg("tree_root"),
        py::arg("key"));
    cls.def(
        "delete",
        [](PyStore& s, py::object tree_root, py::object key) {
            uint32_t root = to_root(tree_root);
            int64_t k = to_i64(key, "key");
            s.locked([&](Store& st) { unwrap(st.tree(root).remove(k)); });
        },
        "delete($self, tree_root, key)\n--\n\nRemove `key`. Idempotent when the key is absent.", py::arg("tree_root"),
        py::arg("key"));
    cls.def(
        "max_key",
        [](PyStore& s, py::object tree_root) -> py::object {
            uint32_t root = to_root(tree_root);
            auto k = s.locked([&](Store& st) { return unwrap(st.tree(root).max_key()); });
            if (!k) return py::none();
            return py::int_(*k);
        },
        "max_key($self, tree_root)\n--\n\nThe largest key in the tree, or `None` when empty. Cost is tree height.",
        py::arg("tree_root"));
    cls.def(
        "full_scan",
        [](PyStore& s, py::object tree_root) {
            uint32_t root = to_root(tree_root);
            PairListBuilder out;
            s.locked([&](Store& st) { unwrap(st.tree(root).full_scan_with(out.visitor())); });
            return out.take();
        },
        "full_scan($self, tree_root)\n--\n\nEvery `(key, value)` pair in ascending key order.", py::arg("tree_root"));
    cls.def(
        "range_scan",
        [](PyStore& s, py::object tree_root, py::object lo, py::object hi) {
            uint32_t root = to_root(tree_root);
            int64_t l = to_i64(lo, "lo");
            int64_t h = to_i64(hi, "hi");
            PairListBuilder out;
            s.locked([&](Store& st) { unwrap(st.tree(root).range_scan_with(l, h, out.visitor())); });
            return out.take();
        },
        "range_scan($self, tree_root, lo, hi)\n--\n\nEvery `(key, value)` pair with `lo <= key <= hi`, ascending.",
        py::arg("tree_root"), py::arg("lo"), py::arg("hi"));
    cls.def(
        "check_integrity",
        [](PyStore& s, py::object tree_root) {
            uint32_t root = to_root(tree_root);
            auto lines = s.locked([&](Store& st) { return unwrap(st.check_integrity(root)); });
            py::list out;
            for (const std::string& l : lines) out.append(py::str(l));
            return out;
        },
        "check_integrity($self, tree_root)\n--\n\n"
        "Structural invariants of the tree rooted at `tree_root`. Empty when clean.",
        py::arg("tree_root"));
    cls.def(
        "db_size", [](PyStore& s) { return s.locked([](Store& st) { return unwrap(st.db_size()); }); },
        "db_size($self)\n--\n\nThe total page count in the store file.");
    cls.def(
        "free_page_count", [](PyStore& s) { return s.locked([](Store& st) { return unwrap(st.free_page_count()); }); },
        "free_page_count($self)\n--\n\nThe number of pages currently on the freelist.");
    cls.def(
        "read_count", [](PyStore& s) { return s.locked([](Store& st) { return st.read_count(); }); },
        "read_count($self)\n--\n\n"
        "The number of page reads since the last reset. Lets a cost assertion show\n"
        "per-insert reads track tree height, not row count.");
    cls.def(
        "reset_read_count", [](PyStore& s) { s.locked([](Store& st) { st.reset_read_count(); }); },
        "reset_read_count($self)\n--\n\nReset the page-read counter to zero.");
    cls.def(
        "full_scan_count", [](PyStore& s) { return s.locked([](Store& st) { return st.full_scan_count(); }); },
        "full_scan_count($self)\n--\n\n"
        "The number of whole-tree ascending walks since the last reset. Stays at\n"
        "zero across the insert path.");
    cls.def(
        "reset_full_scan_count", [](PyStore& s) { s.locked([](Store& st) { st.reset_full_scan_count(); }); },
        "reset_full_scan_count($self)\n--\n\nReset the full-scan counter to zero.");
}

}  // namespace vuv::store
