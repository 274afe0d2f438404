#include "common/worker_pool.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vuv {

namespace {

thread_local bool t_inside_task = false;

// How long a caller whose last tasks run elsewhere polls before it sleeps on the job's
// condition variable. Waking a sleeping thread costs tens of microseconds (more on a busy
// machine), and the other threads' last tasks end within about one task's time of the
// caller's.
constexpr auto SPIN = std::chrono::microseconds(50);

// How long a worker that has just run tasks keeps polling for the next job before it
// sleeps. Callers that loop (a projection per embedding, a query per vector) leave gaps
// of a few to a few hundred microseconds between jobs, and a worker woken from sleep can
// arrive after the caller has claimed every task: on a virtual machine the idle core is
// halted and its wake can take longer than a whole job, and the woken worker may be put
// on its caller's core and wait there. So the worker stays awake across such gaps, as
// BLAS thread pools do, but for a few milliseconds only: an idle process burns no CPU
// after that. It yields the core every YIELD_EVERY while it polls: on a busy machine the
// scheduler often puts it on its caller's core, and a poll that kept the core would hold
// the caller up for the whole time slice.
constexpr auto IDLE_SPIN = std::chrono::milliseconds(2);
constexpr auto YIELD_EVERY = std::chrono::microseconds(20);

// Polls ready() until it holds or `limit` has passed, yielding the core between short
// polls; returns whether it holds.
template <class Ready>
bool poll_yielding(std::chrono::microseconds limit, const Ready& ready) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (poll_for(YIELD_EVERY, ready)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
}

// One parallel_for call: tasks are claimed by index from a shared counter.
struct Job {
    const std::function<void(size_t)>* task;
    size_t n_tasks;
    int caller_cpu = -1;  // where the caller ran when it handed the job out
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::mutex mu;
    std::condition_variable finished;
    std::exception_ptr error;

    // Whether every task has been taken (the caller or another worker got there first).
    bool all_claimed() const { return next.load(std::memory_order_relaxed) >= n_tasks; }

    // Claims and runs tasks until none are left; whoever finishes the last one wakes the
    // waiting caller.
    void run_some() {
        bool prev = t_inside_task;
        t_inside_task = true;
        for (;;) {
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n_tasks) break;
            try {
                (*task)(i);
            } catch (...) {
                std::lock_guard lock(mu);
                if (!error) error = std::current_exception();
            }
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n_tasks) {
                std::lock_guard lock(mu);
                finished.notify_all();
            }
        }
        t_inside_task = prev;
    }
};

class Pool {
public:
    explicit Pool(size_t n_workers) {
        for (size_t i = 0; i < n_workers; ++i) threads_.emplace_back([this] { worker(); });
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    // Never destroyed: the pool lives for the process (its threads would otherwise race
    // interpreter shutdown), see global_pool().

    size_t workers() const { return threads_.size(); }

    void submit(const std::shared_ptr<Job>& job, size_t copies) {
        {
            std::lock_guard lock(mu_);
            for (size_t i = 0; i < copies; ++i) queue_.push_back(job);
            queued_.store(queue_.size(), std::memory_order_release);
        }
        cv_.notify_all();
    }

private:
    void worker() {
        for (;;) {
            std::shared_ptr<Job> job;
            poll_yielding(IDLE_SPIN, [this] { return queued_.load(std::memory_order_acquire) != 0; });
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return !queue_.empty(); });
                // A worker that was kept from running finds the jobs of calls that
                // finished without it; they are dropped in one go.
                while (!queue_.empty() && queue_.front()->all_claimed()) queue_.pop_front();
                if (!queue_.empty()) {
                    job = std::move(queue_.front());
                    queue_.pop_front();
                }
                queued_.store(queue_.size(), std::memory_order_release);
            }
            if (job) {
                step_off_core(job->caller_cpu);
                job->run_some();
            }
        }
    }

    std::mutex mu_;
    std::atomic<size_t> queued_{0};  // queue_.size(), readable without mu_
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::vector<std::thread> threads_;
};

std::mutex g_pool_mu;
Pool* g_pool = nullptr;
pid_t g_pool_pid = 0;

Pool& global_pool() {
    std::lock_guard lock(g_pool_mu);
    // After fork() the child has the pool object but none of its threads: start afresh
    // (the old object is abandoned, its mutexes may be held by threads that are gone).
    if (g_pool == nullptr || g_pool_pid != getpid()) {
        size_t n = usable_cores();
        g_pool = new Pool(n > 1 ? n - 1 : 0);  // the caller is the remaining thread
        g_pool_pid = getpid();
    }
    return *g_pool;
}

}  // namespace

size_t usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max<size_t>(1, CPU_COUNT(&set));
    return std::max<size_t>(1, std::thread::hardware_concurrency());
}

void step_off_core(int caller_cpu) {
    if (caller_cpu < 0 || sched_getcpu() != caller_cpu) return;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t others = allowed;
    CPU_CLR(caller_cpu, &others);
    if (CPU_COUNT(&others) == 0) return;  // one usable core: nowhere to go
    if (sched_setaffinity(0, sizeof others, &others) != 0) return;
    sched_setaffinity(0, sizeof allowed, &allowed);
}

void parallel_for(size_t n_tasks, const std::function<void(size_t)>& task) {
    if (n_tasks == 0) return;
    if (n_tasks == 1 || t_inside_task) {
        for (size_t i = 0; i < n_tasks; ++i) task(i);
        return;
    }
    Pool& pool = global_pool();
    auto job = std::make_shared<Job>();
    job->task = &task;
    job->n_tasks = n_tasks;
    job->caller_cpu = sched_getcpu();
    pool.submit(job, std::min(pool.workers(), n_tasks - 1));
    job->run_some();
    if (!poll_for(SPIN, [&] { return job->done.load(std::memory_order_acquire) == n_tasks; })) {
        std::unique_lock lock(job->mu);
        job->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == n_tasks; });
    }
    if (job->error) std::rethrow_exception(job->error);
}

}  // namespace vuv
