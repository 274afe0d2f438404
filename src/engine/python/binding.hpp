// The engine binding's shared parts, for its files (one a Python class, python/*.cpp):
// error raising, value and parameter conversion, the Handle that every Python object
// reaching a connection holds, and the Python-visible object types.
//
// Ownership. Every Python object that reaches an engine connection (a Connection, its
// shares, cursors and raw adapters) holds a Handle: one engine Connection behind a lock,
// shared by reference count. The database file and its lock are released by the Handle's
// destructor, so whichever holder goes last releases them; only Connection.close flushes.
//
// Locking. Long calls (open, execute, executemany, refresh, the index exports and
// publications) release the GIL first, then take the handle's lock, and give the lock
// back before they take the GIL again. Short accessors try the lock with the GIL held and
// wait for it only after releasing the GIL (module/object_lock.hpp). So no thread ever
// waits for the GIL while it holds a lock that another thread waits for with the GIL, and
// a long statement on one thread never stalls the others.
//
// Arguments are converted, and parameters turned into Values, before the GIL is released;
// no Python object is touched while it is released. Errors of the engine are raised as the
// host's exception classes of "dud_udi.errors" (or their stand-ins, module/host_errors.hpp).
#pragma once

#include "module/boundary.hpp"  // Python.h first

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/session/conn.hpp"
#include "engine/sharing/sharing.hpp"
#include "module/convert.hpp"
#include "module/object_lock.hpp"
#include "store/store.hpp"

namespace vuv::engine::binding {

namespace py = pybind11;
using vuv::py_boundary::Arg;
using vuv::py_boundary::GilRelease;
using vuv::py_boundary::raise;
using vuv::py_boundary::take_bool;
using vuv::py_boundary::take_i64;
using vuv::py_boundary::take_path;
using vuv::py_boundary::take_str;
using vuv::py_boundary::take_u64;
using vuv::py_boundary::type_name;
using vuv::py_boundary::utf8_of;

inline constexpr const char* CLOSED_DATABASE = "Cannot operate on a closed database.";
inline constexpr const char* CLOSED_CURSOR = "Cannot operate on a closed cursor.";
inline constexpr const char* READONLY_ERROR = "attempt to write a readonly database";

// ---- errors (errors.cpp) ------------------------------------------------------------------

// The host's exception class, imported when the error happens; RuntimeError with the same
// message when the host module or the class cannot be had.
[[noreturn]] void raise_host_error(const char* class_name, const std::string& message);
[[noreturn]] void raise_engine_error(const EngineError& e);

template <class T>
T unwrap(EngineResult<T>&& r) {
    return vuv::py_boundary::unwrap(std::move(r), raise_engine_error);
}

// ---- values and parameters (values.cpp) ---------------------------------------------------

py::object value_object(const Value& v);

struct Params {
    std::vector<Value> positional;
    std::optional<Binder::NamedMap> named;
};

// None: no parameters; a dict (or subclass): named parameters, keys str; anything else is
// iterated for positional ones.
Params take_params(py::handle params, const char* fn);
// Each list is packed as soon as it is converted, so a long batch never holds all its
// lists as Values at once.
ParamBatch take_param_lists(py::handle seq, const char* fn);

// The arguments of execute and executemany, converted in their order: the statement's
// text, then its parameters (fn names the callable in the errors).
struct Statement {
    std::string sql;
    Params params;
};
Statement take_statement(py::handle sql, py::handle params, const char* fn);
struct StatementBatch {
    std::string sql;
    ParamBatch lists;
};
StatementBatch take_statement_batch(py::handle sql, py::handle seq, const char* fn);

// ---- handles ------------------------------------------------------------------------------

struct Handle {
    vuv::py_boundary::ObjectLock lock;
    std::unique_ptr<Connection> conn;  // guarded by lock

    explicit Handle(std::unique_ptr<Connection> c) : conn(std::move(c)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // The last holder is gone: release the file and its lock. No flush; an open
    // transaction is lost, as when a process stops.
    ~Handle() {
        if (conn && conn->store().is_open()) (void)conn->store().unlock();
    }
};
using HandlePtr = std::shared_ptr<Handle>;

// Runs work(conn) with the GIL released and the handle's lock held; the lock is given
// back before the GIL is taken again.
template <class Work>
auto run_released(const HandlePtr& h, Work&& work) {
    GilRelease release;
    auto held = h->lock.lock_without_gil();
    return work(*h->conn);
}

// No Python code runs while a handle is held, so its own thread never comes back for it.
inline constexpr const char* BUSY = "connection busy: a call on this thread is still running";

// The handle's lock for a short accessor that keeps the GIL (waited for without it).
inline vuv::py_boundary::ObjectLock::Held lock_short(Handle& h) {
    return h.lock.lock([] { return BUSY; });
}

// Short work under the mutex with the GIL held; the mutex is given back before the caller
// turns an error into an exception.
template <class Work>
auto run_short(const HandlePtr& h, Work&& work) {
    auto lock = lock_short(*h);
    auto result = work(*h->conn);
    lock.unlock();
    return result;
}

// ---- Python-visible objects ---------------------------------------------------------------

struct PyConnection {
    std::optional<HandlePtr> handle;
    py::object row_factory = py::none();
};

struct PyCursor {
    std::optional<HandlePtr> handle;
    CursorState state;
};

struct PyRawConn {
    std::optional<HandlePtr> handle;
    bool query_only = false;
    py::object row_factory = py::none();
};

struct PyIndexSnapshot {
    IndexSnapshot entries;
};

inline HandlePtr open_handle(const PyConnection& c) {
    if (!c.handle) raise_host_error("ProgrammingError", CLOSED_DATABASE);
    return *c.handle;
}

inline HandlePtr open_handle(const PyCursor& c) {
    if (!c.handle) raise_host_error("ProgrammingError", CLOSED_CURSOR);
    return *c.handle;
}

inline HandlePtr open_handle(const PyRawConn& c) {
    if (!c.handle) raise_host_error("ProgrammingError", CLOSED_CURSOR);
    return *c.handle;
}

// The Python object that wraps self (pybind11 finds the registered instance).
template <class T>
py::object self_object(T& self) {
    return py::cast(&self, py::return_value_policy::reference);
}

// The statement run on the handle, and the rows handed out one by one (cursor.cpp).
CursorState execute_on(const HandlePtr& h, const std::string& sql, Params params);
CursorState executemany_on(const HandlePtr& h, const std::string& sql, const ParamBatch& lists);
py::object next_row(PyCursor& cur);
// A new Row that takes over the values and shares the column names (row.cpp); null with a
// Python error set on failure.
PyObject* new_row(std::vector<Value>&& values, const ColumnNames& names);
py::list take_rows(PyCursor& cur, size_t limit);
// "<vuv_evu_dirozu.engine.Connection 'notes.db' read-write>", or "... closed>".
std::string describe_handle(const char* type, const std::optional<HandlePtr>& handle);

// row_factory: any object is kept; it never changes what the rows are. Deleting it is
// refused. A plain property, so the setter can take any object and the deleter can say so.
template <class T>
void def_row_factory(py::class_<T>& cls) {
    const std::string qualname = cls.attr("__name__").template cast<std::string>() + ".row_factory";
    using vuv::py_boundary::checked_self;
    py::cpp_function getter([qualname](py::handle self) { return checked_self<T>(self, qualname).row_factory; },
                            py::is_method(cls));
    py::cpp_function setter(
        [qualname](py::handle self, py::object value) {
            checked_self<T>(self, qualname).row_factory = std::move(value);
        },
        py::is_method(cls));
    py::cpp_function deleter([](py::handle) { raise(PyExc_AttributeError, "can't delete attribute"); },
                             py::is_method(cls));
    py::object property = py::module_::import("builtins").attr("property");
    cls.attr("row_factory") = property(getter, setter, deleter,
                                       "Kept for compatibility with the database API; rows are always Row objects.");
}

// Lets the cyclic collector see the row_factory an object holds (a factory that refers
// back to its connection would otherwise keep the file locked until the process ends).
template <class T>
py::custom_type_setup gc_for_row_factory() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        auto* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
            Py_VISIT(Py_TYPE(self));
            if (py::detail::is_holder_constructed(self)) {
                auto& obj = py::cast<T&>(py::handle(self));
                Py_VISIT(obj.row_factory.ptr());
            }
            return 0;
        };
        type->tp_clear = [](PyObject* self) {
            if (py::detail::is_holder_constructed(self)) {
                auto& obj = py::cast<T&>(py::handle(self));
                obj.row_factory = py::none();
            }
            return 0;
        };
    });
}

template <class T>
bool index_ready(T& self, py::object table, const char* fn, bool column) {
    const HandlePtr h = open_handle(self);
    const std::string t = take_str(table, Arg{fn, "table"});
    return run_short(h, [&](Connection& c) { return column ? c.col_index_ready(t) : c.id_index_ready(t); });
}

// A counter of the connection's store (Store::full_scan_count, ...), read under the lock.
template <auto Read, class T>
std::uint64_t store_counter(T& self) {
    return run_short(open_handle(self), [](Connection& c) { return (c.store().*Read)(); });
}

// The same counter set back to zero (Store::reset_full_scan_count, ...).
template <auto Reset, class T>
void reset_store_counter(T& self) {
    run_short(open_handle(self), [](Connection& c) {
        (c.store().*Reset)();
        return 0;
    });
}

// Docstrings of the methods Connection and RawConn share.
inline constexpr const char* COL_INDEX_READY_DOC =
    "col_index_ready($self, table)\n--\n\nTrue when the table's column index is built (never builds it).";
inline constexpr const char* ID_INDEX_READY_DOC =
    "id_index_ready($self, table)\n--\n\nTrue when the table's id index is built (never builds it).";
inline constexpr const char* CELLS_VISITED_COUNT_DOC =
    "cells_visited_count($self)\n--\n\n"
    "The number of table cells that scans and index builds visited since the last reset.";
inline constexpr const char* PUBLISH_READ_MODELS_DOC =
    "publish_read_models($self)\n--\n\n"
    "Build the indexes of every indexed table and publish them to read-only\n"
    "connections of this process.";

// ---- registration, one class each ---------------------------------------------------------

void register_connection(py::module_& m);
void register_index_snapshot(py::module_& m);
void register_cursor(py::module_& m);
void register_row(py::module_& m);
void register_raw_conn(py::module_& m);
void register_snapshot_fence_error(py::module_& m);

}  // namespace vuv::engine::binding
