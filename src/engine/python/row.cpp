// vuv_evu_dirozu.engine.Row: one result row, a plain CPython object.
//
// A query hands out one Row per result row, so a Row costs one small object: it takes
// over the engine values of its result row and shares its result's column names (no copy,
// no allocation); a value or a name becomes a Python object only when it is read, so rows
// that are fetched and never read cost no conversion. A Row refers to no Python object, so
// it can never be part of a reference cycle and is left out of the cyclic collector.
//
// Row.__new__(Row) (object's, which zeroes the object) makes an empty Row, as every class
// of the module allows; every method refuses it with TypeError rather than reading values
// it does not have. Row() itself is refused: rows come from cursors only.
#include "engine/python/binding.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.hpp"

namespace vuv::engine::binding {

namespace {

struct RowObject {
    PyObject_HEAD bool ready;  // false (zeroed) in a Row that was never initialised
    ColumnNames names;         // constructed only when ready, as are the values
    std::vector<Value> values;
};

PyTypeObject* g_row_type = nullptr;

RowObject* as_row(PyObject* self) { return reinterpret_cast<RowObject*>(self); }

// The row's values, or TypeError naming the method when the row was never initialised.
const std::vector<Value>* values_of(PyObject* self, const char* method) {
    if (!as_row(self)->ready) {
        PyErr_Format(PyExc_TypeError, "Row.%s(): the object was never initialised", method);
        return nullptr;
    }
    return &as_row(self)->values;
}

// New reference to the value as a Python object, or null with the error set.
PyObject* value_at(const std::vector<Value>& values, size_t i) {
    try {
        return value_object(values[i]).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

// The values as a new tuple, or null with the error set.
PyObject* values_tuple(const std::vector<Value>& values) {
    PyObject* out = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
    if (out == nullptr) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* v = value_at(values, i);
        if (v == nullptr) {
            Py_DECREF(out);
            return nullptr;
        }
        PyTuple_SET_ITEM(out, static_cast<Py_ssize_t>(i), v);
    }
    return out;
}

int row_init(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "vuv_evu_dirozu.engine.Row: No constructor defined!");
    return -1;
}

void row_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (as_row(self)->ready) {
        std::destroy_at(&as_row(self)->values);
        std::destroy_at(&as_row(self)->names);
    }
    type->tp_free(self);
    Py_DECREF(type);  // a heap type: each instance holds a reference to it
}

// Position of the first column named exactly key, else of the first whose name equals it
// with ASCII case folded (as sqlite3.Row finds "Name" for a column "name"), else -1.
Py_ssize_t find_column(const RowObject* row, PyObject* key) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) {
        PyErr_Clear();  // a name that is not UTF-8 is no column name
        return -1;
    }
    const std::string_view wanted(data, static_cast<size_t>(size));
    const auto& names = *row->names;
    const size_t n = std::min(names.size(), row->values.size());
    for (size_t i = 0; i < n; ++i) {
        if (names[i] == wanted) return static_cast<Py_ssize_t>(i);
    }
    for (size_t i = 0; i < n; ++i) {
        if (iequals_ascii(names[i], wanted)) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

PyObject* row_subscript(PyObject* self, PyObject* key) {
    const std::vector<Value>* values = values_of(self, "__getitem__");
    if (values == nullptr) return nullptr;
    if (PyLong_Check(key)) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        const auto n = static_cast<long long>(values->size());
        if (overflow == 0 && i < 0) i += n;
        if (overflow != 0 || i < 0 || i >= n) {
            PyErr_SetString(PyExc_IndexError, "row index out of range");
            return nullptr;
        }
        return value_at(*values, static_cast<size_t>(i));
    }
    if (PyUnicode_Check(key)) {
        const Py_ssize_t at = find_column(as_row(self), key);
        if (at < 0) {
            PyErr_SetObject(PyExc_KeyError, key);
            return nullptr;
        }
        return value_at(*values, static_cast<size_t>(at));
    }
    PyErr_SetString(PyExc_TypeError, "row index must be an int or a column name");
    return nullptr;
}

Py_ssize_t row_length(PyObject* self) {
    const std::vector<Value>* values = values_of(self, "__len__");
    return values == nullptr ? -1 : static_cast<Py_ssize_t>(values->size());
}

PyObject* row_iter(PyObject* self) {
    const std::vector<Value>* values = values_of(self, "__iter__");
    if (values == nullptr) return nullptr;
    PyObject* tuple = values_tuple(*values);
    if (tuple == nullptr) return nullptr;
    PyObject* it = PyObject_GetIter(tuple);
    Py_DECREF(tuple);
    return it;
}

PyObject* row_repr(PyObject* self) {
    const std::vector<Value>* values = values_of(self, "__repr__");
    if (values == nullptr) return nullptr;
    PyObject* tuple = values_tuple(*values);
    if (tuple == nullptr) return nullptr;
    PyObject* out = PyUnicode_FromFormat("<Row %R>", tuple);
    Py_DECREF(tuple);
    return out;
}

// keys is a builtin bound to an empty Row, as the module's other methods are bound to an
// object of their class's name: its text signature reads "()" on the class, its
// __qualname__ "Row.keys", and it gets the row as its one argument.
PyObject* row_keys(PyObject*, PyObject* self) {
    if (!PyObject_TypeCheck(self, g_row_type)) {
        PyErr_Format(PyExc_TypeError, "Row.keys(): self must be a Row, not %s", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    if (values_of(self, "keys") == nullptr) return nullptr;
    const auto& names = *as_row(self)->names;
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(names.size()));
    if (out == nullptr) return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
        PyObject* s = PyUnicode_DecodeUTF8(names[i].data(), static_cast<Py_ssize_t>(names[i].size()), "replace");
        if (s == nullptr) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), s);
    }
    return out;
}

// row.__getitem__(key) called by name: an uninitialised row is refused before the
// argument count is looked at, as every method of the module does. row[key] goes through
// the slot; register_row puts this in place of the slot's own wrapper.
PyObject* row_getitem_method(PyObject* self, PyObject* args) {
    if (values_of(self, "__getitem__") == nullptr) return nullptr;
    if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_Format(PyExc_TypeError, "Row.__getitem__() takes exactly one argument (%zd given)",
                     PyTuple_GET_SIZE(args));
        return nullptr;
    }
    return row_subscript(self, PyTuple_GET_ITEM(args, 0));
}

PyMethodDef g_row_getitem = {"__getitem__", row_getitem_method, METH_VARARGS,
                             "__getitem__($self, key, /)\n--\n\nThe value at a position or of a column name."};

PyMethodDef g_row_keys = {"keys", row_keys, METH_O, "keys($self)\n--\n\nThe column names, in order."};

PyType_Slot g_row_slots[] = {
    {Py_tp_doc, const_cast<char*>("One result row: index it by position or by column name, iterate its values.")},
    {Py_tp_init, reinterpret_cast<void*>(row_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(row_dealloc)},
    {Py_mp_subscript, reinterpret_cast<void*>(row_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(row_length)},
    {Py_sq_length, reinterpret_cast<void*>(row_length)},
    {Py_tp_iter, reinterpret_cast<void*>(row_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(row_repr)},
    {0, nullptr},
};

PyType_Spec g_row_spec = {
    "vuv_evu_dirozu.engine.Row", static_cast<int>(sizeof(RowObject)), 0, Py_TPFLAGS_DEFAULT, g_row_slots,
};

}  // namespace

PyObject* new_row(std::vector<Value>&& values, const ColumnNames& names) {
    PyObject* self = g_row_type->tp_alloc(g_row_type, 0);
    if (self == nullptr) return nullptr;
    std::construct_at(&as_row(self)->names, names);
    std::construct_at(&as_row(self)->values, std::move(values));
    as_row(self)->ready = true;
    return self;
}

void register_row(py::module_& m) {
    auto type = py::reinterpret_steal<py::object>(PyType_FromSpec(&g_row_spec));
    if (!type) throw py::error_already_set();
    // Written into the type's dict directly: set as an attribute, it would also replace the
    // subscript slot with one that calls it.
    auto* type_object = reinterpret_cast<PyTypeObject*>(type.ptr());
    auto getitem = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type_object, &g_row_getitem));
    if (!getitem || PyDict_SetItemString(type_object->tp_dict, "__getitem__", getitem.ptr()) != 0) {
        throw py::error_already_set();
    }
    PyType_Modified(type_object);
    auto owner = py::reinterpret_steal<py::object>(type_object->tp_alloc(type_object, 0));
    if (!owner) throw py::error_already_set();
    auto keys = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&g_row_keys, owner.ptr(), m.attr("__name__").ptr()));
    if (!keys) throw py::error_already_set();
    auto keys_method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(keys.ptr()));
    if (!keys_method || PyObject_SetAttrString(type.ptr(), "keys", keys_method.ptr()) != 0) {
        throw py::error_already_set();
    }
    // Rows are made through this reference for the life of the process (the module's
    // attribute could be deleted or replaced).
    g_row_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(type.ptr()));
    vuv::py_boundary::add_to_module(m, "Row", type);
}

}  // namespace vuv::engine::binding
