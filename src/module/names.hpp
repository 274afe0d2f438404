// Readable names for the classes and methods of the submodules.
//
// pybind11 makes every function a builtin whose bound object ("self" of the builtin) is
// its private function-record object, so Python derives a method's __qualname__ from that
// record's type: "pybind11_detail_function_record_v1_...knn_query" for every method of
// every class. Here each method of a class is given a builtin of its own whose bound object
// is a record object of a small type named after the class: the same record pointer (the
// dispatcher finds the record by the type's tp_name and reads it at the same offset), so
// calls cost exactly what they did, and __qualname__ reads "ExactIndex.knn_query". Each
// class's __module__ becomes its submodule's name.
#pragma once

#include <pybind11/pybind11.h>

namespace vuv::py_boundary {

namespace py = pybind11;

// Renames the classes of submodule (every type in its __all__ that is not an exception)
// and their methods and static methods, as described above.
void give_readable_names(py::module_& submodule);

}  // namespace vuv::py_boundary
