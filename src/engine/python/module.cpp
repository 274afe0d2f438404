// The engine submodule: Connection, Cursor, Row, RawConn, IndexSnapshot and
// SnapshotFenceError in vuv_evu_dirozu.engine, one file each (python/*.cpp).
#include "engine/python/binding.hpp"
#include "module/services.hpp"

namespace vuv::engine {

void register_module(pybind11::module_& m) {
    binding::register_connection(m);
    binding::register_cursor(m);
    binding::register_row(m);
    binding::register_raw_conn(m);
    binding::register_index_snapshot(m);
    binding::register_snapshot_fence_error(m);
}

}  // namespace vuv::engine
