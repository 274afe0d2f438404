// The embedder's own pool of worker threads, named "embed-0" … "embed-3". encode runs on
// it (at most as many texts at once as there are threads; further callers queue), and the
// forward pass spreads its matrix products over it with parallel_for. A caller of
// parallel_for always works on its own tasks too, so a busy pool never stalls it.
//
// A forward pass is a chain of short parallel steps (five per layer, a few hundred
// microseconds each for a short text), so waking a sleeping thread for each would cost as
// much as the step. So while an encode is running, a worker that runs out of work and a
// caller waiting for its helpers poll for a bounded while before they sleep (as BLAS
// libraries do between products); once no encode runs, idle workers sleep at once. Only as
// many workers poll as there are other cores, a step wakes a sleeper only when no poller
// will take its work, and a step never asks for more helpers than there are other cores:
// a thread beyond that would only take turns on a core with the ones doing the work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "embed/error.hpp"

namespace vuv::embed {

class EmbedPool {
public:
    static EmbedResult<std::unique_ptr<EmbedPool>> start(size_t n_threads);
    ~EmbedPool();
    EmbedPool(const EmbedPool&) = delete;
    EmbedPool& operator=(const EmbedPool&) = delete;

    // Runs fn on a pool thread and waits (runs it inline when called from a pool thread).
    void run(const std::function<void()>& fn);

    // Runs task(i) for i in [0, n); the caller takes part. Exceptions are rethrown.
    void parallel_for(size_t n, const std::function<void(size_t)>& task);

    size_t size() const { return threads_.size(); }
    // The cores this process may run on (its affinity mask, which a container or taskset
    // may narrow), read when the pool starts.
    size_t cores() const { return cores_; }
    bool on_pool_thread() const;

    // False in a child process after fork(): the threads did not come along, so work runs
    // inline on the caller instead of waiting for workers that do not exist.
    bool usable() const;

private:
    EmbedPool() = default;
    void worker(size_t index);

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::atomic<size_t> queued_{0};    // queue_.size(), readable without mu_
    std::atomic<size_t> spinning_{0};  // workers polling for work right now
    std::atomic<size_t> active_{0};    // run() calls in progress (encodes)
    size_t max_spinning_ = 0;
    size_t cores_ = 1;
    std::atomic<bool> stopping_{false};
    long owner_pid_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace vuv::embed
