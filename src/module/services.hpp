// The registration function of each service, in the order the module root builds them.
// Each fills a fresh, empty submodule with its classes and functions and throws
// py::error_already_set (or a pybind11 exception) on failure.
#pragma once

#include <pybind11/pybind11.h>

namespace vuv::embed {
void register_module(pybind11::module_& m);
}
namespace vuv::graph {
void register_module(pybind11::module_& m);
}
namespace vuv::vec {
void register_module(pybind11::module_& m);
}
namespace vuv::hd {
void register_module(pybind11::module_& m);
}
namespace vuv::store {
void register_module(pybind11::module_& m);
}
namespace vuv::engine {
void register_module(pybind11::module_& m);
}
