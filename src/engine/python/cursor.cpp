// vuv_evu_dirozu.engine.Cursor and Row: a statement's result, handed out row by row.
#include "engine/python/binding.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "common/ascii.hpp"

namespace vuv::engine::binding {

CursorState execute_on(const HandlePtr& h, const std::string& sql, Params params) {
    return unwrap(run_released(
        h, [&](Connection& c) { return c.execute_inner(sql, std::move(params.positional), std::move(params.named)); }));
}

CursorState executemany_on(const HandlePtr& h, const std::string& sql, const ParamBatch& lists) {
    return unwrap(run_released(h, [&](Connection& c) { return c.executemany(sql, lists); }));
}

py::object next_row(PyCursor& cur) {
    auto& rows = cur.state.rows;
    if (cur.state.position >= rows.size()) return py::none();
    ResultRow& row = rows[cur.state.position++];
    // Rows are handed out once (the position only moves forward), so their values move.
    return py::cast(PyRow{std::move(row.values), std::move(row.columns)});
}

py::list take_rows(PyCursor& cur, size_t limit) {
    const size_t left = cur.state.rows.size() - std::min(cur.state.position, cur.state.rows.size());
    const size_t n = std::min(limit, left);
    py::list out(n);
    for (size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), next_row(cur).release().ptr());
    return out;
}

namespace {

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

py::list cursor_fetchmany(PyCursor& self, py::object size) {
    return take_rows(self, take_u64(size, Arg{"Cursor.fetchmany", "size"}));
}

py::list cursor_fetchall(PyCursor& self) { return take_rows(self, self.state.rows.size()); }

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
    if (!self.state.lastrowid) return py::none();
    return py::int_(*self.state.lastrowid);
}

void cursor_close(PyCursor& self) { self.handle.reset(); }

py::object cursor_iter(PyCursor& self) { return self_object(self); }

py::object cursor_next(PyCursor& self) {
    py::object row = next_row(self);
    if (row.is_none()) throw py::stop_iteration();
    return row;
}

std::string cursor_repr(PyCursor& self) { return describe_handle("Cursor", self.handle); }

}  // namespace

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

namespace {

// ---- Row ----------------------------------------------------------------------------------

py::object row_getitem(PyRow& row, py::object key) {
    if (PyLong_Check(key.ptr())) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
        const auto n = static_cast<long long>(row.values.size());
        if (overflow == 0 && i < 0) i += n;
        if (overflow != 0 || i < 0 || i >= n) raise(PyExc_IndexError, "row index out of range");
        return value_object(row.values[static_cast<size_t>(i)]);
    }
    if (PyUnicode_Check(key.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (data != nullptr) {
            const std::string_view name(data, static_cast<size_t>(size));
            const auto& names = *row.columns;
            const size_t n = std::min(names.size(), row.values.size());
            // An exact match first, then ASCII case folded as sqlite3.Row does, so a
            // column "Name" is found as "name" unless a column "name" exists too.
            for (size_t i = 0; i < n; ++i)
                if (names[i] == name) return value_object(row.values[i]);
            for (size_t i = 0; i < n; ++i)
                if (iequals_ascii(names[i], name)) return value_object(row.values[i]);
        } else {
            PyErr_Clear();  // a name that is not UTF-8 is no column name
        }
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    raise(PyExc_TypeError, "row index must be an int or a column name");
}

py::tuple row_values(const PyRow& row) {
    py::tuple values(row.values.size());
    for (size_t i = 0; i < row.values.size(); ++i) values[i] = value_object(row.values[i]);
    return values;
}

py::list row_keys(PyRow& row) {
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
py::iterator row_iter(PyRow& row) { return py::iter(row_values(row)); }
std::string row_repr(PyRow& row) { return "<Row " + py::repr(row_values(row)).cast<std::string>() + ">"; }

}  // namespace

void register_row(py::module_& m) {
    using vuv::py_boundary::def_method;
    auto cls = vuv::py_boundary::add_class<PyRow>(
        m, "Row", "One result row: index it by position or by column name, iterate its values.");
    def_method(cls, "keys", &row_keys, "keys($self)\n--\n\nThe column names, in order.");
    def_method(cls, "__getitem__", &row_getitem,
               "__getitem__($self, key, /)\n--\n\nThe value at a position or of a column name.");
    def_method(cls, "__len__", &row_len, "__len__($self, /)\n--\n\nThe number of values.");
    def_method(cls, "__iter__", &row_iter, "__iter__($self, /)\n--\n\nThe values in column order.");
    def_method(cls, "__repr__", &row_repr, "__repr__($self, /)\n--\n\nThe values, as a tuple.");
}

}  // namespace vuv::engine::binding
