// Python binding of the store service: the class vuv_evu_dirozu.store.Store.
//
// Each instance owns one Store behind a mutex. A call converts its arguments through the
// shared converters (range-checked integers, bytes and no other buffer) before touching
// the store, takes the mutex, runs
// the operation with the interpreter lock held, and turns a StoreError into OSError or
// the host's DatabaseError / OperationalError. A C++ exception inside an operation is a
// broken invariant: it marks the instance poisoned (every later call is refused) and
// reaches Python as the internal-fault exception.
#include "module/boundary.hpp"
#include "module/convert.hpp"
#include "module/host_errors.hpp"
#include "module/object_lock.hpp"
#include "module/services.hpp"
#include "store/check.hpp"
#include "store/store.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vuv::store {

namespace {

namespace py = pybind11;
using namespace vuv::py_boundary;

constexpr const char* POISONED = "store poisoned: a prior operation panicked; reopen the store";

// ---- errors ----

// The host's exception classes, looked up when an error is first raised (never at
// import), and kept for the life of the process.
PyObject* host_error_class(const char* name) {
    static PyObject* database_error = nullptr;
    static PyObject* operational_error = nullptr;
    static PyObject* programming_error = nullptr;
    const std::string_view n(name);
    PyObject** slot = n == "DatabaseError"      ? &database_error
                      : n == "ProgrammingError" ? &programming_error
                                                : &operational_error;
    if (*slot == nullptr) {
        py::object cls = vuv::py_boundary::host_error_class(name);  // raises on failure
        *slot = cls.release().ptr();
    }
    return *slot;
}

[[noreturn]] void raise_host_error(const char* cls, const std::string& msg) { raise(host_error_class(cls), msg); }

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

// A failed open names the file, as Python's own open does: OSError(errno, message, path),
// which Python turns into errno's subclass (FileNotFoundError, PermissionError...) and
// prints as "[Errno 2] io error: No such file or directory: '/path'".
[[noreturn]] void raise_open_error(const std::string& msg, int os_code, const std::string& path) {
    py::object exc = py::reinterpret_steal<py::object>(
        PyObject_CallFunction(PyExc_OSError, "isO", os_code, msg.c_str(), py::str(path).ptr()));
    if (!exc) throw py::error_already_set();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_store_error(const StoreError& e) {
    std::string msg = e.message();
    switch (e.kind()) {
        case StoreError::Kind::Io: raise_os_error(msg, e.get_if<StoreError::Io>()->os_code);
        case StoreError::Kind::SnapshotFence: raise_host_error("OperationalError", msg);
        default: raise_host_error("DatabaseError", msg);
    }
}

template <class T>
T unwrap(StoreResult<T>&& r) {
    return vuv::py_boundary::unwrap(std::move(r), raise_store_error);
}

// ---- argument conversion ----
// Through the shared converters, so a wrong type or range reads as in every service:
// "Store.insert(): argument 'key' must be int, not float".

uint32_t take_root(py::handle h, const char* fn) { return take_u32(h, Arg{fn, "tree_root"}); }

// The pairs of insert_many, drawn from two Python iterables a run at a time (so a
// generator costs no list, and the references held are bounded), converted as strictly as
// insert's arguments; a refused item is named by its position ("keys[2]"). A conversion
// failure cannot be thrown through the store: the run read so far is handed over, the next
// call stops the batch with an error value, and the binding raises the Python error once
// the store is done.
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
                    if (!k || !v) raise(PyExc_ValueError, std::string(FN) + "(): 'keys' and 'values' differ in length");
                    const int64_t key = take_key(k, position_);
                    const std::span<const uint8_t> bytes = take_value(v, position_);
                    ++position_;
                    held_.push_back(std::move(v));
                    run_.emplace_back(key, bytes);
                }
            } catch (py::error_already_set& e) {
                error_.emplace(std::move(e));
            }
            if (error_ && run_.empty())
                return vuv::fail(StoreError::integrity("insert_many: argument conversion failed"));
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
    static constexpr const char* FN = "Store.insert_many";

    // The item's name ("keys[2]") is built only when the item is refused.
    static int64_t take_key(py::handle k, uint64_t at) { return take_i64_item(k, Arg{FN, "keys"}, at); }

    static std::span<const uint8_t> take_value(py::handle v, uint64_t at) {
        if (PyBytes_Check(v.ptr()))
            return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(v.ptr())),
                    static_cast<size_t>(PyBytes_GET_SIZE(v.ptr()))};
        return take_byte_span(v, ItemArg(Arg{FN, "values"}, at));  // raises
    }

    static py::object iterate(py::handle h, const char* arg) {
        PyObject* it = PyObject_GetIter(h.ptr());
        if (it == nullptr) {
            PyErr_Clear();
            raise_wrong_type(Arg{FN, arg}, "an iterable", h);
        }
        return py::reinterpret_steal<py::object>(it);
    }

    py::object keys_, values_;
    uint64_t position_ = 0;
    std::vector<KeyValueView> run_;
    std::vector<py::object> held_;  // keeps the run's value bytes alive while the store copies them
    std::optional<py::error_already_set> error_;
};

// Builds the Python list straight from a visit, without an intermediate copy of the
// pairs; the interpreter lock is held throughout, as for every store call. A long value is
// read straight into the bytes object that the list keeps (placer), not copied into it.
class PairListBuilder {
public:
    PairListBuilder() : list_(py::reinterpret_steal<py::list>(PyList_New(0))) {
        if (!list_) throw py::error_already_set();
    }
    ValuePlacer placer() {
        return [this](uint64_t len) -> StoreResult<uint8_t*> {
            placed_ = py::reinterpret_steal<py::object>(
                PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len)));
            if (!placed_) throw py::error_already_set();
            return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(placed_.ptr()));
        };
    }
    CellVisitor visitor() {
        return [this](int64_t key, std::span<const uint8_t> value) -> StoreResult<Visit> {
            PyObject* k = PyLong_FromLongLong(key);
            PyObject* v;
            if (placed_ && value.data() == reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(placed_.ptr())) &&
                value.size() == static_cast<size_t>(PyBytes_GET_SIZE(placed_.ptr()))) {
                v = placed_.release().ptr();
            } else {
                placed_ = py::object();
                v = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                              static_cast<Py_ssize_t>(value.size()));
            }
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
    py::object placed_;  // the bytes object the scan is filling, until the visit takes it
};

// ---- the Python-visible object ----

constexpr const char* CLOSED = "Cannot operate on a closed database.";
constexpr const char* READONLY = "attempt to write a readonly database";

// The instance lock is taken with the GIL held, and a call holding it may run Python code
// (insert_many drawing from a generator, an __index__ method): see module/object_lock.hpp
// for how waiting and a call back into the same store from its holder are handled.
class PyStore {
public:
    PyStore(std::unique_ptr<Store> store, std::string path, bool read_only, bool wal)
        : store_(std::move(store)), path_(std::move(path)), read_only_(read_only), wal_(wal) {}

    // Runs op(store) under the instance mutex; a C++ exception poisons the instance.
    template <class Op>
    auto locked(Op&& op) {
        auto lock = acquire();
        refuse_if_poisoned();  // the holder we waited for may have faulted
        if (!store_) raise_host_error("ProgrammingError", CLOSED);
        return guarded([&]() { return op(*store_); }, [&]() { poisoned_.store(true, std::memory_order_release); });
    }

    // A write refused up front on a read-only store, with the text sqlite3 uses.
    template <class Op>
    auto writing(Op&& op) {
        return locked([&](Store& st) {
            if (read_only_) raise_host_error("OperationalError", READONLY);
            return op(st);
        });
    }

    // Releases the file and its lock; an open transaction is rolled back. In write-ahead
    // mode the log is first copied into the main file, unless a reader in another process
    // still reads from it. Closing twice is a no-op; a poisoned store is closed too (its
    // state is not trusted, so only the file and lock are released).
    void close() {
        auto lock = acquire_unpoisoned();
        if (!store_) return;
        std::unique_ptr<Store> st = std::move(store_);
        closed_.store(true, std::memory_order_release);
        if (poisoned_.load(std::memory_order_acquire)) return;  // the destructor releases the file
        auto r = guarded([&]() { return st->unlock(); }, [&]() { poisoned_.store(true, std::memory_order_release); });
        st.reset();
        unwrap(std::move(r));
    }

    void note_wal_mode() { wal_.store(true, std::memory_order_relaxed); }
    bool read_only() const { return read_only_; }

    std::string repr() const {
        std::string out = "<vuv_evu_dirozu.store.Store path=" + py::repr(py::str(path_)).cast<std::string>();
        out += wal_.load(std::memory_order_relaxed) ? " journal_mode='wal'" : " journal_mode='delete'";
        if (read_only_) out += " read-only";
        out += closed_.load(std::memory_order_acquire) ? " closed>" : " open>";
        return out;
    }

private:
    static constexpr const char* BUSY =
        "store busy: a call on this thread is still running (an argument's iterator called back into the store)";

    ObjectLock::Held acquire() {
        refuse_if_poisoned();
        return acquire_unpoisoned();
    }
    ObjectLock::Held acquire_unpoisoned() {
        return lock_.lock([] { return BUSY; });
    }

    void refuse_if_poisoned() const {
        if (poisoned_.load(std::memory_order_acquire)) raise(PyExc_RuntimeError, POISONED);
    }

    ObjectLock lock_;
    std::atomic<bool> poisoned_{false};
    std::unique_ptr<Store> store_;  // null once closed
    const std::string path_;
    const bool read_only_;
    std::atomic<bool> wal_;
    std::atomic<bool> closed_{false};
};

// ---- one function per Python callable ----

// A path as str or any os.PathLike that gives a str (pathlib.Path); bytes stay refused.
std::string take_store_path(py::handle path, const char* fn) {
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) &&
        PyObject_HasAttrString(path.ptr(), "__fspath__")) {
        py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
        if (!fs) throw py::error_already_set();
        if (PyUnicode_Check(fs.ptr())) return take_path(fs, Arg{fn, "path"});
    }
    return take_path(path, Arg{fn, "path"});
}

// An open that failed in the system (a missing file or folder, no permission) names the
// file, as Python's own open does.
template <class T>
T unwrap_open(StoreResult<T>&& r, const std::string& path) {
    if (r) return std::move(*r);
    const StoreError& e = r.error();
    const auto* io = e.get_if<StoreError::Io>();
    // Lock contention keeps its own message ("store is locked: ...").
    if (io == nullptr || io->os_code == 0 || io->kind == IoKind::WouldBlock) raise_store_error(e);
    raise_open_error(e.message(), io->os_code, path);
}

bool header_says_wal(Store& st) {
    // Bytes 16..19 of the header: page size, journal mode, its copy.
    auto field = st.pager().read_header_u32(16);
    return field && ((*field >> 8) & 0xff) == JOURNAL_MODE_WAL;
}

std::unique_ptr<PyStore> open_py(py::object path) {
    // A NUL or a lone surrogate is refused before any file is created.
    const std::string p = take_store_path(path, "Store.open");
    auto st = unwrap_open(Store::open(p), p);
    const bool wal = st->is_wal_mode();
    return std::make_unique<PyStore>(std::move(st), p, false, wal);
}

std::unique_ptr<PyStore> open_read_only_py(py::object path) {
    const std::string p = take_store_path(path, "Store.open_read_only");
    auto st = unwrap_open(Store::open_read_only(p), p);
    const bool wal = header_says_wal(*st);
    return std::make_unique<PyStore>(std::move(st), p, true, wal);
}

void close_py(PyStore& s) { s.close(); }

py::object enter_py(py::handle self) {
    checked_self<PyStore>(self, "Store.__enter__").locked([](Store&) {});  // a closed store cannot be entered
    return py::reinterpret_borrow<py::object>(self);
}

bool exit_py(PyStore& s, py::object, py::object, py::object) {
    s.close();
    return false;
}

std::string repr_py(PyStore& s) { return s.repr(); }

bool refresh_py(PyStore& s) {
    return s.locked([&](Store& st) {
        if (!s.read_only()) return false;
        return unwrap(st.refresh_read_only());
    });
}

uint32_t create_tree_py(PyStore& s) {
    return s.writing([](Store& st) { return unwrap(st.create_tree()); });
}

void enable_wal_mode_py(PyStore& s) {
    s.writing([](Store& st) { unwrap(st.enable_wal_mode()); });
    s.note_wal_mode();
}

bool is_wal_mode_py(PyStore& s) {
    return s.locked([](Store& st) { return st.is_wal_mode(); });
}

// Transaction calls out of turn are the caller's mistake, not damage: OperationalError,
// as sqlite3 raises for a COMMIT with no transaction or a nested BEGIN.
void begin_write_py(PyStore& s) {
    s.writing([](Store& st) {
        if (st.in_transaction()) raise_host_error("OperationalError", "begin_write: a transaction is already open");
        unwrap(st.begin_write());
    });
}

void commit_py(PyStore& s) {
    s.locked([](Store& st) {
        if (!st.in_transaction()) raise_host_error("OperationalError", "commit: no transaction is open");
        unwrap(st.commit());
    });
}

void rollback_py(PyStore& s) {
    s.locked([](Store& st) { unwrap(st.rollback()); });
}

void checkpoint_py(PyStore& s) {
    s.locked([](Store& st) { unwrap(st.checkpoint()); });
}

void set_cache_pages_py(PyStore& s, py::object pages) {
    static_assert(sizeof(size_t) == sizeof(uint64_t), "the page budget is read as a 64-bit machine word");
    const std::optional<size_t> budget = take_optional(pages, [](py::handle p) {
        return take_u64(p, Arg{"Store.set_cache_pages", "pages"});
    });
    s.locked([&](Store& st) { st.set_cache_pages(budget); });
}

void insert_py(PyStore& s, py::object tree_root, py::object key, py::object value) {
    const uint32_t root = take_root(tree_root, "Store.insert");
    const int64_t k = take_i64(key, Arg{"Store.insert", "key"});
    const std::span<const uint8_t> v = take_byte_span(value, Arg{"Store.insert", "value"});
    s.writing([&](Store& st) { unwrap(st.tree(root).insert(k, v)); });
}

void insert_many_py(PyStore& s, py::object tree_root, py::object keys, py::object values) {
    const uint32_t root = take_root(tree_root, "Store.insert_many");
    PairFeed feed(keys, values);
    s.writing([&](Store& st) {
        auto r = st.tree(root).insert_many(feed.source());
        feed.raise_if_failed();
        unwrap(std::move(r));
    });
}

py::object get_py(PyStore& s, py::object tree_root, py::object key) {
    const uint32_t root = take_root(tree_root, "Store.get");
    const int64_t k = take_i64(key, Arg{"Store.get", "key"});
    auto v = s.locked([&](Store& st) { return unwrap(st.tree(root).get(k)); });
    if (!v) return py::none();
    return bytes_of(*v);
}

void delete_py(PyStore& s, py::object tree_root, py::object key) {
    const uint32_t root = take_root(tree_root, "Store.delete");
    const int64_t k = take_i64(key, Arg{"Store.delete", "key"});
    s.writing([&](Store& st) { unwrap(st.tree(root).remove(k)); });
}

py::object max_key_py(PyStore& s, py::object tree_root) {
    const uint32_t root = take_root(tree_root, "Store.max_key");
    auto k = s.locked([&](Store& st) { return unwrap(st.tree(root).max_key()); });
    if (!k) return py::none();
    return py::int_(*k);
}

py::list full_scan_py(PyStore& s, py::object tree_root) {
    const uint32_t root = take_root(tree_root, "Store.full_scan");
    PairListBuilder out;
    s.locked([&](Store& st) { unwrap(st.tree(root).full_scan_with(out.visitor(), out.placer())); });
    return out.take();
}

py::list range_scan_py(PyStore& s, py::object tree_root, py::object lo, py::object hi) {
    const uint32_t root = take_root(tree_root, "Store.range_scan");
    const int64_t l = take_i64(lo, Arg{"Store.range_scan", "lo"});
    const int64_t h = take_i64(hi, Arg{"Store.range_scan", "hi"});
    PairListBuilder out;
    s.locked([&](Store& st) { unwrap(st.tree(root).range_scan_with(l, h, out.visitor(), out.placer())); });
    return out.take();
}

py::list check_integrity_py(PyStore& s, py::object tree_root) {
    const uint32_t root = take_root(tree_root, "Store.check_integrity");
    auto lines = s.locked([&](Store& st) { return unwrap(st.check_integrity(root)); });
    py::list out;
    for (const std::string& l : lines) out.append(py::str(l));
    return out;
}

// The roots as an iterable of page numbers, each converted like a single tree_root and
// named by its position when refused ("tree_roots[1]").
py::list check_file_integrity_py(PyStore& s, py::object tree_roots) {
    std::vector<uint32_t> roots;
    for (py::handle h : py::iter(tree_roots))
        roots.push_back(take_u32(h, ItemArg(Arg{"Store.check_file_integrity", "tree_roots"}, roots.size())));
    auto lines = s.locked([&](Store& st) { return unwrap(check_file_integrity(st.pager(), roots)); });
    py::list out;
    for (const std::string& l : lines) out.append(py::str(l));
    return out;
}

uint32_t db_size_py(PyStore& s) {
    return s.locked([](Store& st) { return unwrap(st.db_size()); });
}

uint32_t free_page_count_py(PyStore& s) {
    return s.locked([](Store& st) { return unwrap(st.free_page_count()); });
}

uint64_t read_count_py(PyStore& s) {
    return s.locked([](Store& st) { return st.read_count(); });
}

void reset_read_count_py(PyStore& s) {
    s.locked([](Store& st) { st.reset_read_count(); });
}

uint64_t full_scan_count_py(PyStore& s) {
    return s.locked([](Store& st) { return st.full_scan_count(); });
}

void reset_full_scan_count_py(PyStore& s) {
    s.locked([](Store& st) { st.reset_full_scan_count(); });
}

}  // namespace

void register_module(py::module_& m) {
    auto cls = add_class<PyStore>(
        m, "Store",
        "An embedded, single-file, page-based B-tree key/value store. Keys are signed 64-bit\n"
        "integers, values are bytes, trees are named by their root page numbers. Open one\n"
        "with Store.open(path).");
    cls.def_static("open", &open_py, "open(path)\n--\n\nOpen or create the store at `path`.", py::arg("path"));
    cls.def_static("open_read_only", &open_read_only_py,
                   "open_read_only(path)\n--\n\n"
                   "Open an existing store for reading, on a snapshot of its last committed state.\n"
                   "\n"
                   "Takes no lock: one writer may work on the file meanwhile. `refresh` moves the\n"
                   "snapshot to the latest commit. A missing file raises FileNotFoundError.",
                   py::arg("path"));
    def_method(cls, "close", &close_py,
               "close($self)\n--\n\n"
               "Close the store: roll back an open transaction, copy a write-ahead log into the\n"
               "main file (unless a reader still uses it), release the file and its lock. Every\n"
               "later call raises ProgrammingError; closing again does nothing.");
    cls.def("__enter__", &enter_py, py::doc("__enter__($self)\n--\n\nReturn the store itself."));
    def_method(cls, "__exit__", &exit_py,
               "__exit__($self, exc_type, exc_value, traceback)\n--\n\n"
               "Close the store (an open transaction is rolled back, as by `close`).",
               py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
    def_method(cls, "__repr__", &repr_py, "__repr__($self)\n--\n\nReturn repr(self).");
    def_method(cls, "refresh", &refresh_py,
               "refresh($self)\n--\n\n"
               "Move a read-only store's snapshot to the latest commit; True when it moved\n"
               "(always False for the writer, which sees its own commits).");
    def_method(cls, "create_tree", &create_tree_py,
               "create_tree($self)\n--\n\nCreate a new empty tree and return its fixed root page number.");
    def_method(cls, "enable_wal_mode", &enable_wal_mode_py,
               "enable_wal_mode($self)\n--\n\nSwitch the store to write-ahead mode (the production write path).");
    def_method(cls, "is_wal_mode", &is_wal_mode_py,
               "is_wal_mode($self)\n--\n\nTrue when the store runs in write-ahead mode.");
    def_method(cls, "begin_write", &begin_write_py, "begin_write($self)\n--\n\nBegin a write transaction.");
    def_method(cls, "commit", &commit_py, "commit($self)\n--\n\nCommit the open transaction durably.");
    def_method(cls, "rollback", &rollback_py,
               "rollback($self)\n--\n\nAbort the open transaction, restoring the pre-transaction state.");
    def_method(cls, "checkpoint", &checkpoint_py,
               "checkpoint($self)\n--\n\nMerge committed write-ahead frames into the main file.");
    def_method(cls, "set_cache_pages", &set_cache_pages_py,
               "set_cache_pages($self, pages=None)\n--\n\nSet the page-cache budget in pages (`None` is unbounded).",
               py::arg("pages") = py::none());
    def_method(cls, "insert", &insert_py,
               "insert($self, tree_root, key, value)\n--\n\n"
               "Insert or replace `(key, value)` in the tree rooted at `tree_root`.\n"
               "\n"
               "`value` is stored verbatim. It crosses as opaque bytes; the store never\n"
               "inspects, normalizes, or transforms it.",
               py::arg("tree_root"), py::arg("key"), py::arg("value"));
    def_method(cls, "insert_many", &insert_many_py,
               "insert_many($self, tree_root, keys, values)\n--\n\n"
               "Insert or replace each `(key, value)` of `keys` and `values` (two iterables of\n"
               "equal length, read in step) in the tree rooted at `tree_root`, in order.\n"
               "\n"
               "Outside a transaction the whole batch is one write that commits once (all or\n"
               "nothing); inside one it is the same as calling `insert` for each pair. Values are\n"
               "stored verbatim, as by `insert`.",
               py::arg("tree_root"), py::arg("keys"), py::arg("values"));
    def_method(cls, "get", &get_py,
               "get($self, tree_root, key)\n--\n\nThe value bytes for `key`, or `None` when absent.",
               py::arg("tree_root"), py::arg("key"));
    def_method(cls, "delete", &delete_py,
               "delete($self, tree_root, key)\n--\n\nRemove `key`. Idempotent when the key is absent.",
               py::arg("tree_root"), py::arg("key"));
    def_method(
        cls, "max_key", &max_key_py,
        "max_key($self, tree_root)\n--\n\nThe largest key in the tree, or `None` when empty. Cost is tree height.",
        py::arg("tree_root"));
    def_method(cls, "full_scan", &full_scan_py,
               "full_scan($self, tree_root)\n--\n\nEvery `(key, value)` pair in ascending key order.",
               py::arg("tree_root"));
    def_method(
        cls, "range_scan", &range_scan_py,
        "range_scan($self, tree_root, lo, hi)\n--\n\nEvery `(key, value)` pair with `lo <= key <= hi`, ascending.",
        py::arg("tree_root"), py::arg("lo"), py::arg("hi"));
    def_method(cls, "check_integrity", &check_integrity_py,
               "check_integrity($self, tree_root)\n--\n\n"
               "Structural invariants of the tree rooted at `tree_root`. Empty when clean.",
               py::arg("tree_root"));
    def_method(cls, "check_file_integrity", &check_file_integrity_py,
               "check_file_integrity($self, tree_roots)\n--\n\n"
               "Structural invariants of the whole file, given every tree's root page in\n"
               "`tree_roots`: each tree, the freelist and the pages no tree owns. Empty when clean.",
               py::arg("tree_roots"));
    def_method(cls, "db_size", &db_size_py, "db_size($self)\n--\n\nThe total page count in the store file.");
    def_method(cls, "free_page_count", &free_page_count_py,
               "free_page_count($self)\n--\n\nThe number of pages currently on the freelist.");
    def_method(cls, "read_count", &read_count_py,
               "read_count($self)\n--\n\n"
               "The number of page reads since the last reset. Lets a cost assertion show\n"
               "per-insert reads track tree height, not row count.");
    def_method(cls, "reset_read_count", &reset_read_count_py,
               "reset_read_count($self)\n--\n\nReset the page-read counter to zero.");
    def_method(cls, "full_scan_count", &full_scan_count_py,
               "full_scan_count($self)\n--\n\n"
               "The number of whole-tree ascending walks since the last reset. Stays at\n"
               "zero across the insert path.");
    def_method(cls, "reset_full_scan_count", &reset_full_scan_count_py,
               "reset_full_scan_count($self)\n--\n\nReset the full-scan counter to zero.");
}

}  // namespace vuv::store
