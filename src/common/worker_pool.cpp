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

    void submit(const std::shared_ptr<ParallelJob>& job, size_t copies) {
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
            std::shared_ptr<ParallelJob> job;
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
            if (job) job->help();
        }
    }

    std::mutex mu_;
    std::atomic<size_t> queued_{0};  // queue_.size(), readable without mu_
    std::condition_variable cv_;
    std::deque<std::shared_ptr<ParallelJob>> queue_;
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

ParallelJob::ParallelJob(const std::function<void(size_t)>& task, size_t n_tasks)
    : task_(&task), n_tasks_(n_tasks), caller_cpu_(sched_getcpu()) {}

void ParallelJob::run_some() {
    const bool prev = t_inside_task;
    t_inside_task = true;
    for (;;) {
        const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= n_tasks_) break;
        try {
            (*task_)(i);
        } catch (...) {
            std::lock_guard lock(mu_);
            if (!error_) error_ = std::current_exception();
        }
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == n_tasks_) {
            std::lock_guard lock(mu_);
            finished_.notify_all();
        }
    }
    t_inside_task = prev;
}

void ParallelJob::wait(std::chrono::microseconds spin) {
    auto all_done = [this] { return done_.load(std::memory_order_acquire) == n_tasks_; };
    if (!poll_for(spin, all_done)) {
        std::unique_lock lock(mu_);
        finished_.wait(lock, all_done);
    }
    std::lock_guard lock(mu_);
    if (error_) std::rethrow_exception(error_);
}

bool ParallelJob::running_task_on_this_thread() { return t_inside_task; }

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
    auto job = std::make_shared<ParallelJob>(task, n_tasks);
    pool.submit(job, std::min(pool.workers(), n_tasks - 1));
    job->run_some();
    job->wait(SPIN);
}

}  // namespace vuv
