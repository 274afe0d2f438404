// A request to stop a long computation early. The Python binding sets it from the
// caller's thread when Ctrl-C arrives; the computation polls it between units of work
// (a source, a batch of sources, a block of nodes) and then returns the Cancelled error.
#pragma once

#include <atomic>

namespace vuv::graph {

class Cancel {
public:
    void request() { flag_.store(true, std::memory_order_relaxed); }
    bool requested() const { return flag_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> flag_{false};
};

// For callers that never stop a computation.
inline const Cancel& never_cancelled() {
    static const Cancel never;
    return never;
}

}  // namespace vuv::graph
