// The integrity check: a read-only audit of one tree, or of every tree of the file, and of
// the page allocation around them.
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

// The whole file at once: every tree named in roots (in ascending order, each once), the
// freelist and the reserved pages together. A page is orphaned only when no tree, overflow
// chain, freelist or reserved page owns it, so a healthy file with many trees is clean.
// The per-tree lines are those of the single-tree audit; the ones that name no page begin
// with "tree {root}: ". A root outside the file gives its line and the other trees are
// still checked.
StoreResult<std::vector<std::string>> check_file_integrity_with_reserved(Pager& pager, std::span<const uint32_t> roots,
                                                                         std::span<const uint32_t> reserved);
// The same with pages 2 and 3 reserved for the layer above unless named as roots.
StoreResult<std::vector<std::string>> check_file_integrity(Pager& pager, std::span<const uint32_t> roots);

}  // namespace vuv::store
