// Python binding of the store service: converts arguments, releases the GIL for long work,
// calls the core and turns its error values into exceptions.
#include "module/boundary.hpp"
#include "module/services.hpp"

namespace vuv::store {

void register_module(pybind11::module_& m) {
    (void)m;  // the service has no Python API yet
}

}  // namespace vuv::store
