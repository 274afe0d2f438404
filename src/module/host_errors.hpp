// The exception classes the page store and the SQL engine raise: those of the host
// application's "dud_udi.errors" when the host is installed, else a stand-in module
// "vuv_evu_dirozu.errors" with the same four names and the same hierarchy (Error <
// DatabaseError < OperationalError, ProgrammingError), so that the module works on its own
// after a plain `pip install`. The choice is made once per process (at import) and never
// changes, so an error raised early and one raised late always share one hierarchy; when
// the host was chosen, a later failure to import its module is raised as it is.
#pragma once

#include <pybind11/pybind11.h>

namespace vuv::py_boundary {

namespace py = pybind11;

// The module that holds the error classes. Only a dud_udi package missing at the first
// call selects the stand-in; any other failure to import the host's module (a broken host)
// is raised.
py::object host_errors_module();

// host_errors_module().<name>; raises AttributeError when the module lacks it.
py::object host_error_class(const char* name);

}  // namespace vuv::py_boundary
