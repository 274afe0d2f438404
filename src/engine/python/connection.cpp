// vuv_evu_dirozu.engine.Connection and IndexSnapshot.
#include "engine/python/binding.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "store/store.hpp"

namespace vuv::engine::binding {

// Builds the repr by reading the path and mode under the handle's lock with the GIL held. For a
// read-write "notes.db" it gives "<vuv_evu_dirozu.engine.Connection 'notes.db' read-write>"; a
// missing handle gives the "closed>" form without touching the lock.
std::string describe_handle(const char* type, const std::optional<HandlePtr>& handle) {
    std::string out = std::string("<vuv_evu_dirozu.engine.") + type;
    if (!handle) return out + " closed>";
    // run_short hands the lock back before returning, so py::repr below runs with no lock held.
    auto [path, read_only] = run_short(*handle, [](Connection& c) { return std::pair(c.path(), c.read_only()); });
    return out + " " + py::repr(py::str(path)).cast<std::string>() + (read_only ? " read-only>" : " read-write>");
}

namespace {

// FileNotFoundError naming the path when the file a reader wants, or the folder a writer
// would create the file in, is missing: the engine's own I/O error would name neither.
void require_existing(const std::string& path, bool read_only) {
    // A reader needs the file itself. A writer needs only the folder the file would be created in,
    // because the engine creates a missing file.
    std::string must_exist = path;
    if (!read_only) {
        // A bare name such as "notes.db" has no slash, is relative to the working folder, and is
        // not checked. "data/notes.db" checks "data", and "/notes.db" checks "/" (slash at 0 keeps
        // one character).
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) return;
        must_exist = path.substr(0, slash == 0 ? 1 : slash);
    }
    struct stat st {};
    // Only a missing path (ENOENT) is raised here. A path that exists, or that fails for any other
    // reason such as a permission error, is left for the engine to report.
    if (::stat(must_exist.c_str(), &st) == 0 || errno != ENOENT) return;
    // Calling the class with (errno, strerror, path) fills in the exception's errno, strerror and
    // filename attributes, so the message names the path.
    py::object exc = py::reinterpret_steal<py::object>(
        PyObject_CallFunction(PyExc_FileNotFoundError, "isO", ENOENT, std::strerror(ENOENT), py::str(path).ptr()));
    // A failed call has already set a Python error, which error_already_set carries out.
    if (!exc) throw py::error_already_set();
    // The built instance is set as the current error, and error_already_set makes pybind11 raise
    // it unchanged.
    PyErr_SetObject(PyExc_FileNotFoundError, exc.ptr());
    throw py::error_already_set();
}

// Every argument is converted, and the existence check made, while the GIL is held. Only the
// engine's open runs with the GIL released.
PyConnection open_connection(py::object path, py::object embed_dim, bool read_only) {
    const char* fn = read_only ? "Connection.open_read_only" : "Connection.open";
    const std::string p = take_path(path, Arg{fn, "path"});
    (void)take_i64(embed_dim, Arg{fn, "embed_dim"});  // accepted for compatibility, unused
    require_existing(p, read_only);
    // The GilRelease lives only inside the lambda, so the GIL is back before unwrap turns an
    // engine error into a Python exception.
    auto conn = unwrap([&] {
        GilRelease release;
        return read_only ? Connection::open_read_only(p) : Connection::open(p);
    }());
    PyConnection out;
    // The new Handle starts with this connection as its only holder. Cursors, shares and raw
    // adapters made from it add holders.
    out.handle = std::make_shared<Handle>(std::move(conn));
    return out;
}

// open_handle runs first, so a closed connection raises ProgrammingError before sql or params are
// looked at. The returned Cursor holds the same handle, so it keeps the file open after this
// connection closes.
PyCursor conn_execute(PyConnection& self, py::object sql, py::object params) {
    const HandlePtr h = open_handle(self);
    Statement st = take_statement(sql, params, "Connection.execute");
    return PyCursor{h, execute_on(h, st.sql, std::move(st.params))};
}

// The whole batch is converted and packed before run_released lets the GIL go.
PyCursor conn_executemany(PyConnection& self, py::object sql, py::object seq) {
    const HandlePtr h = open_handle(self);
    const StatementBatch batch = take_statement_batch(sql, seq, "Connection.executemany");
    return PyCursor{h, executemany_on(h, batch.sql, batch.lists)};
}

// An empty cursor still holds the handle, so it too keeps the database open.
PyCursor conn_cursor(PyConnection& self) { return PyCursor{open_handle(self), CursorState::empty()}; }

// Commit runs with the GIL held; unwrap raises only after run_short has given the lock back.
void conn_commit(PyConnection& self) {
    unwrap(run_short(open_handle(self), [](Connection& c) { return c.commit(); }));
}

void conn_rollback(PyConnection& self) {
    unwrap(run_short(open_handle(self), [](Connection& c) { return c.rollback(); }));
}

std::string conn_repr(PyConnection& self) { return describe_handle("Connection", self.handle); }

// Closes only this holder's share of the handle. Rollback and flush always run, but the file's
// lock is released only by the last holder.
void conn_close(PyConnection& self) {
    if (!self.handle) return;
    // The handle is taken out of self first, so the object reads as closed and a second close
    // returns at once, even when the flush below fails.
    HandlePtr h = std::move(*self.handle);
    self.handle.reset();
    EngineResult<void> flushed{};
    EngineResult<void> unlocked{};
    {
        auto lock = lock_short(*h);
        Connection& c = *h->conn;
        // The rollback's result is ignored, so a failing rollback does not stop the flush.
        if (c.in_transaction()) (void)c.rollback();
        if (!c.read_only() && c.store().is_open()) {
            flushed = from_store(c.store().flush());
        }
        // With self.handle reset, a use count of one means no cursor, share or raw adapter still
        // holds the handle, so the lock can go.
        if (h.use_count() == 1 && c.store().is_open()) {
            unlocked = from_store(c.store().unlock());
        }
    }
    // Errors are raised only after the lock and this reference are dropped. When both steps fail,
    // only the flush error is raised, because the first unwrap throws.
    h.reset();
    unwrap(std::move(flushed));
    unwrap(std::move(unlocked));
}

// Takes no lock; true when this object let go of its handle or the handle's store is no longer
// open.
bool conn_is_closed(PyConnection& self) { return !self.handle || !(*self.handle)->conn->store().is_open(); }

// A closed connection answers False rather than raising.
bool conn_in_transaction(PyConnection& self) {
    if (!self.handle) return false;
    return run_short(*self.handle, [](Connection& c) { return c.in_transaction(); });
}

// The new Connection shares the handle, so either may run statements. Each one's close flushes,
// and the file is released only when the last holder goes.
PyConnection conn_share(PyConnection& self) {
    PyConnection out;
    out.handle = open_handle(self);
    return out;
}

// The RawConn shares the handle; only its query_only switch is its own.
PyRawConn conn_raw_conn(PyConnection& self, py::object read_only) {
    PyRawConn out;
    out.handle = open_handle(self);
    out.query_only = take_bool(read_only, Arg{"Connection.raw_conn", "read_only"});
    return out;
}

// Waits for the lock with the GIL released; the export returns its snapshot directly, with no
// engine error to unwrap.
PyIndexSnapshot conn_export_built_indexes(PyConnection& self) {
    const HandlePtr h = open_handle(self);
    return PyIndexSnapshot{run_released(h, [](Connection& c) { return c.export_built_indexes(); })};
}

// try_lock runs with the GIL held and never waits, so a busy connection yields None.
py::object conn_try_export_built_indexes(PyConnection& self) {
    const HandlePtr h = open_handle(self);
    auto held = h->lock.try_lock();
    if (!held) return py::none();
    IndexSnapshot snapshot = h->conn->export_built_indexes();
    // The lock is given back before py::cast builds the Python object around the snapshot.
    held->unlock();
    return py::cast(PyIndexSnapshot{std::move(snapshot)});
}

// The type check and the read of the entries happen with the GIL held. The entries are kept in a
// local, so no Python object is touched once the GIL is released.
void conn_adopt_built_indexes(PyConnection& self, py::object snapshot) {
    const HandlePtr h = open_handle(self);
    if (!py::isinstance<PyIndexSnapshot>(snapshot))
        vuv::py_boundary::raise_wrong_type(Arg{"Connection.adopt_built_indexes", "snapshot"}, "IndexSnapshot",
                                           snapshot);
    IndexSnapshot entries =
        vuv::py_boundary::checked_self<PyIndexSnapshot>(snapshot, "Connection.adopt_built_indexes").entries;
    // An empty snapshot returns without taking the lock.
    if (!entries) return;
    run_released(h, [&](Connection& c) {
        c.adopt_built_indexes(entries);
        return 0;
    });
}

void conn_persist_col_indexes(PyConnection& self) {
    unwrap(run_short(open_handle(self), [](Connection& c) { return c.persist_col_indexes(); }));
}

// Runs with the GIL released; its error is raised only after the GIL is back.
void conn_publish_read_models(PyConnection& self) {
    const HandlePtr h = open_handle(self);
    unwrap(run_released(h, [](Connection& c) { return c.publish_read_models(); }));
}

bool conn_col_index_ready(PyConnection& self, py::object table) {
    return index_ready(self, table, "Connection.col_index_ready", true);
}

bool conn_id_index_ready(PyConnection& self, py::object table) {
    return index_ready(self, table, "Connection.id_index_ready", false);
}

// The table is converted before the value, so a bad table is the error reported when both are
// wrong.
void conn_set_vec_label_hwm(PyConnection& self, py::object table, py::object value) {
    const HandlePtr h = open_handle(self);
    const std::string t = take_str(table, Arg{"Connection.set_vec_label_hwm", "table"});
    const std::int64_t v = take_i64(value, Arg{"Connection.set_vec_label_hwm", "value"});
    unwrap(run_short(h, [&](Connection& c) { return c.set_vec_label_hwm(t, v); }));
}

// Returns the registered Python object itself, not a new wrapper, so "with c as d" binds d to c.
py::object conn_enter(PyConnection& self) { return self_object(self); }

// Returning False never suppresses the block's exception. An exception from the commit or rollback
// replaces it, and on a closed connection both raise ProgrammingError.
bool conn_exit(PyConnection& self, py::object exc_type, py::object, py::object) {
    if (exc_type.is_none()) conn_commit(self);
    else conn_rollback(self);
    return false;
}

}  // namespace

void register_connection(py::module_& m) {
    using vuv::py_boundary::def_method;
    using vuv::py_boundary::def_readonly_property;
    // gc_for_row_factory lets the collector break cycles through row_factory, so an unreachable
    // connection can still release its file.
    auto cls = vuv::py_boundary::add_class<PyConnection>(
        m, "Connection",
        "An open engine database: SQL statements, explicit transactions and the in-memory\n"
        "indexes of one database file. Open one with Connection.open(path) or\n"
        "Connection.open_read_only(path).",
        gc_for_row_factory<PyConnection>());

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
    def_method(cls, "full_scan_count", &store_counter<&store::Store::full_scan_count, PyConnection>,
               "full_scan_count($self)\n--\n\nThe number of whole-tree walks since the last reset.");
    def_method(cls, "reset_full_scan_count", &reset_store_counter<&store::Store::reset_full_scan_count, PyConnection>,
               "reset_full_scan_count($self)\n--\n\nReset the whole-tree walk counter to zero.");
    def_method(cls, "cells_visited_count", &store_counter<&store::Store::cells_visited_count, PyConnection>,
               CELLS_VISITED_COUNT_DOC);
    def_method(cls, "reset_cells_visited_count",
               &reset_store_counter<&store::Store::reset_cells_visited_count, PyConnection>,
               "reset_cells_visited_count($self)\n--\n\nReset the visited-cell counter to zero.");
    def_method(cls, "__enter__", &conn_enter, "__enter__($self)\n--\n\nThe connection itself.");
    def_method(cls, "__exit__", &conn_exit,
               "__exit__($self, exc_type, _exc_val, _exc_tb)\n--\n\n"
               "Commit when the block ended normally, roll back when it raised; the exception\n"
               "propagates and the connection stays open.",
               py::arg("exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"));
    def_row_factory(cls);
}

namespace {

// A snapshot without entries counts as zero tables.
size_t snapshot_len(PyIndexSnapshot& s) { return s.entries ? s.entries->size() : 0; }

}  // namespace

// IndexSnapshot is registered without row_factory or GC support, since it holds only the entries.
void register_index_snapshot(py::module_& m) {
    auto cls = vuv::py_boundary::add_class<PyIndexSnapshot>(
        m, "IndexSnapshot",
        "Built indexes exported by Connection.export_built_indexes, for another connection\n"
        "of this process to adopt. Opaque; shares the indexes, never copies them.");
    vuv::py_boundary::def_method(cls, "__len__", &snapshot_len,
                                 "__len__($self, /)\n--\n\nThe number of tables in the snapshot.");
}

}  // namespace vuv::engine::binding
