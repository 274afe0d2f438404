/*
 * Accepts a Python object only as a NumPy array with the exact dtype, dimension count and C order
 * asked for, and raises TypeError otherwise; the array comes back borrowed, not copied.
 */
#include "module/convert_array.hpp"

#include <string>

namespace vuv::py_boundary {

py::array take_c_array(py::handle obj, Arg arg, const py::dtype& dtype, py::ssize_t ndim, std::string_view what) {
    if (!py::isinstance<py::array>(obj)) raise_wrong_type(arg, what, obj);
    auto arr = py::reinterpret_borrow<py::array>(obj);
    if (!arr.dtype().equal(dtype) || arr.ndim() != ndim) {
        raise(PyExc_TypeError, arg_prefix(arg) + " must be " + std::string(what) + ", not an array of dtype " +
                                   py::str(arr.dtype()).cast<std::string>() + " with " + std::to_string(arr.ndim()) +
                                   " dimension(s)");
    }
    // Layout is checked last, so a wrong dtype or rank is reported before a layout fault.
    if (!(arr.flags() & py::array::c_style)) raise(PyExc_TypeError, "The given array is not contiguous");
    return arr;
}

}  // namespace vuv::py_boundary
