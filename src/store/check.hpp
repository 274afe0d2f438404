// The integrity check: a read-only audit of one tree and of the page allocation around it.
// Problems are findings, not errors: each becomes one line of the returned list, every
// check that can still run after a failure runs, and nothing on disk changes. The run
// ends with an error only when it cannot read db_size, the free-page count, or a leaf
// during the global key pass.
#pragma once

#include "common/result.hpp"
#include "store/store_error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vuv::store {

class Pager;

StoreResult<std::vector<std::string>> check_integrity_with_reserved(Pager& pager, uint32_t root,
                                                                    std::span<const uint32_t> reserved);

}  // namespace vuv::store
