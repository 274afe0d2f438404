// Index builds read a large table in two runs at once, one per core, each into a part of
// its own; the parts, taken in key order, hold what one scan of the whole table gathers,
// and the builder merges them. A small table is one run on the calling thread: a second
// thread does not pay for itself below a few dozen leaves.
//
// What the two threads share is the store, read only: every page read goes through the
// pager's own locks, leaves are read into private images, and the connection that builds
// holds off every writer until the build returns. The cells-visited counter is an atomic.
//
// Failures read as they would from one scan: the first run's error, when it has one, is
// the first in key order and wins over the second's. When the first run ends without
// meeting the second (a damaged sibling chain), the parts are dropped and the table is read
// again as one run, so that a build never gathers a cell twice or misses one.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/worker_pool.hpp"
#include "engine/schema/rowcodec.hpp"
#include "engine/types/error.hpp"

namespace vuv::engine {

// Leaves a table needs before its builds take two threads (about 6,000 short rows).
inline constexpr size_t MIN_LEAVES_FOR_TWO_RUNS = 64;

// read(part, run) -> EngineResult<bool> (whether the run reached its stop) fills one part
// per run; the parts in key order.
template <class Part, class Read>
EngineResult<std::vector<Part>> read_in_runs(vuv::store::Store& store, std::uint32_t root, const Read& read) {
    const std::vector<LeafRun> runs = VUV_TRY(table_leaf_runs(store, root, MIN_LEAVES_FOR_TWO_RUNS));
    std::vector<Part> parts(runs.size());
    if (runs.size() == 1) {
        VUV_CHECK(read(parts[0], runs[0]));
        return parts;
    }
    std::vector<std::optional<EngineResult<bool>>> results(runs.size());
    vuv::parallel_for(runs.size(), [&](size_t i) { results[i] = read(parts[i], runs[i]); });
    for (size_t i = 0; i < runs.size(); ++i) {
        if (!*results[i]) return fail(std::move(results[i]->error()));
        if (i + 1 < runs.size() && !**results[i]) {
            // The runs did not meet: read the chain whole, as one scan would.
            std::vector<Part> whole(1);
            VUV_CHECK(read(whole[0], LeafRun{}));
            return whole;
        }
    }
    return parts;
}

}  // namespace vuv::engine
