// Python binding of the engine service: Connection, Cursor, Row, RawConn, IndexSnapshot and
// SnapshotFenceError in vuv_evu_dirozu.engine.
//
// Ownership. Every Python object that reaches an engine connection (a Connection, its
// shares, cursors and raw adapters) holds a Handle: one engine Connection behind a mutex,
// shared by reference count. The database file and its lock are released by the Handle's
// destructor, so whichever holder goes last releases them; only Connection.close flushes.
//
// Locking. Long calls (open, execute, executemany, refresh, the index exports and
// publications) release the GIL first, then take the handle's mutex, and give the mutex
// back before they take the GIL again. Short accessors try the mutex with the GIL held and
// wait for it only after releasing the GIL. So no thread ever waits for the GIL while it
// holds a mutex that another thread waits for with the GIL, and a long statement on one
// thread never stalls the others.
//
// Arguments are converted, and parameters turned into Values, before the GIL is released;
// no Python object is touched while it is released. Errors of the engine are raised as the
// host's exception classes of "dud_udi.errors" (or their stand-ins, module/host_errors.hpp).
#include "module/boundary.hpp"  // Python.h first, then the datetime C API

#include <datetime.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "engine/session/conn.hpp"
#include "engine/sharing/sharing.hpp"
#include "module/convert.hpp"
#include "module/host_errors.hpp"
#include "module/services.hpp"
#include "store/store.hpp"

namespace vuv::engine {

namespace {

namespace py = pybind11;
using vuv::py_boundary::GilRelease;

// Message of the ProgrammingError that open_handle raises for a Connection whose handle has been
// dropped by close.
constexpr const char* CLOSED_DATABASE = "Cannot operate on a closed database.";
// Message for a closed Cursor; open_handle also uses it for a RawConn whose handle has been
// dropped.
constexpr const char* CLOSED_CURSOR = "Cannot operate on a closed cursor.";
// Message of the OperationalError that raw_execute raises when its adapter's gate refuses a
// statement.
constexpr const char* READONLY_ERROR = "attempt to write a readonly database";

// vuv_evu_dirozu.engine.SnapshotFenceError, created at registration and kept for the life
// of the process (the module cannot be unloaded).
PyObject* g_snapshot_fence_error = nullptr;

// ---- errors -------------------------------------------------------------------------------

// Messages can quote user texts; a byte sequence that is not UTF-8 must not turn raising
// the error into a second error.
[[noreturn]] void raise_with(PyObject* type, const std::string& message) {
    // Invalid bytes decode to U+FFFD under "replace", so a null result can only come from a
    // failure such as memory exhaustion, which is already set as the pending Python error.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) throw py::error_already_set();
    // PyErr_SetObject takes its own reference to the text, so the local one is dropped here. The
    // throw hands the pending error to pybind11.
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    throw py::error_already_set();
}

// The host's exception class, imported when the error happens; RuntimeError with the same
// message when the host module or the class cannot be had.
[[noreturn]] void raise_host_error(const char* class_name, const std::string& message) {
    // Stays null when host_error_class throws. release() leaves this function owning one new
    // reference.
    PyObject* cls = nullptr;
    try {
        cls = vuv::py_boundary::host_error_class(class_name).release().ptr();
    } catch (py::error_already_set&) {
    }
    // Covers a failed import and an attribute that is no exception class. Any pending error is
    // cleared, so the RuntimeError is the only error raised.
    if (cls == nullptr || !PyExceptionClass_Check(cls)) {
        Py_XDECREF(cls);
        PyErr_Clear();
        raise_with(PyExc_RuntimeError, message);
    }
    // Stolen into an owner, so the class reference is dropped during unwinding when raise_with
    // throws.
    py::object owned = py::reinterpret_steal<py::object>(cls);
    raise_with(owned.ptr(), message);
}

// Maps each error kind to a Python class. Every raise_with or raise_host_error call is noreturn,
// so no case falls into the next.
[[noreturn]] void raise_engine_error(const EngineError& e) {
    const std::string text = e.render();
    switch (e.kind()) {
        // This class is created in register_snapshot_fence_error as a subclass of the host's
        // OperationalError, so a handler for OperationalError also catches it.
        case EngineError::Kind::SnapshotFence: raise_with(g_snapshot_fence_error, text);
        case EngineError::Kind::Binding: raise_host_error("ProgrammingError", text);
        case EngineError::Kind::Corruption: raise_host_error("DatabaseError", text);
        // General and Io errors leave the switch and get the default class below.
        case EngineError::Kind::General:
        case EngineError::Kind::Io: break;
    }
    raise_host_error("OperationalError", text);
}

// Returns the value of a successful result and raises the mapped Python error otherwise. For
// EngineResult<void> it only checks for an error.
template <class T>
T unwrap(EngineResult<T>&& r) {
    // Raised while the result is still intact, so the error can be rendered from it.
    if (!r) raise_engine_error(r.error());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// ---- argument conversion ----------------------------------------------------------------

using vuv::py_boundary::Arg;
using vuv::py_boundary::take_bool;
using vuv::py_boundary::take_i64;
using vuv::py_boundary::take_path;
using vuv::py_boundary::take_str;
using vuv::py_boundary::take_u64;
using vuv::py_boundary::type_name;
using vuv::py_boundary::utf8_of;

// The datetime C API, imported on the first parameter that needs it: importing it while
// the module is built would make the whole import depend on the datetime module (and fail
// where sys.modules is not a plain dict, before the builder can say so).
bool date_time_api() {
    // PyDateTimeAPI is null until the capsule import runs. It stays null only when that import
    // failed, with the Python error already pending.
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    }
    // Always true, so the call can lead an && in py_to_value and run only when that branch is
    // reached.
    return true;
}

// The bare class name ("time", not "datetime.time").
std::string short_type_name(py::handle h) {
    // PyType_GetName gives a new reference or null. Both failures fall back to type_name and clear
    // the error, so naming a type never raises.
    PyObject* name = PyType_GetName(Py_TYPE(h.ptr()));
    if (name == nullptr) {
        PyErr_Clear();
        return type_name(h);
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name, &size);
    std::string out = data != nullptr ? std::string(data, static_cast<size_t>(size)) : type_name(h);
    if (data == nullptr) PyErr_Clear();
    Py_DECREF(name);
    return out;
}

// ---- values -------------------------------------------------------------------------------

// True for an instance of module.name when that module has been imported (an object of
// the class cannot exist otherwise, so nothing is imported here).
bool is_instance_of_loaded(PyObject* obj, const char* module, const char* name) {
    // PyImport_GetModule looks only in sys.modules and does not import anything. A null result
    // means the module is not loaded, so no instance of its class can exist.
    py::object mod = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str(module).ptr()));
    if (!mod) {
        PyErr_Clear();
        return false;
    }
    // A loaded module without the attribute is treated as not matching.
    py::object cls = py::reinterpret_steal<py::object>(PyObject_GetAttrString(mod.ptr(), name));
    if (!cls) {
        PyErr_Clear();
        return false;
    }
    // PyObject_IsInstance can run a metaclass __instancecheck__; its -1 signals an exception,
    // which is propagated.
    const int r = PyObject_IsInstance(obj, cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A real as it binds: NaN binds as NULL (as sqlite3 binds it), since a NaN equals nothing
// and a stored one would match no comparison, not even its own value.
Value real_param(double d) { return std::isnan(d) ? null_value() : real_value(d); }

// Python object -> Value, in this order: None; exactly bool; float (or subclass); anything
// that reads as a 64-bit integer (a larger int raises OverflowError: as a float it would
// bind as another number); anything else that reads as a float, except Decimal and
// Fraction, whose exact values a float would silently round; str; bytes (or subclass);
// datetime (before date); date. An object that claims to be a number (__index__ or
// __float__) and then fails raises its own error.
Value py_to_value(py::handle h) {
    // The order of the checks matters. bool is tested before the index protocol, so True binds as
    // 1, and float is tested before the generic __float__ branch.
    PyObject* obj = h.ptr();
    if (obj == Py_None) return null_value();
    if (PyBool_Check(obj)) return int_value(obj == Py_True ? 1 : 0);
    if (PyFloat_Check(obj)) return real_param(PyFloat_AS_DOUBLE(obj));
    // True for int and its subclasses, and for any other object with __index__. PyNumber_Index
    // calls that method and may raise its own error.
    if (PyIndex_Check(obj)) {
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj));
        if (!index) throw py::error_already_set();
        int overflow = 0;
        // overflow is set for values outside int64 instead of raising. For example 2**63 gives
        // overflow 1 and reaches the OverflowError below.
        const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        // A -1 with a pending error is the failure signal; a -1 without one is the real value -1.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) return int_value(v);
        raise_with(PyExc_OverflowError, "Python int too large to bind: parameters must fit a signed 64-bit integer");
    }
    // Objects with a __float__ slot. The str and bytes tests send subclasses that define __float__
    // on to the text and blob branches instead.
    if (Py_TYPE(obj)->tp_as_number != nullptr && Py_TYPE(obj)->tp_as_number->nb_float != nullptr &&
        !PyUnicode_Check(obj) && !PyBytes_Check(obj)) {
        // Decimal("0.1") as a float would bind 0.1000000000000000055…, so both exact types are
        // refused. The check is skipped when decimal or fractions was never imported.
        if (is_instance_of_loaded(obj, "decimal", "Decimal") || is_instance_of_loaded(obj, "fractions", "Fraction"))
            raise_with(PyExc_RuntimeError, "unsupported bind parameter type: " + short_type_name(h));
        // PyFloat_AsDouble calls __float__. A -1.0 with a pending error is its failure signal.
        const double d = PyFloat_AsDouble(obj);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return real_param(d);
    }
    // Text is bound as the UTF-8 produced by utf8_of.
    if (PyUnicode_Check(obj)) return text_value(utf8_of(h));
    // Only bytes and its subclasses arrive here; the buffer is copied into an owned Bytes before
    // the GIL is released. A bytearray falls through to the unsupported error.
    if (PyBytes_Check(obj)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
        return blob_value(Bytes(data, data + PyBytes_GET_SIZE(obj)));
    }
    // datetime is a subclass of date, so it is tested first and gets isoformat(" "), which puts a
    // space between date and time instead of "T". A time object matches neither check and is
    // refused below.
    if (date_time_api() && (PyDateTime_Check(obj) || PyDate_Check(obj))) {
        py::object iso = PyDateTime_Check(obj) ? h.attr("isoformat")(" ") : h.attr("isoformat")();
        // A subclass may override isoformat, so its result is checked before utf8_of reads it as
        // text.
        if (!PyUnicode_Check(iso.ptr()))
            raise_with(PyExc_TypeError, "isoformat() returned '" + type_name(iso) + "', expected str");
        return text_value(utf8_of(iso));
    }
    // Reached by every type not handled above, such as bytearray, list or datetime.time. The
    // message uses the bare class name.
    raise_with(PyExc_RuntimeError, "unsupported bind parameter type: " + short_type_name(h));
}

// Returns a new reference, or null with a Python error pending. Text is decoded strictly, so
// stored bytes that are not UTF-8 raise UnicodeDecodeError through value_object.
PyObject* value_to_py(const Value& v) {
    switch (kind_of(v)) {
        case ValueKind::Null: Py_RETURN_NONE;
        case ValueKind::Integer: return PyLong_FromLongLong(int_of(v));
        case ValueKind::Real: return PyFloat_FromDouble(real_of(v));
        case ValueKind::Text: {
            std::string_view t = text_of(v);
            return PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict");
        }
        case ValueKind::Blob: {
            auto b = blob_of(v);
            return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                             static_cast<Py_ssize_t>(b.size()));
        }
    }
    // Reached only for a kind the switch does not list.
    Py_RETURN_NONE;
}

// Turns the null-on-error convention of value_to_py into a thrown error and an owned object.
py::object value_object(const Value& v) {
    PyObject* o = value_to_py(v);
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Empty positional and no named map mean no parameters. named is set only when a dict was given,
// even an empty dict.
struct Params {
    std::vector<Value> positional;
    std::optional<Binder::NamedMap> named;
};

// Converts every item of any iterable into a Value, in iteration order. Nothing is touched after
// the GIL is released.
std::vector<Value> take_positional(py::handle seq) {
    std::vector<Value> out;
    py::object iter = py::reinterpret_steal<py::object>(PyObject_GetIter(seq.ptr()));
    if (!iter) throw py::error_already_set();
    // The hint only sizes the reservation: 0 when the length is unknown, and -1 when
    // __length_hint__ raised.
    const Py_ssize_t hint = PyObject_LengthHint(seq.ptr(), 0);
    if (hint < 0) throw py::error_already_set();
    out.reserve(static_cast<size_t>(hint));
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells the two apart.
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        py::object owned = py::reinterpret_steal<py::object>(item);
        out.push_back(py_to_value(owned));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// None: no parameters; a dict (or subclass): named parameters, keys str; anything else is
// iterated for positional ones. The dict's items are copied first, so a value whose
// conversion runs Python code cannot change the dict under the walk.
Params take_params(py::handle params, const char* fn) {
    // A non-dict mapping is iterated like a sequence, so it is iterated over its keys.
    Params p;
    if (params.is_none()) return p;
    if (PyDict_Check(params.ptr())) {
        // PyDict_Items builds a new list of (key, value) tuples. The walk below indexes this
        // snapshot, not the dict.
        py::object items = py::reinterpret_steal<py::object>(PyDict_Items(params.ptr()));
        if (!items) throw py::error_already_set();
        Binder::NamedMap named;
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
            py::handle key = PyTuple_GET_ITEM(pair, 0);
            // The key is checked before its value is converted, so a bad key is reported even when
            // its value could not be bound.
            if (!PyUnicode_Check(key.ptr()))
                vuv::py_boundary::raise_wrong_type(Arg{fn, "params"}, "a dict with str keys", key);
            std::string name = utf8_of(key);
            // If two keys give the same UTF-8 name, the later one in the item list wins.
            named.insert_or_assign(std::move(name), py_to_value(PyTuple_GET_ITEM(pair, 1)));
        }
        p.named = std::move(named);
        return p;
    }
    p.positional = take_positional(params);
    return p;
}

// Each list is packed as soon as it is converted, so a long batch never holds all its
// lists as Values at once.
ParamBatch take_param_lists(py::handle seq, const char* fn) {
    // Conversion errors from any item stop the whole batch before any statement runs, because
    // execution starts only after this returns.
    ParamBatch out;
    py::object iter = py::reinterpret_steal<py::object>(PyObject_GetIter(seq.ptr()));
    if (!iter) throw py::error_already_set();
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        py::object owned = py::reinterpret_steal<py::object>(item);
        // Iterating a dict would bind its keys as values: refuse it instead.
        if (PyDict_Check(item))
            vuv::py_boundary::raise_wrong_type(Arg{fn, "seq_of_params"}, "an iterable of sequences", owned);
        // add packs this list into the batch, and the temporary vector of Values is freed before
        // the next item.
        out.add(take_positional(owned));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// ---- handles ------------------------------------------------------------------------------

struct Handle {
    // One mutex per Handle, shared by every Connection share, Cursor and RawConn that holds this
    // Handle.
    std::mutex mu;
    std::unique_ptr<Connection> conn;  // guarded by mu

    // Takes sole ownership of the engine connection. Handles are shared only through HandlePtr,
    // never copied, so the destructor runs once.
    explicit Handle(std::unique_ptr<Connection> c) : conn(std::move(c)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // The last holder is gone: release the file and its lock. No flush; an open
    // transaction is lost, as when a process stops.
    ~Handle() {
        // The result is discarded because a destructor cannot raise. The store is skipped when it
        // is no longer open.
        if (conn && conn->store().is_open()) (void)conn->store().unlock();
    }
};
using HandlePtr = std::shared_ptr<Handle>;

// Runs work(conn) with the GIL released and the handle's mutex held.
template <class Work>
auto run_released(const HandlePtr& h, Work&& work) {
    // The GIL is released before the mutex is taken. Locals are destroyed in reverse order, so the
    // mutex is released before the GIL is taken back, as the locking rule requires.
    GilRelease release;
    std::lock_guard lock(h->mu);
    return work(*h->conn);
}

// The handle's mutex for a short accessor that keeps the GIL (waited for without it).
std::unique_lock<std::mutex> lock_short(Handle& h) { return vuv::py_boundary::lock_releasing_gil(h.mu); }

// Short work under the mutex with the GIL held; the mutex is given back before the caller
// turns an error into an exception.
template <class Work>
auto run_short(const HandlePtr& h, Work&& work) {
    // lock_short tries the mutex with the GIL held and waits for it only after releasing the GIL.
    auto lock = lock_short(*h);
    auto result = work(*h->conn);
    // Released before returning, so a later unwrap that raises a Python error does so without the
    // mutex held.
    lock.unlock();
    return result;
}

// ---- Python-visible objects ---------------------------------------------------------------

struct PyConnection {
    // nullopt after close; open_handle then raises ProgrammingError.
    std::optional<HandlePtr> handle;
    // Stored and returned only. The custom type setup below lets the garbage collector reach it.
    py::object row_factory = py::none();
};

struct PyCursor {
    std::optional<HandlePtr> handle;
    // The rows of the last statement together with a read position. fetches move the position
    // forward and never back.
    CursorState state;
};

struct PyRawConn {
    std::optional<HandlePtr> handle;
    // Per-adapter switch, consulted by RawConn::gate on every execute. Separate adapters on one
    // Handle do not share it.
    bool query_only = false;
    py::object row_factory = py::none();
};

struct PyRow {
    std::vector<Value> values;
    // Dereferenced with *, so several rows can share one column list.
    ColumnNames columns;
};

struct PyIndexSnapshot {
    // Tested for emptiness and dereferenced with ->; an empty value counts as a snapshot of zero
    // tables.
    IndexSnapshot entries;
};

// Returns a copy of the shared pointer, so the Handle stays alive for the whole call even if
// another thread closes this object meanwhile.
HandlePtr open_handle(const PyConnection& c) {
    if (!c.handle) raise_host_error("ProgrammingError", CLOSED_DATABASE);
    return *c.handle;
}

HandlePtr open_handle(const PyCursor& c) {
    if (!c.handle) raise_host_error("ProgrammingError", CLOSED_CURSOR);
    return *c.handle;
}

HandlePtr open_handle(const PyRawConn& c) {
    if (!c.handle) raise_host_error("ProgrammingError", CLOSED_CURSOR);
    return *c.handle;
}

// The Python object that wraps self (pybind11 finds the registered instance).
template <class T>
py::object self_object(T& self) {
    // With the reference policy, pybind11 finds the Python object that already wraps self rather
    // than making a new owning wrapper, so chained calls return the same object.
    return py::cast(&self, py::return_value_policy::reference);
}

CursorState execute_on(const HandlePtr& h, const std::string& sql, Params params) {
    // The parameters were converted under the GIL. Here they are only moved into the engine call,
    // which runs with the GIL released.
    return unwrap(run_released(
        h, [&](Connection& c) { return c.execute_inner(sql, std::move(params.positional), std::move(params.named)); }));
}

CursorState executemany_on(const HandlePtr& h, const std::string& sql, const ParamBatch& lists) {
    // The batch is read by reference inside the lock; its packed lists were built before the GIL
    // was released.
    return unwrap(run_released(h, [&](Connection& c) { return c.executemany(sql, lists); }));
}

py::object next_row(PyCursor& cur) {
    auto& rows = cur.state.rows;
    // Exhausted rows give None. cursor_next turns that into StopIteration.
    if (cur.state.position >= rows.size()) return py::none();
    // Post-increment: the row at the current position is taken and the position moves past it.
    ResultRow& row = rows[cur.state.position++];
    // Rows are handed out once (the position only moves forward), so their values move.
    return py::cast(PyRow{std::move(row.values), std::move(row.columns)});
}

py::list take_rows(PyCursor& cur, size_t limit) {
    // The min keeps a position past the end from underflowing. For example 5 rows, position 3 and
    // limit 10 give left 2 and n 2.
    const size_t left = cur.state.rows.size() - std::min(cur.state.position, cur.state.rows.size());
    const size_t n = std::min(limit, left);
    // The list is created with n empty slots. Each one is filled once, with a reference stolen
    // from the Row, and next_row yields exactly n rows, so no slot stays empty.
    py::list out(n);
    for (size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), next_row(cur).release().ptr());
    return out;
}

// row_factory: any object is kept; it never changes what the rows are. Deleting it is
// refused. A plain property, so the setter can take any object and the deleter can say so.
template <class T>
void def_row_factory(py::class_<T>& cls) {
    // For example "Connection.row_factory", used by checked_self in its error when self has the
    // wrong type.
    const std::string qualname = cls.attr("__name__").template cast<std::string>() + ".row_factory";
    using vuv::py_boundary::checked_self;
    py::cpp_function getter([qualname](py::handle self) { return checked_self<T>(self, qualname).row_factory; },
                            py::is_method(cls));
    py::cpp_function setter(
        [qualname](py::handle self, py::object value) {
            checked_self<T>(self, qualname).row_factory = std::move(value);
        },
        py::is_method(cls));
    // Raising AttributeError makes del conn.row_factory fail the way a read-only attribute does.
    py::cpp_function deleter([](py::handle) { raise_with(PyExc_AttributeError, "can't delete attribute"); },
                             py::is_method(cls));
    // The builtins property is used so the setter takes any object unchecked and a deleter can be
    // given.
    py::object property = py::module_::import("builtins").attr("property");
    cls.attr("row_factory") = property(getter, setter, deleter,
                                       "Kept for compatibility with the database API; rows are always Row objects.");
}

// Lets the cyclic collector see the row_factory an object holds (a factory that refers
// back to its connection would otherwise keep the file locked until the process ends).
template <class T>
py::custom_type_setup gc_for_row_factory() {
    // Adds GC support to the heap type that pybind11 creates for T.
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        auto* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
            // Instances of heap types must visit their type so the collector accounts for the type
            // reference.
            Py_VISIT(Py_TYPE(self));
            // The C++ value may not exist yet, for example while __init__ has not finished, and
            // must not be cast then.
            if (py::detail::is_holder_constructed(self)) {
                auto& obj = py::cast<T&>(py::handle(self));
                Py_VISIT(obj.row_factory.ptr());
            }
            return 0;
        };
        // Replacing the factory with None breaks a cycle through it; the object's handle is
        // dropped when the object itself is freed.
        type->tp_clear = [](PyObject* self) {
            if (py::detail::is_holder_constructed(self)) {
                auto& obj = py::cast<T&>(py::handle(self));
                obj.row_factory = py::none();
            }
            return 0;
        };
    });
}

// ---- Connection ---------------------------------------------------------------------------

// FileNotFoundError naming the path when the file a reader wants, or the folder a writer
// would create the file in, is missing: the engine's own I/O error would name neither.
void require_existing(const std::string& path, bool read_only) {
    // A reader needs the file itself; a writer only needs the folder that would hold a newly
    // created file.
    std::string must_exist = path;
    if (!read_only) {
        const size_t slash = path.rfind('/');
        // A bare file name lives in the current directory, which is not checked.
        if (slash == std::string::npos) return;
        // "/x.db" gives slash 0 and checks "/". "data/x.db" checks "data".
        must_exist = path.substr(0, slash == 0 ? 1 : slash);
    }
    struct stat st {};
    // Only a missing path raises here. Other stat failures, such as permission errors, are left
    // for the engine to report.
    if (::stat(must_exist.c_str(), &st) == 0 || errno != ENOENT) return;
    py::object exc = py::reinterpret_steal<py::object>(
        PyObject_CallFunction(PyExc_FileNotFoundError, "isO", ENOENT, std::strerror(ENOENT), py::str(path).ptr()));
    if (!exc) throw py::error_already_set();
    PyErr_SetObject(PyExc_FileNotFoundError, exc.ptr());
    throw py::error_already_set();
}

PyConnection open_connection(py::object path, py::object embed_dim, bool read_only) {
    // The method name is used in argument-type errors.
    const char* fn = read_only ? "Connection.open_read_only" : "Connection.open";
    const std::string p = take_path(path, Arg{fn, "path"});
    (void)take_i64(embed_dim, Arg{fn, "embed_dim"});  // accepted for compatibility, unused
    // Checked before the GIL is released, since raising needs it.
    require_existing(p, read_only);
    // The lambda runs immediately. GilRelease is destroyed when it returns, so unwrap raises with
    // the GIL held. No mutex exists yet, because no Handle has been built.
    auto conn = unwrap([&] {
        GilRelease release;
        return read_only ? Connection::open_read_only(p) : Connection::open(p);
    }());
    PyConnection out;
    // This object is the Handle's first and only holder.
    out.handle = std::make_shared<Handle>(std::move(conn));
    return out;
}

PyCursor conn_execute(PyConnection& self, py::object sql, py::object params) {
    // The new cursor shares this Handle, so it keeps the database held after this Connection
    // closes.
    const HandlePtr h = open_handle(self);
    const std::string text = take_str(sql, Arg{"Connection.execute", "sql"});
    Params p = take_params(params, "Connection.execute");
    // Parameters are converted before execute_on releases the GIL, and a conversion error leaves
    // the database untouched.
    return PyCursor{h, execute_on(h, text, std::move(p))};
}

PyCursor conn_executemany(PyConnection& self, py::object sql, py::object seq) {
    const HandlePtr h = open_handle(self);
    const std::string text = take_str(sql, Arg{"Connection.executemany", "sql"});
    auto lists = take_param_lists(seq, "Connection.executemany");
    return PyCursor{h, executemany_on(h, text, std::move(lists))};
}

// A cursor with no rows and no statement run; its handle is used by a later Cursor.execute.
PyCursor conn_cursor(PyConnection& self) { return PyCursor{open_handle(self), CursorState::empty()}; }

void conn_commit(PyConnection& self) {
    // Commit runs as short work with the GIL held; an error is raised after the mutex is released.
    unwrap(run_short(open_handle(self), [](Connection& c) { return c.commit(); }));
}

void conn_rollback(PyConnection& self) {
    unwrap(run_short(open_handle(self), [](Connection& c) { return c.rollback(); }));
}

// "<vuv_evu_dirozu.engine.Connection 'notes.db' read-write>", or "... closed>".
std::string describe_handle(const char* type, const std::optional<HandlePtr>& handle) {
    // The prefix is built first so a closed object is described without touching the Handle.
    std::string out = std::string("<vuv_evu_dirozu.engine.") + type;
    if (!handle) return out + " closed>";
    // The path and mode are read together under one lock hold.
    auto [path, read_only] = run_short(*handle, [](Connection& c) { return std::pair(c.path(), c.read_only()); });
    // repr of a str quotes and escapes the path as Python would show it.
    return out + " " + py::repr(py::str(path)).cast<std::string>() + (read_only ? " read-only>" : " read-write>");
}

std::string conn_repr(PyConnection& self) { return describe_handle("Connection", self.handle); }

std::string cursor_repr(PyCursor& self) { return describe_handle("Cursor", self.handle); }

void conn_close(PyConnection& self) {
    if (!self.handle) return;
    // The handle is moved out first, so this object counts as closed even when the flush below
    // fails and raises.
    HandlePtr h = std::move(*self.handle);
    self.handle.reset();
    // Errors are collected under the lock and raised only after the mutex and this reference are
    // released.
    EngineResult<void> flushed{};
    EngineResult<void> unlocked{};
    {
        auto lock = lock_short(*h);
        Connection& c = *h->conn;
        // The rollback result is ignored; close goes on to flush regardless.
        if (c.in_transaction()) (void)c.rollback();
        // Only a writer whose store is still open is flushed.
        if (!c.read_only() && c.store().is_open()) {
            auto f = c.store().flush();
            if (!f) flushed = fail(EngineError::from_store(f.error()));
        }
        // A count of 1 means only this local copy holds the Handle, with no share, cursor or
        // RawConn left, so the lock is released now. Otherwise the Handle's destructor releases it
        // when the last holder goes.
        if (h.use_count() == 1 && c.store().is_open()) {
            auto u = c.store().unlock();
            if (!u) unlocked = fail(EngineError::from_store(u.error()));
        }
    }
    // This may run the Handle's destructor here, without the mutex held.
    h.reset();
    // The flush error is raised first; when both steps failed, only it is raised.
    unwrap(std::move(flushed));
    unwrap(std::move(unlocked));
}

// Reads the store without taking the mutex, and gives True both after close and when the store was
// closed under a handle that is still held.
bool conn_is_closed(PyConnection& self) { return !self.handle || !(*self.handle)->conn->store().is_open(); }

bool conn_in_transaction(PyConnection& self) {
    // A closed connection answers False instead of raising.
    if (!self.handle) return false;
    return run_short(*self.handle, [](Connection& c) { return c.in_transaction(); });
}

PyConnection conn_share(PyConnection& self) {
    PyConnection out;
    // Another holder of the same Handle; closing either object gives up only that object's hold.
    out.handle = open_handle(self);
    return out;
}

PyRawConn conn_raw_conn(PyConnection& self, py::object read_only) {
    PyRawConn out;
    out.handle = open_handle(self);
    // read_only must be a bool; take_bool raises otherwise.
    out.query_only = take_bool(read_only, Arg{"Connection.raw_conn", "read_only"});
    return out;
}

PyIndexSnapshot conn_export_built_indexes(PyConnection& self) {
    const HandlePtr h = open_handle(self);
    // The export gives a value, not a result, so there is nothing to unwrap.
    return PyIndexSnapshot{run_released(h, [](Connection& c) { return export_built_indexes(c); })};
}

py::object conn_try_export_built_indexes(PyConnection& self) {
    const HandlePtr h = open_handle(self);
    // try_to_lock never waits, so holding the GIL here cannot block another thread. The export
    // runs with the GIL held.
    std::unique_lock lock(h->mu, std::try_to_lock);
    // None means another thread holds the connection; the caller may try again.
    if (!lock.owns_lock()) return py::none();
    IndexSnapshot snapshot = export_built_indexes(*h->conn);
    lock.unlock();
    return py::cast(PyIndexSnapshot{std::move(snapshot)});
}

void conn_adopt_built_indexes(PyConnection& self, py::object snapshot) {
    const HandlePtr h = open_handle(self);
    // Checked first, so checked_self below only sees an IndexSnapshot.
    if (!py::isinstance<PyIndexSnapshot>(snapshot))
        vuv::py_boundary::raise_wrong_type(Arg{"Connection.adopt_built_indexes", "snapshot"}, "IndexSnapshot",
                                           snapshot);
    IndexSnapshot entries =
        vuv::py_boundary::checked_self<PyIndexSnapshot>(snapshot, "Connection.adopt_built_indexes").entries;
    // An empty snapshot adopts nothing, and the mutex is not taken.
    if (!entries) return;
    run_released(h, [&](Connection& c) {
        // Adoption gives no result to unwrap. The lambda returns 0 only to give run_released a
        // value.
        adopt_built_indexes(c, entries);
        return 0;
    });
}

void conn_persist_col_indexes(PyConnection& self) {
    // Runs as short work, with the GIL held while the indexes are built and written.
    unwrap(run_short(open_handle(self), [](Connection& c) { return persist_col_indexes(c); }));
}

void conn_publish_read_models(PyConnection& self) {
    const HandlePtr h = open_handle(self);
    // The build runs with the GIL released. Connection and RawConn share this path through
    // publish_read_models.
    unwrap(run_released(h, [](Connection& c) { return publish_read_models(c); }));
}

template <class T>
bool index_ready(T& self, py::object table, const char* fn, bool column) {
    const HandlePtr h = open_handle(self);
    const std::string t = take_str(table, Arg{fn, "table"});
    // Only reports whether the index is built and never builds it; runs with the GIL held.
    return run_short(h, [&](Connection& c) { return column ? c.col_index_ready(t) : c.id_index_ready(t); });
}

bool conn_col_index_ready(PyConnection& self, py::object table) {
    return index_ready(self, table, "Connection.col_index_ready", true);
}

bool conn_id_index_ready(PyConnection& self, py::object table) {
    return index_ready(self, table, "Connection.id_index_ready", false);
}

void conn_set_vec_label_hwm(PyConnection& self, py::object table, py::object value) {
    const HandlePtr h = open_handle(self);
    // Both arguments are converted before the mutex is taken, so a type error never holds it.
    const std::string t = take_str(table, Arg{"Connection.set_vec_label_hwm", "table"});
    const std::int64_t v = take_i64(value, Arg{"Connection.set_vec_label_hwm", "value"});
    // The engine decides how the value relates to the current mark.
    unwrap(run_short(h, [&](Connection& c) { return c.set_vec_label_hwm(t, v); }));
}

std::uint64_t conn_full_scan_count(PyConnection& self) {
    // Counter reads are short, GIL-held work.
    return run_short(open_handle(self), [](Connection& c) { return c.store().full_scan_count(); });
}

void conn_reset_full_scan_count(PyConnection& self) {
    // The lambda returns a dummy 0 because run_short keeps the work's result in a variable, and a
    // void result cannot be stored that way.
    run_short(open_handle(self), [](Connection& c) {
        c.store().reset_full_scan_count();
        return 0;
    });
}

std::uint64_t conn_cells_visited_count(PyConnection& self) {
    return run_short(open_handle(self), [](Connection& c) { return c.store().cells_visited_count(); });
}

void conn_reset_cells_visited_count(PyConnection& self) {
    // Returns 0 for the same reason as the full-scan reset above.
    run_short(open_handle(self), [](Connection& c) {
        c.store().reset_cells_visited_count();
        return 0;
    });
}

// Returns the existing Python wrapper, so "with conn as c" binds the same object.
py::object conn_enter(PyConnection& self) { return self_object(self); }

bool conn_exit(PyConnection& self, py::object exc_type, py::object, py::object) {
    // A commit or rollback error raised here replaces the block's result.
    if (exc_type.is_none()) conn_commit(self);
    else conn_rollback(self);
    // False never suppresses the block's exception, and the connection is not closed.
    return false;
}

// Docstrings of the methods Connection and RawConn share.
constexpr const char* COL_INDEX_READY_DOC =
    "col_index_ready($self, table)\n--\n\nTrue when the table's column index is built (never builds it).";
// The "--" line after the signature follows CPython's text-signature convention, so inspect shows
// the parameters.
constexpr const char* ID_INDEX_READY_DOC =
    "id_index_ready($self, table)\n--\n\nTrue when the table's id index is built (never builds it).";
constexpr const char* CELLS_VISITED_COUNT_DOC =
    "cells_visited_count($self)\n--\n\n"
    "The number of table cells that scans and index builds visited since the last reset.";
constexpr const char* PUBLISH_READ_MODELS_DOC =
    "publish_read_models($self)\n--\n\n"
    "Build the indexes of every indexed table and publish them to read-only\n"
    "connections of this process.";

void register_connection(py::module_& m) {
    using vuv::py_boundary::def_method;
    using vuv::py_boundary::def_readonly_property;
    // The GC setup lets the collector reach the row_factory that Connection objects hold.
    auto cls = vuv::py_boundary::add_class<PyConnection>(
        m, "Connection",
        "An open engine database: SQL statements, explicit transactions and the in-memory\n"
        "indexes of one database file. Open one with Connection.open(path) or\n"
        "Connection.open_read_only(path).",
        gc_for_row_factory<PyConnection>());

    // Static factory; embed_dim defaults to 0 but is still checked as an integer.
    cls.def_static(
        "open", [](py::object path, py::object embed_dim) { return open_connection(path, embed_dim, false); },
        "open(path, embed_dim=0)\n--\n\n"
        "Open or create the database at `path` for reading and writing. One writer may\n"
        "hold a file at a time; `embed_dim` is accepted and unused.",
        py::arg("path"), py::arg("embed_dim") = 0);
    cls.def_static(
        "open_read_only", [](py::object path, py::object embed_dim) { return open_connection(path, embed_dim, true); },
        "open_read_only(path, embed_dim=0)\n--\n\n"
        "Open an existing database for reading only. Takes no lock, so it can read while\n"
        "another process writes; its view moves forward only on RawConn.refresh().",
        py::arg("path"), py::arg("embed_dim") = 0);

    def_method(cls, "__repr__", &conn_repr,
               "__repr__($self, /)\n--\n\nThe database path and mode, or that the connection is closed.");
    def_method(cls, "execute", &conn_execute,
               "execute($self, sql, params=None)\n--\n\n"
               "Run one statement and return a new Cursor holding its result. `params` is a\n"
               "sequence for ? placeholders or a dict for :name ones.",
               py::arg("sql"), py::arg("params") = py::none());
    def_method(cls, "executemany", &conn_executemany,
               "executemany($self, sql, seq_of_params)\n--\n\n"
               "Run one statement once per parameter sequence, all in one transaction, and\n"
               "return a new Cursor whose rowcount is the total of changed rows.",
               py::arg("sql"), py::arg("seq_of_params"));
    def_method(cls, "cursor", &conn_cursor,
               "cursor($self)\n--\n\nA new Cursor on this connection, with no result yet.");
    def_method(cls, "commit", &conn_commit, "commit($self)\n--\n\nCommit the open transaction, if any.");
    def_method(cls, "rollback", &conn_rollback,
               "rollback($self)\n--\n\nRoll back the open transaction, if any, and drop the in-memory indexes.");
    def_method(cls, "close", &conn_close,
               "close($self)\n--\n\n"
               "Roll back an open transaction, flush, and give up this object's hold on the\n"
               "database; the file and its lock are released when no other holder remains.\n"
               "A second close does nothing.");
    def_readonly_property(cls, "is_closed", &conn_is_closed,
                          "True when this connection was closed, or its database file is no longer open.");
    def_readonly_property(cls, "in_transaction", &conn_in_transaction,
                          "True while an explicit transaction (BEGIN) is open; False when closed.");
    def_method(cls, "share", &conn_share,
               "share($self)\n--\n\nA new Connection on the same database connection (a further holder).");
    def_method(cls, "raw_conn", &conn_raw_conn,
               "raw_conn($self, read_only=False)\n--\n\n"
               "A new auto-commit RawConn on the same database connection, with its own\n"
               "query_only switch starting as `read_only`.",
               py::arg("read_only") = false);
    def_method(cls, "export_built_indexes", &conn_export_built_indexes,
               "export_built_indexes($self)\n--\n\n"
               "An IndexSnapshot of the indexes this connection has built (empty inside a\n"
               "transaction). Waits for the connection with the GIL released.");
    def_method(cls, "try_export_built_indexes", &conn_try_export_built_indexes,
               "try_export_built_indexes($self)\n--\n\n"
               "As export_built_indexes, but None at once when another thread is using the\n"
               "connection.");
    def_method(cls, "adopt_built_indexes", &conn_adopt_built_indexes,
               "adopt_built_indexes($self, snapshot)\n--\n\n"
               "Install the entries of an IndexSnapshot that still match this database (same\n"
               "indexed columns and generation); the others are skipped.",
               py::arg("snapshot"));
    def_method(cls, "persist_col_indexes", &conn_persist_col_indexes,
               "persist_col_indexes($self)\n--\n\n"
               "Build the indexes of every indexed table and write them to the sidecar file\n"
               "beside the database, for the next open to adopt.");
    def_method(cls, "publish_read_models", &conn_publish_read_models, PUBLISH_READ_MODELS_DOC);
    def_method(cls, "col_index_ready", &conn_col_index_ready, COL_INDEX_READY_DOC, py::arg("table"));
    def_method(cls, "id_index_ready", &conn_id_index_ready, ID_INDEX_READY_DOC, py::arg("table"));
    def_method(cls, "set_vec_label_hwm", &conn_set_vec_label_hwm,
               "set_vec_label_hwm($self, table, value)\n--\n\n"
               "Raise the table's label mark to `value` (never lower it), so the next automatic\n"
               "vec_label is above it.",
               py::arg("table"), py::arg("value"));
    def_method(cls, "full_scan_count", &conn_full_scan_count,
               "full_scan_count($self)\n--\n\nThe number of whole-tree walks since the last reset.");
    def_method(cls, "reset_full_scan_count", &conn_reset_full_scan_count,
               "reset_full_scan_count($self)\n--\n\nReset the whole-tree walk counter to zero.");
    def_method(cls, "cells_visited_count", &conn_cells_visited_count, CELLS_VISITED_COUNT_DOC);
    def_method(cls, "reset_cells_visited_count", &conn_reset_cells_visited_count,
               "reset_cells_visited_count($self)\n--\n\nReset the visited-cell counter to zero.");
    def_method(cls, "__enter__", &conn_enter, "__enter__($self)\n--\n\nThe connection itself.");
    def_method(cls, "__exit__", &conn_exit,
               "__exit__($self, exc_type, _exc_val, _exc_tb)\n--\n\n"
               "Commit when the block ended normally, roll back when it raised; the exception\n"
               "propagates and the connection stays open.",
               py::arg("exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"));
    // Installed last, replacing any attribute of the same name.
    def_row_factory(cls);
}

// ---- Cursor -------------------------------------------------------------------------------

py::object cursor_execute(PyCursor& self, py::object sql, py::object params) {
    // The new result replaces the whole state, so rows not yet fetched from the previous statement
    // are dropped.
    const HandlePtr h = open_handle(self);
    const std::string text = take_str(sql, Arg{"Cursor.execute", "sql"});
    Params p = take_params(params, "Cursor.execute");
    self.state = execute_on(h, text, std::move(p));
    // Returns the cursor's own Python object, so calls like cur.execute(...).fetchall() chain.
    return self_object(self);
}

py::object cursor_executemany(PyCursor& self, py::object sql, py::object seq) {
    const HandlePtr h = open_handle(self);
    const std::string text = take_str(sql, Arg{"Cursor.executemany", "sql"});
    auto lists = take_param_lists(seq, "Cursor.executemany");
    self.state = executemany_on(h, text, std::move(lists));
    return self_object(self);
}

py::object cursor_fetchone(PyCursor& self) { return next_row(self); }

py::list cursor_fetchmany(PyCursor& self, py::object size) {
    // size must be a non-negative integer; a size larger than the rows left returns just those
    // rows.
    return take_rows(self, take_u64(size, Arg{"Cursor.fetchmany", "size"}));
}

// The limit is the total row count, which take_rows clamps to the rows still unread.
py::list cursor_fetchall(PyCursor& self) { return take_rows(self, self.state.rows.size()); }

py::tuple cursor_description(PyCursor& self) {
    // Dereferenced without taking the handle, so description still works after close.
    const auto& names = *self.state.columns;
    py::tuple out(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        auto name = py::reinterpret_steal<py::str>(
            PyUnicode_DecodeUTF8(names[i].data(), static_cast<Py_ssize_t>(names[i].size()), "replace"));
        if (!name) throw py::error_already_set();
        // Only the name is filled in; the other six fields of the 7-tuple are always None.
        out[i] = py::make_tuple(name, py::none(), py::none(), py::none(), py::none(), py::none(), py::none());
    }
    return out;
}

std::int64_t cursor_rowcount(PyCursor& self) { return self.state.rowcount; }

py::object cursor_lastrowid(PyCursor& self) {
    // Unset means no automatic vec_label was assigned.
    if (!self.state.lastrowid) return py::none();
    return py::int_(*self.state.lastrowid);
}

// Only drops the hold. The state stays, so fetches still work, while execute raises
// ProgrammingError.
void cursor_close(PyCursor& self) { self.handle.reset(); }

py::object cursor_iter(PyCursor& self) { return self_object(self); }

py::object cursor_next(PyCursor& self) {
    py::object row = next_row(self);
    // Exhausted rows end iteration; rows taken by fetchone or fetchmany are not seen again.
    if (row.is_none()) throw py::stop_iteration();
    return row;
}

void register_cursor(py::module_& m) {
    using vuv::py_boundary::def_method;
    using vuv::py_boundary::def_readonly_property;
    // Cursor holds no row_factory, so it gets no GC setup.
    auto cls = vuv::py_boundary::add_class<PyCursor>(
        m, "Cursor",
        "The result of one statement: rows to fetch, their description, and the rowcount\n"
        "and lastrowid of a data change. Made by Connection.execute or Connection.cursor.");
    def_method(cls, "__repr__", &cursor_repr,
               "__repr__($self, /)\n--\n\nThe cursor's database path and mode, or that it is closed.");
    def_method(cls, "execute", &cursor_execute,
               "execute($self, sql, params=None)\n--\n\n"
               "Run one statement on the cursor's connection, replace the cursor's result with\n"
               "its result, and return the cursor.",
               py::arg("sql"), py::arg("params") = py::none());
    def_method(cls, "executemany", &cursor_executemany,
               "executemany($self, sql, seq_of_params)\n--\n\n"
               "As Connection.executemany, keeping the result in this cursor; returns the cursor.",
               py::arg("sql"), py::arg("seq_of_params"));
    def_method(cls, "fetchone", &cursor_fetchone,
               "fetchone($self)\n--\n\nThe next Row, or None when the rows are exhausted.");
    def_method(cls, "fetchmany", &cursor_fetchmany,
               "fetchmany($self, size)\n--\n\nA list of up to `size` further rows.", py::arg("size"));
    def_method(cls, "fetchall", &cursor_fetchall, "fetchall($self)\n--\n\nA list of all remaining rows.");
    def_readonly_property(cls, "description", &cursor_description,
                          "One 7-tuple (name, None, None, None, None, None, None) per result column; ()\n"
                          "when the statement has no result set.");
    def_readonly_property(cls, "rowcount", &cursor_rowcount,
                          "Rows changed by INSERT, UPDATE or DELETE; -1 for every other statement.");
    def_readonly_property(cls, "lastrowid", &cursor_lastrowid,
                          "The vec_label an INSERT assigned automatically, or None.");
    def_method(cls, "close", &cursor_close,
               "close($self)\n--\n\n"
               "Give up the cursor's hold on the database; rows already in it stay fetchable.");
    def_method(cls, "__iter__", &cursor_iter, "__iter__($self, /)\n--\n\nThe cursor itself.");
    def_method(cls, "__next__", &cursor_next, "__next__($self, /)\n--\n\nThe next Row.");
}

// ---- Row ----------------------------------------------------------------------------------

py::object row_getitem(PyRow& row, py::object key) {
    // bool is a PyLong subclass, so row[True] reads position 1.
    if (PyLong_Check(key.ptr())) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
        const auto n = static_cast<long long>(row.values.size());
        // Negative indexes count from the end. With 3 values, -1 becomes 2 and -4 becomes -1,
        // which is then refused.
        if (overflow == 0 && i < 0) i += n;
        // An int beyond int64, such as 2**70, sets overflow and is reported as out of range
        // instead of raising OverflowError.
        if (overflow != 0 || i < 0 || i >= n) raise_with(PyExc_IndexError, "row index out of range");
        return value_object(row.values[static_cast<size_t>(i)]);
    }
    if (PyUnicode_Check(key.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (data != nullptr) {
            const std::string_view name(data, static_cast<size_t>(size));
            const auto& names = *row.columns;
            // Only positions that have both a name and a value are searched.
            const size_t n = std::min(names.size(), row.values.size());
            // An exact match first, then ASCII case folded as sqlite3.Row does, so a
            // column "Name" is found as "name" unless a column "name" exists too.
            for (size_t i = 0; i < n; ++i)
                if (names[i] == name) return value_object(row.values[i]);
            // The second pass folds ASCII case only; non-ASCII letters must match exactly.
            for (size_t i = 0; i < n; ++i)
                if (iequals_ascii(names[i], name)) return value_object(row.values[i]);
        } else {
            // The failed UTF-8 conversion is cleared so the KeyError below is the only pending
            // error.
            PyErr_Clear();  // a name that is not UTF-8 is no column name
        }
        // The KeyError carries the caller's key object itself.
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    // Slices and any other key type land here.
    raise_with(PyExc_TypeError, "row index must be an int or a column name");
}

py::tuple row_values(const PyRow& row) {
    // Each call converts every value afresh, so repeated reads build new objects.
    py::tuple values(row.values.size());
    for (size_t i = 0; i < row.values.size(); ++i) values[i] = value_object(row.values[i]);
    return values;
}

py::list row_keys(PyRow& row) {
    // Sized by the column list, which may be longer than the values.
    py::list out(row.columns->size());
    for (size_t i = 0; i < row.columns->size(); ++i) {
        const std::string& name = (*row.columns)[i];
        PyObject* s = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
        if (s == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), s);
    }
    return out;
}

size_t row_len(PyRow& row) { return row.values.size(); }
// Iterates a freshly built tuple, so the iterator holds no reference back to the row.
py::iterator row_iter(PyRow& row) { return py::iter(row_values(row)); }
// For example "<Row (1, 'a')>".
std::string row_repr(PyRow& row) { return "<Row " + py::repr(row_values(row)).cast<std::string>() + ">"; }

void register_row(py::module_& m) {
    using vuv::py_boundary::def_method;
    // Row has no row_factory, so it gets no GC setup.
    auto cls = vuv::py_boundary::add_class<PyRow>(
        m, "Row", "One result row: index it by position or by column name, iterate its values.");
    def_method(cls, "keys", &row_keys, "keys($self)\n--\n\nThe column names, in order.");
    def_method(cls, "__getitem__", &row_getitem,
               "__getitem__($self, key, /)\n--\n\nThe value at a position or of a column name.");
    def_method(cls, "__len__", &row_len, "__len__($self, /)\n--\n\nThe number of values.");
    def_method(cls, "__iter__", &row_iter, "__iter__($self, /)\n--\n\nThe values in column order.");
    def_method(cls, "__repr__", &row_repr, "__repr__($self, /)\n--\n\nThe values, as a tuple.");
}

// ---- RawConn ------------------------------------------------------------------------------

PyCursor raw_execute(PyRawConn& self, py::object sql, py::object params) {
    const HandlePtr h = open_handle(self);
    const std::string text = take_str(sql, Arg{"RawConn.execute", "sql"});
    Params p = take_params(params, "RawConn.execute");
    // The gate inspects the text and the adapter's switch before anything runs. The parameters
    // were already converted, even for statements the gate handles itself.
    RawConn::Gate gate = RawConn::gate(self.query_only, text);
    switch (gate.kind) {
        // The gate consumed the statement, so the cursor is empty and the engine is not called.
        case RawConn::GateKind::Handled: return PyCursor{h, CursorState::empty()};
        // The result is a single value built from gate.flag by query_only_report.
        case RawConn::GateKind::Report: return PyCursor{h, CursorState::query_only_report(gate.flag)};
        // A refused statement raises before the mutex is taken, and nothing is executed.
        case RawConn::GateKind::Refused: raise_host_error("OperationalError", READONLY_ERROR);
        case RawConn::GateKind::Pass: break;
    }
    // Runs gate.trimmed, the text as the gate passed it on, rather than the original text.
    return PyCursor{h, execute_on(h, gate.trimmed, std::move(p))};
}

// Accepted so callers can treat a RawConn like a Connection.
void raw_commit(PyRawConn&) {}

bool raw_refresh(PyRawConn& self) {
    const HandlePtr h = open_handle(self);
    // The refresh runs with the GIL released; True when the view moved.
    return unwrap(run_released(h, [](Connection& c) { return c.refresh_read_view(); }));
}

bool raw_col_index_ready(PyRawConn& self, py::object table) {
    // Shared with Connection through index_ready; only the name in error messages differs.
    return index_ready(self, table, "RawConn.col_index_ready", true);
}

bool raw_id_index_ready(PyRawConn& self, py::object table) {
    return index_ready(self, table, "RawConn.id_index_ready", false);
}

std::uint64_t raw_cells_visited_count(PyRawConn& self) {
    return run_short(open_handle(self), [](Connection& c) { return c.store().cells_visited_count(); });
}

void raw_publish_read_models(PyRawConn& self) {
    const HandlePtr h = open_handle(self);
    unwrap(run_released(h, [](Connection& c) { return publish_read_models(c); }));
}

// Only this adapter's hold is dropped; the Connection and its other holders are unaffected.
void raw_close(PyRawConn& self) { self.handle.reset(); }

void register_raw_conn(py::module_& m) {
    using vuv::py_boundary::def_method;
    // RawConn holds a row_factory, so it gets the same GC setup as Connection.
    auto cls = vuv::py_boundary::add_class<PyRawConn>(
        m, "RawConn",
        "An auto-commit adapter on a shared connection, with its own query_only switch\n"
        "(PRAGMA query_only on it changes only this adapter). Made by Connection.raw_conn.",
        gc_for_row_factory<PyRawConn>());
    def_method(cls, "execute", &raw_execute,
               "execute($self, sql, params=None)\n--\n\n"
               "Run one statement (committed at once) and return a new Cursor; writes are\n"
               "refused while this adapter's query_only switch is on.",
               py::arg("sql"), py::arg("params") = py::none());
    def_method(cls, "commit", &raw_commit, "commit($self)\n--\n\nDoes nothing: every statement has already committed.");
    def_method(cls, "refresh", &raw_refresh,
               "refresh($self)\n--\n\n"
               "Move a read-only connection's view to the latest committed state; True when it moved.");
    def_method(cls, "col_index_ready", &raw_col_index_ready, COL_INDEX_READY_DOC, py::arg("table"));
    def_method(cls, "id_index_ready", &raw_id_index_ready, ID_INDEX_READY_DOC, py::arg("table"));
    def_method(cls, "cells_visited_count", &raw_cells_visited_count, CELLS_VISITED_COUNT_DOC);
    def_method(cls, "publish_read_models", &raw_publish_read_models, PUBLISH_READ_MODELS_DOC);
    def_method(cls, "close", &raw_close, "close($self)\n--\n\nGive up this adapter's hold on the database.");
    def_row_factory(cls);
}

// ---- IndexSnapshot and SnapshotFenceError -------------------------------------------------

size_t snapshot_len(PyIndexSnapshot& s) { return s.entries ? s.entries->size() : 0; }

void register_index_snapshot(py::module_& m) {
    // Holds no Python references, so it needs no GC setup.
    auto cls = vuv::py_boundary::add_class<PyIndexSnapshot>(
        m, "IndexSnapshot",
        "Built indexes exported by Connection.export_built_indexes, for another connection\n"
        "of this process to adopt. Opaque; shares the indexes, never copies them.");
    vuv::py_boundary::def_method(cls, "__len__", &snapshot_len,
                                 "__len__($self, /)\n--\n\nThe number of tables in the snapshot.");
}

void register_snapshot_fence_error(py::module_& m) {
    // Fetched on every registration; a failure here propagates and fails the module import.
    py::object base = vuv::py_boundary::host_error_class("OperationalError");
    // Created once per process and reused by later registrations, so every SnapshotFenceError
    // raised is the same class.
    if (g_snapshot_fence_error == nullptr) {
        // A subclass of the host's OperationalError, so handlers for that class catch it too.
        g_snapshot_fence_error = PyErr_NewExceptionWithDoc(
            "vuv_evu_dirozu.engine.SnapshotFenceError",
            "A read-only connection's snapshot fence tripped: the writer checkpointed under\n"
            "the read. Refresh the view (RawConn.refresh) and retry the read.",
            base.ptr(), nullptr);
        if (g_snapshot_fence_error == nullptr) throw py::error_already_set();
    }
    // Exposes the stored class as an attribute of the module.
    vuv::py_boundary::add_to_module(m, "SnapshotFenceError", g_snapshot_fence_error);
}

}  // namespace

void register_module(py::module_& m) {
    // Each call adds one class to m. The fence error comes last and needs the host errors module,
    // so a failure there fails the whole import.
    register_connection(m);
    register_cursor(m);
    register_row(m);
    register_raw_conn(m);
    register_index_snapshot(m);
    register_snapshot_fence_error(m);
}

}  // namespace vuv::engine
