// vuv_evu_dirozu.engine.Cursor: a statement's result, handed out row by row (as Rows, row.cpp).
#include "engine/python/binding.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace vuv::engine::binding {

// The parameters are moved into the engine while the GIL is released. The lock is handed back and
// the GIL retaken before unwrap raises.
CursorState execute_on(const HandlePtr& h, const std::string& sql, Params params) {
    return unwrap(run_released(
        h, [&](Connection& c) { return c.execute_inner(sql, std::move(params.positional), std::move(params.named)); }));
}

CursorState executemany_on(const HandlePtr& h, const std::string& sql, const ParamBatch& lists) {
    return unwrap(run_released(h, [&](Connection& c) { return c.executemany(sql, lists); }));
}

namespace {

// The next row as a new Row, or null when the rows are exhausted. Rows are handed out
// once (the position only moves forward), so each Row takes its row's values over.
PyObject* next_row_object(PyCursor& cur) {
    // Compares with the end before indexing, so an exhausted cursor returns null on every later
    // call.
    auto& rows = cur.state.rows;
    if (cur.state.position >= rows.size()) return nullptr;
    // The position moves on before new_row runs, so a Row that fails to build still uses up its
    // row, whose values have been moved out.
    PyObject* row = new_row(std::move(rows[cur.state.position++].values), cur.state.columns);
    if (row == nullptr) throw py::error_already_set();
    return row;
}

}  // namespace

py::object next_row(PyCursor& cur) {
    PyObject* row = next_row_object(cur);
    return row == nullptr ? py::none() : py::reinterpret_steal<py::object>(row);
}

// take_rows is capped at the rows left, so next_row_object never returns null here. For example,
// 10 rows at position 7 with a limit of 5 give left 3 and n 3.
py::list take_rows(PyCursor& cur, size_t limit) {
    const size_t left = cur.state.rows.size() - std::min(cur.state.position, cur.state.rows.size());
    const size_t n = std::min(limit, left);
    py::list out(n);
    // PyList_SET_ITEM takes over the new reference, so no decref follows.
    for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), next_row_object(cur));
    return out;
}

namespace {

// The cursor's state is replaced only after the statement succeeds; a raised error leaves the old
// rows fetchable.
py::object cursor_execute(PyCursor& self, py::object sql, py::object params) {
    const HandlePtr h = open_handle(self);
    Statement st = take_statement(sql, params, "Cursor.execute");
    self.state = execute_on(h, st.sql, std::move(st.params));
    return self_object(self);
}

py::object cursor_executemany(PyCursor& self, py::object sql, py::object seq) {
    const HandlePtr h = open_handle(self);
    const StatementBatch batch = take_statement_batch(sql, seq, "Cursor.executemany");
    self.state = executemany_on(h, batch.sql, batch.lists);
    return self_object(self);
}

py::object cursor_fetchone(PyCursor& self) { return next_row(self); }

// Only the size is converted; take_rows caps it at the rows left.
py::list cursor_fetchmany(PyCursor& self, py::object size) {
    return take_rows(self, take_u64(size, Arg{"Cursor.fetchmany", "size"}));
}

// The full row count is passed as the limit, and take_rows trims it to the unfetched remainder.
py::list cursor_fetchall(PyCursor& self) { return take_rows(self, self.state.rows.size()); }

// Names are decoded with "replace", so a name that is not valid UTF-8 yields U+FFFD characters
// instead of raising. No columns give the empty tuple.
py::tuple cursor_description(PyCursor& self) {
    const auto& names = *self.state.columns;
    py::tuple out(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        auto name = py::reinterpret_steal<py::str>(
            PyUnicode_DecodeUTF8(names[i].data(), static_cast<Py_ssize_t>(names[i].size()), "replace"));
        if (!name) throw py::error_already_set();
        out[i] = py::make_tuple(name, py::none(), py::none(), py::none(), py::none(), py::none(), py::none());
    }
    return out;
}

std::int64_t cursor_rowcount(PyCursor& self) { return self.state.rowcount; }

py::object cursor_lastrowid(PyCursor& self) {
    // A state with no assigned vec_label gives None rather than 0.
    if (!self.state.lastrowid) return py::none();
    return py::int_(*self.state.lastrowid);
}

// Drops only this cursor's hold. The fetch methods read the state, not the handle, so they keep
// working, while execute now raises ProgrammingError and repr reports it closed.
void cursor_close(PyCursor& self) { self.handle.reset(); }

py::object cursor_iter(PyCursor& self) { return self_object(self); }

py::object cursor_next(PyCursor& self) {
    py::object row = next_row(self);
    // next_row gives None only at exhaustion, since a Row is never None, so that ends the
    // iteration.
    if (row.is_none()) throw py::stop_iteration();
    return row;
}

std::string cursor_repr(PyCursor& self) { return describe_handle("Cursor", self.handle); }

}  // namespace

// Cursor is registered without a GC hook, since it holds no row_factory.
void register_cursor(py::module_& m) {
    using vuv::py_boundary::def_method;
    using vuv::py_boundary::def_readonly_property;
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

}  // namespace vuv::engine::binding
