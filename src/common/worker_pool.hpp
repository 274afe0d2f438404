// The process-wide worker pool for data-parallel loops (vector index scans, graph
// distance and centrality sweeps). It starts on first use; a caller that hands work to it
// waits until every task has run, and helps run them meanwhile, so a loop on a one-core
// machine still makes progress. The pool never runs work on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace vuv {

// Runs task(i) for every i in [0, n_tasks), spread over the pool, and returns when all
// have finished. An exception thrown by a task is rethrown here (the first one wins; the
// other tasks still run to completion so no task outlives the call). Called from inside
// a task, it runs the nested loop inline rather than waiting on its own pool.
void parallel_for(size_t n_tasks, const std::function<void(size_t)>& task);

// The cores this process may run on (its affinity mask: a container or `taskset` gives it
// fewer than the machine has), at least 1. Pools size themselves by it: a thread more than
// there are cores only takes turns with the others.
size_t usable_cores();

// Called by a pool thread that is about to help a caller which ran on caller_cpu (-1:
// unknown). A thread woken by its caller is usually put on the caller's own core (the
// scheduler favours the waker's warm cache), and the two then take turns on it while
// another core idles: the balancer leaves two cache-hot threads where they are for many
// milliseconds, so a loop of short calls ran at one thread's speed. A thread that finds
// itself there moves off: narrowing its allowed cores to exclude the caller's migrates it
// at once, and restoring them right after leaves it free to move again. Only where the
// thread runs changes, never which tasks run, so results are the same.
void step_off_core(int caller_cpu);

// One data-parallel loop handed to a pool: task(i) for every i in [0, n_tasks), the
// indices claimed from a shared counter by the caller and by whichever pool threads join
// it, so any number of threads (none included) runs every task exactly once. Which thread
// runs a task never changes what the task computes. Pool threads hold the job by
// shared_ptr: one that joins after every index was claimed still reads the counter.
class ParallelJob {
public:
    // task must outlive the job's wait().
    ParallelJob(const std::function<void(size_t)>& task, size_t n_tasks);
    ParallelJob(const ParallelJob&) = delete;
    ParallelJob& operator=(const ParallelJob&) = delete;

    // Whether every task has been taken (the caller or another thread got there first).
    bool all_claimed() const { return next_.load(std::memory_order_relaxed) >= n_tasks_; }

    // Claims and runs tasks until none are left; whoever finishes the last one wakes the
    // waiting caller. An exception a task throws is kept for wait() (the first one wins)
    // and the other tasks still run, so no task outlives the loop.
    void run_some();

    // What a pool thread does with a job it was handed: moves off the caller's core (see
    // step_off_core), then runs tasks like the caller.
    void help() {
        step_off_core(caller_cpu_);
        run_some();
    }

    // For the caller, after its own run_some(): polls for `spin`, then sleeps until every
    // task has finished, and rethrows the first task's exception.
    void wait(std::chrono::microseconds spin);

    // True on a thread while it runs a task of any job: a loop started there runs inline
    // rather than waiting on a pool whose threads may all be waiting on it.
    static bool running_task_on_this_thread();

private:
    const std::function<void(size_t)>* task_;
    size_t n_tasks_;
    int caller_cpu_;  // where the caller ran when it made the job (-1: unknown)
    std::atomic<size_t> next_{0};
    std::atomic<size_t> done_{0};
    std::mutex mu_;
    std::condition_variable finished_;
    std::exception_ptr error_;  // guarded by mu_
};

// Polls ready() with a pause between checks until it holds or `limit` has passed, and
// returns whether it holds: the bounded wait a pool thread makes before it sleeps, since
// waking a sleeping thread costs tens of microseconds (more on a busy machine).
template <class Ready>
bool poll_for(std::chrono::microseconds limit, const Ready& ready) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#else
            std::this_thread::yield();
#endif
        }
        if (std::chrono::steady_clock::now() >= deadline) return ready();
    }
}

}  // namespace vuv
