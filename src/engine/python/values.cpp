// Python objects to engine Values (parameters) and back (result values).
#include "engine/python/binding.hpp"

#include <datetime.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace vuv::engine::binding {

namespace {

// The datetime C API, imported on the first parameter that needs it: importing it while
// the module is built would make the whole import depend on the datetime module (and fail
// where sys.modules is not a plain dict, before the builder can say so).
bool date_time_api() {
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    }
    return true;
}

// The bare class name ("time", not "datetime.time").
std::string short_type_name(py::handle h) {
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

// True for an instance of module.name when that module has been imported (an object of
// the class cannot exist otherwise, so nothing is imported here).
bool is_instance_of_loaded(PyObject* obj, const char* module, const char* name) {
    py::object mod = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str(module).ptr()));
    if (!mod) {
        PyErr_Clear();
        return false;
    }
    py::object cls = py::reinterpret_steal<py::object>(PyObject_GetAttrString(mod.ptr(), name));
    if (!cls) {
        PyErr_Clear();
        return false;
    }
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
    PyObject* obj = h.ptr();
    if (obj == Py_None) return null_value();
    if (PyBool_Check(obj)) return int_value(obj == Py_True ? 1 : 0);
    if (PyFloat_Check(obj)) return real_param(PyFloat_AS_DOUBLE(obj));
    if (PyIndex_Check(obj)) {
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj));
        if (!index) throw py::error_already_set();
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) return int_value(v);
        raise(PyExc_OverflowError, "Python int too large to bind: parameters must fit a signed 64-bit integer");
    }
    if (Py_TYPE(obj)->tp_as_number != nullptr && Py_TYPE(obj)->tp_as_number->nb_float != nullptr &&
        !PyUnicode_Check(obj) && !PyBytes_Check(obj)) {
        if (is_instance_of_loaded(obj, "decimal", "Decimal") || is_instance_of_loaded(obj, "fractions", "Fraction"))
            raise(PyExc_RuntimeError, "unsupported bind parameter type: " + short_type_name(h));
        const double d = PyFloat_AsDouble(obj);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return real_param(d);
    }
    if (PyUnicode_Check(obj)) return text_value(utf8_of(h));
    if (PyBytes_Check(obj)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
        return blob_value(Bytes(data, data + PyBytes_GET_SIZE(obj)));
    }
    if (date_time_api() && (PyDateTime_Check(obj) || PyDate_Check(obj))) {
        py::object iso = PyDateTime_Check(obj) ? h.attr("isoformat")(" ") : h.attr("isoformat")();
        if (!PyUnicode_Check(iso.ptr()))
            raise(PyExc_TypeError, "isoformat() returned '" + type_name(iso) + "', expected str");
        return text_value(utf8_of(iso));
    }
    raise(PyExc_RuntimeError, "unsupported bind parameter type: " + short_type_name(h));
}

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
    Py_RETURN_NONE;
}

std::vector<Value> take_positional(py::handle seq) {
    std::vector<Value> out;
    py::object iter = py::reinterpret_steal<py::object>(PyObject_GetIter(seq.ptr()));
    if (!iter) throw py::error_already_set();
    const Py_ssize_t hint = PyObject_LengthHint(seq.ptr(), 0);
    if (hint < 0) throw py::error_already_set();
    out.reserve(static_cast<size_t>(hint));
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        py::object owned = py::reinterpret_steal<py::object>(item);
        out.push_back(py_to_value(owned));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

}  // namespace

py::object value_object(const Value& v) {
    PyObject* o = value_to_py(v);
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The dict's items are copied first, so a value whose
// conversion runs Python code cannot change the dict under the walk.
Params take_params(py::handle params, const char* fn) {
    Params p;
    if (params.is_none()) return p;
    if (PyDict_Check(params.ptr())) {
        py::object items = py::reinterpret_steal<py::object>(PyDict_Items(params.ptr()));
        if (!items) throw py::error_already_set();
        Binder::NamedMap named;
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
            py::handle key = PyTuple_GET_ITEM(pair, 0);
            if (!PyUnicode_Check(key.ptr()))
                vuv::py_boundary::raise_wrong_type(Arg{fn, "params"}, "a dict with str keys", key);
            std::string name = utf8_of(key);
            named.insert_or_assign(std::move(name), py_to_value(PyTuple_GET_ITEM(pair, 1)));
        }
        p.named = std::move(named);
        return p;
    }
    p.positional = take_positional(params);
    return p;
}

ParamBatch take_param_lists(py::handle seq, const char* fn) {
    ParamBatch out;
    py::object iter = py::reinterpret_steal<py::object>(PyObject_GetIter(seq.ptr()));
    if (!iter) throw py::error_already_set();
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        py::object owned = py::reinterpret_steal<py::object>(item);
        // Iterating a dict would bind its keys as values: refuse it instead.
        if (PyDict_Check(item))
            vuv::py_boundary::raise_wrong_type(Arg{fn, "seq_of_params"}, "an iterable of sequences", owned);
        out.add(take_positional(owned));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

Statement take_statement(py::handle sql, py::handle params, const char* fn) {
    Statement out;
    out.sql = take_str(sql, Arg{fn, "sql"});
    out.params = take_params(params, fn);
    return out;
}

StatementBatch take_statement_batch(py::handle sql, py::handle seq, const char* fn) {
    StatementBatch out;
    out.sql = take_str(sql, Arg{fn, "sql"});
    out.lists = take_param_lists(seq, fn);
    return out;
}

}  // namespace vuv::engine::binding
