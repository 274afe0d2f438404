// Engine errors raised as the host's exception classes, and SnapshotFenceError.
#include "engine/python/binding.hpp"

#include "module/host_errors.hpp"

namespace vuv::engine::binding {

namespace {

// vuv_evu_dirozu.engine.SnapshotFenceError, created at registration and kept for the life
// of the process (the module cannot be unloaded).
PyObject* g_snapshot_fence_error = nullptr;

}  // namespace

// The class lookup can fail by throwing, by returning null or by returning something that is not
// an exception class; in each of these cases the pending error is cleared and RuntimeError is
// raised with the same message, so the caller still gets the text.
[[noreturn]] void raise_host_error(const char* class_name, const std::string& message) {
    PyObject* cls = nullptr;
    try {
        // release() leaves cls holding its own reference to the looked-up class.
        cls = vuv::py_boundary::host_error_class(class_name).release().ptr();
    } catch (py::error_already_set&) {
    }
    if (cls == nullptr || !PyExceptionClass_Check(cls)) {
        // Drops that reference when the object is not an exception class; it is a no-op when the
        // lookup gave null.
        Py_XDECREF(cls);
        PyErr_Clear();
        raise(PyExc_RuntimeError, message);
    }
    // owned takes over the released reference, so it is dropped once this frame is left.
    py::object owned = py::reinterpret_steal<py::object>(cls);
    raise(owned.ptr(), message);
}

// Each case raises and never returns, so no breaks are needed. For example, Binding becomes
// ProgrammingError and Corruption becomes DatabaseError, while General and Io fall out of the
// switch to OperationalError.
[[noreturn]] void raise_engine_error(const EngineError& e) {
    const std::string text = e.render();
    switch (e.kind()) {
        // The class is set only by register_snapshot_fence_error and derives from the host's
        // OperationalError, so an except OperationalError also catches it.
        case EngineError::Kind::SnapshotFence: raise(g_snapshot_fence_error, text);
        case EngineError::Kind::Binding: raise_host_error("ProgrammingError", text);
        case EngineError::Kind::Corruption: raise_host_error("DatabaseError", text);
        case EngineError::Kind::General:
        case EngineError::Kind::Io: break;
    }
    raise_host_error("OperationalError", text);
}

void register_snapshot_fence_error(py::module_& m) {
    py::object base = vuv::py_boundary::host_error_class("OperationalError");
    // The class is created once per process; a later registration adds the same class object to
    // the module again.
    if (g_snapshot_fence_error == nullptr) {
        g_snapshot_fence_error = PyErr_NewExceptionWithDoc(
            "vuv_evu_dirozu.engine.SnapshotFenceError",
            "A read-only connection's snapshot fence tripped: the writer checkpointed under\n"
            "the read. Refresh the view (RawConn.refresh) and retry the read.",
            base.ptr(), nullptr);
        // When creation fails, the Python error is pending and is rethrown as error_already_set.
        if (g_snapshot_fence_error == nullptr) throw py::error_already_set();
    }
    vuv::py_boundary::add_to_module(m, "SnapshotFenceError", g_snapshot_fence_error);
}

}  // namespace vuv::engine::binding
