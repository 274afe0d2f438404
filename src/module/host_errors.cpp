#include "module/host_errors.hpp"

#include <string>

namespace vuv::py_boundary {

namespace {

constexpr const char* HOST_MODULE = "dud_udi.errors";
constexpr const char* STAND_IN_MODULE = "vuv_evu_dirozu.errors";

// The stand-in module once the host was found missing; null while the host serves.
PyObject* g_stand_in = nullptr;
bool g_decided = false;

// True when the error in flight is a ModuleNotFoundError for the host package itself (or
// its errors module), not for something the host's own module failed to import.
bool host_is_missing() {
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return false;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    bool missing = false;
    if (value != nullptr) {
        PyObject* name = PyObject_GetAttrString(value, "name");
        if (name != nullptr && PyUnicode_Check(name)) {
            const char* text = PyUnicode_AsUTF8(name);
            missing = text != nullptr && (std::string(text) == "dud_udi" || std::string(text) == HOST_MODULE);
        }
        Py_XDECREF(name);
        PyErr_Clear();
    }
    PyErr_Restore(type, value, trace);
    return missing;
}

py::object make_exception(py::module_& m, const char* name, PyObject* base, const char* doc) {
    const std::string qualified = std::string(STAND_IN_MODULE) + "." + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
    if (cls == nullptr) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(cls);
    m.attr(name) = owned;
    return owned;
}

py::object build_stand_in() {
    py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New(STAND_IN_MODULE));
    if (!m) throw py::error_already_set();
    m.attr("__doc__") =
        "The database error classes, used when the host application's dud_udi.errors is not\n"
        "installed. Same names and hierarchy as the host's: Error < DatabaseError <\n"
        "OperationalError, ProgrammingError; each is raised with a single message argument.";
    py::object error = make_exception(m, "Error", PyExc_Exception, "Root of the database errors.");
    py::object database = make_exception(
        m, "DatabaseError", error.ptr(),
        "An error of the database itself: corruption, a failed constraint, a bad file.");
    make_exception(m, "OperationalError", database.ptr(),
                   "An error in the database's operation: I/O, locking, a refused write.");
    make_exception(m, "ProgrammingError", database.ptr(),
                   "A misuse of the API: bad SQL, wrong parameters, a closed object.");
    py::list all;
    for (const char* name : {"Error", "DatabaseError", "OperationalError", "ProgrammingError"}) all.append(name);
    m.attr("__all__") = all;
    return m;
}

}  // namespace

py::object host_errors_module() {
    // The host's module is imported on every call (a dictionary lookup once imported), so
    // that a host that replaces or breaks it later is seen, as it was before the stand-ins.
    if (g_stand_in == nullptr) {
        PyObject* host = PyImport_ImportModule(HOST_MODULE);
        if (host != nullptr) {
            g_decided = true;
            return py::reinterpret_steal<py::object>(host);
        }
        if (g_decided || !host_is_missing()) throw py::error_already_set();
        PyErr_Clear();
        g_stand_in = build_stand_in().release().ptr();
        g_decided = true;
    }
    return py::reinterpret_borrow<py::object>(g_stand_in);
}

py::object host_error_class(const char* name) { return host_errors_module().attr(name); }

}  // namespace vuv::py_boundary
