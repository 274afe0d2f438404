#include "module/names.hpp"

#include <pybind11/detail/function_record_pyobject.h>

#include <string>
#include <vector>

namespace vuv::py_boundary {

namespace {

namespace detail = pybind11::detail;

// Layout-compatible with pybind11's function_record_PyObject (the record pointer right
// after the object header), plus the original builtin, which owns the record and its
// method definition and must outlive this object.
struct NamedRecord {
    PyObject_HEAD detail::function_record* cpp_func_rec;
    PyObject* original;
};
static_assert(offsetof(NamedRecord, cpp_func_rec) == offsetof(detail::function_record_PyObject, cpp_func_rec));

void named_record_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(reinterpret_cast<NamedRecord*>(self)->original);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyType_Slot g_named_record_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(named_record_dealloc)},
    {0, nullptr},
};

// pybind11 recognises a function record by this tp_name (across extensions too); the
// readable part is the __qualname__, set per class below.
PyType_Spec g_named_record_spec = {
    detail::function_record_PyTypeObject_methods::tp_qualname_impl,
    static_cast<int>(sizeof(NamedRecord)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_named_record_slots,
};

// A record type whose __qualname__ is the class's; kept for the life of the process.
py::object record_type_for(py::handle cls) {
    py::object type = py::reinterpret_steal<py::object>(PyType_FromSpec(&g_named_record_spec));
    if (!type) throw py::error_already_set();
    type.attr("__qualname__") = cls.attr("__qualname__");
    type.attr("__module__") = cls.attr("__module__");
    return type;
}

// The builtin func again, bound to a record object of record_type; func itself when it is
// not a pybind11 function.
py::object rebind(py::handle func, py::handle record_type, py::handle module_name) {
    if (!PyCFunction_Check(func.ptr())) return py::reinterpret_borrow<py::object>(func);
    auto* cfunc = reinterpret_cast<PyCFunctionObject*>(func.ptr());
    detail::function_record* rec = detail::function_record_ptr_from_PyObject(cfunc->m_self);
    if (rec == nullptr) return py::reinterpret_borrow<py::object>(func);
    auto* named = PyObject_New(NamedRecord, reinterpret_cast<PyTypeObject*>(record_type.ptr()));
    if (named == nullptr) throw py::error_already_set();
    named->cpp_func_rec = rec;
    named->original = py::reinterpret_borrow<py::object>(func).release().ptr();
    py::object self = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(named));
    PyObject* out = PyCFunction_NewEx(cfunc->m_ml, self.ptr(), module_name.ptr());
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

void rename_class(py::handle cls, py::handle module_name) {
    cls.attr("__module__") = module_name;
    py::object record_type = record_type_for(cls);
    py::dict members = py::reinterpret_borrow<py::dict>(
        py::handle(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict));
    std::vector<std::pair<py::object, py::object>> replaced;
    for (auto [key, value] : members) {
        const std::string name = py::str(key);
        if (name.starts_with("_pybind11")) continue;
        if (PyInstanceMethod_Check(value.ptr())) {
            py::object func = rebind(PyInstanceMethod_GET_FUNCTION(value.ptr()), record_type, module_name);
            PyObject* method = PyInstanceMethod_New(func.ptr());
            if (method == nullptr) throw py::error_already_set();
            replaced.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_steal<py::object>(method));
        } else if (Py_IS_TYPE(value.ptr(), &PyStaticMethod_Type)) {
            py::object func = rebind(value.attr("__func__"), record_type, module_name);
            PyObject* method = PyStaticMethod_New(func.ptr());
            if (method == nullptr) throw py::error_already_set();
            replaced.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_steal<py::object>(method));
        }
    }
    // Set through the type, so that slots (__len__, __repr__, ...) follow the new entries.
    for (auto& [key, method] : replaced) {
        if (PyObject_SetAttr(cls.ptr(), key.ptr(), method.ptr()) != 0) throw py::error_already_set();
    }
}

}  // namespace

void give_readable_names(py::module_& submodule) {
    py::object module_name = submodule.attr("__name__");
    py::object all = py::getattr(submodule, "__all__", py::list());
    for (py::handle name : all) {
        py::object obj = submodule.attr(name);
        if (!PyType_Check(obj.ptr()) || PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(obj.ptr()),
                                                         reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
            continue;
        }
        rename_class(obj, module_name);
    }
}

}  // namespace vuv::py_boundary
