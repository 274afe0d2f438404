// vuv_evu_dirozu.engine.RawConn: the raw adapter over a shared connection, with its own
// query_only switch.
#include "engine/python/binding.hpp"

#include <string>

#include "store/store.hpp"

namespace vuv::engine::binding {

namespace {

// The SQL and params are converted before the gate looks at the statement, so a bad parameter
// raises even for a statement the gate would answer itself. Handled and Report return a cursor
// without running anything, Refused raises, and only Pass reaches the connection.
PyCursor raw_execute(PyRawConn& self, py::object sql, py::object params) {
    const HandlePtr h = open_handle(self);
    Statement st = take_statement(sql, params, "RawConn.execute");
    RawConn::Gate gate = RawConn::gate(self.query_only, st.sql);
    switch (gate.kind) {
        case RawConn::GateKind::Handled: return PyCursor{h, CursorState::empty()};
        case RawConn::GateKind::Report: return PyCursor{h, CursorState::query_only_report(gate.flag)};
        // The refusal happens only when the gate refuses while this adapter's own query_only flag
        // is on.
        case RawConn::GateKind::Refused: raise_host_error("OperationalError", READONLY_ERROR);
        case RawConn::GateKind::Pass: break;
    }
    // Runs the gate's trimmed text rather than st.sql, with the parameters moved in.
    return PyCursor{h, execute_on(h, gate.trimmed, std::move(st.params))};
}

void raw_commit(PyRawConn&) {}

bool raw_refresh(PyRawConn& self) {
    const HandlePtr h = open_handle(self);
    // Returns the bool from refresh_read_view unchanged.
    return unwrap(run_released(h, [](Connection& c) { return c.refresh_read_view(); }));
}

bool raw_col_index_ready(PyRawConn& self, py::object table) {
    // The last argument selects the column index (true) or the id index (false).
    return index_ready(self, table, "RawConn.col_index_ready", true);
}

bool raw_id_index_ready(PyRawConn& self, py::object table) {
    return index_ready(self, table, "RawConn.id_index_ready", false);
}

void raw_publish_read_models(PyRawConn& self) {
    const HandlePtr h = open_handle(self);
    unwrap(run_released(h, [](Connection& c) { return c.publish_read_models(); }));
}

// Only this adapter's handle is reset; later calls go through open_handle with that empty handle.
void raw_close(PyRawConn& self) { self.handle.reset(); }

}  // namespace

void register_raw_conn(py::module_& m) {
    using vuv::py_boundary::def_method;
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
    def_method(cls, "cells_visited_count", &store_counter<&store::Store::cells_visited_count, PyRawConn>,
               CELLS_VISITED_COUNT_DOC);
    def_method(cls, "publish_read_models", &raw_publish_read_models, PUBLISH_READ_MODELS_DOC);
    def_method(cls, "close", &raw_close, "close($self)\n--\n\nGive up this adapter's hold on the database.");
    // Goes with the gc_for_row_factory support that was given to add_class for this type.
    def_row_factory(cls);
}

}  // namespace vuv::engine::binding
