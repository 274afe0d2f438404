// The process-wide worker pool for data-parallel loops (vector index scans, graph
// distance and centrality sweeps). It starts on first use; a caller that hands work to it
// waits until every task has run, and helps run them meanwhile, so a loop on a one-core
// machine still makes progress. The pool never runs work on its own.
#pragma once

#include <cstddef>
#include <functional>

namespace vuv {

// Runs task(i) for every i in [0, n_tasks), spread over the pool, and returns when all
// have finished. An exception thrown by a task is rethrown here (the first one wins; the
// other tasks still run to completion so no task outlives the call). Called from inside
// a task, it runs the nested loop inline rather than waiting on its own pool.
void parallel_for(size_t n_tasks, const std::function<void(size_t)>& task);

}  // namespace vuv
