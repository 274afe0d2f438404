// NumPy array arguments, read strictly: the native work copies the array's bytes as they
// lie, so the dtype (byte order included), the number of dimensions and the memory order
// are checked first, with the wording every binding shares:
//   TypeError "{fn}(): argument '{arg}' must be {what}, not {type name}"
//   TypeError "{fn}(): argument '{arg}' must be {what}, not an array of dtype {dtype}
//              with {n} dimension(s)"
//   TypeError "The given array is not contiguous"
#pragma once

#include <pybind11/numpy.h>

#include "module/convert.hpp"

namespace vuv::py_boundary {

// obj as an array of exactly `dtype` (native byte order) with `ndim` dimensions in C
// order; `what` names that ("a one-dimensional numpy.ndarray of int64").
py::array take_c_array(py::handle obj, Arg arg, const py::dtype& dtype, py::ssize_t ndim, std::string_view what);

}  // namespace vuv::py_boundary
