#include "embed/pool.hpp"

#include "common/worker_pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

namespace vuv::embed {

namespace {

thread_local const EmbedPool* t_pool = nullptr;

// How long a worker without work, or a caller waiting for its helpers, polls before it
// sleeps while an encode runs: longer than the serial stretch between two parallel steps
// of a forward pass and than the usual imbalance between the two halves of a step (a
// layer normalisation of 512 rows takes well under this), yet bounded, so a thread whose
// encode is stalled elsewhere does not hold a core for long.
constexpr auto SPIN = std::chrono::microseconds(2000);

}  // namespace

EmbedResult<std::unique_ptr<EmbedPool>> EmbedPool::start(size_t n_threads) {
    std::unique_ptr<EmbedPool> pool(new EmbedPool());
    pool->owner_pid_ = static_cast<long>(getpid());
    pool->cores_ = vuv::usable_cores();
    pool->max_spinning_ = pool->cores_ - 1;
    try {
        for (size_t i = 0; i < n_threads; ++i) {
            pool->threads_.emplace_back([p = pool.get(), i] { p->worker(i); });
            // Named here as well as in the thread, so the name is in place on return.
            std::string name = "embed-" + std::to_string(i);
            pthread_setname_np(pool->threads_.back().native_handle(), name.c_str());
        }
    } catch (const std::system_error& e) {
        return fail(EmbedError::thread_pool(std::string("cannot start a worker thread: ") + e.what()));
    }  // the destructor joins the threads that did start
    return pool;
}

EmbedPool::~EmbedPool() {
    if (!usable()) {
        // After fork() the threads exist only in the parent: they can be neither joined
        // nor detached from here, so their handles are parked for the life of the process
        // (a deliberate, bounded leak; destroying a joinable std::thread would abort).
        static auto* parked = new std::vector<std::thread>();  // never freed, see above
        for (auto& t : threads_) parked->push_back(std::move(t));
        return;
    }
    {
        std::lock_guard lock(mu_);
        stopping_.store(true);
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

bool EmbedPool::on_pool_thread() const { return t_pool == this; }

bool EmbedPool::usable() const { return static_cast<long>(getpid()) == owner_pid_; }

void EmbedPool::worker(size_t index) {
    std::string name = "embed-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.c_str());
    t_pool = this;
    for (;;) {
        std::function<void()> job;
        // Poll only while some encode may hand out another step; an idle pool sleeps. A
        // thread counted in spinning_ always looks at the queue under the lock before it
        // sleeps, which is what lets parallel_for skip the wake-up for it.
        if (active_.load(std::memory_order_acquire) != 0) {
            if (spinning_.fetch_add(1) < max_spinning_)
                poll_for(SPIN, [this] {
                    return queued_.load(std::memory_order_acquire) != 0 || stopping_.load() ||
                           active_.load(std::memory_order_acquire) == 0;
                });
            spinning_.fetch_sub(1);
        }
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping and drained
            job = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_release);
        }
        job();
    }
}

void EmbedPool::run(const std::function<void()>& fn) {
    if (on_pool_thread() || !usable()) {
        fn();
        return;
    }
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
    };
    auto state = std::make_shared<Done>();
    active_.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard lock(mu_);
        queue_.push_back([this, state, &fn] {
            try {
                fn();
            } catch (...) {
                state->error = std::current_exception();
            }
            active_.fetch_sub(1, std::memory_order_acq_rel);
            std::lock_guard l(state->mu);
            state->done = true;
            state->cv.notify_all();
        });
        queued_.store(queue_.size(), std::memory_order_release);
    }
    cv_.notify_one();
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->done; });
    if (state->error) std::rethrow_exception(state->error);
}

void EmbedPool::parallel_for(size_t n, const std::function<void(size_t)>& task) {
    if (n == 0) return;
    if (n == 1 || !usable()) {
        for (size_t i = 0; i < n; ++i) task(i);
        return;
    }
    // A helper that starts after every index is claimed touches nothing but the job,
    // which it keeps alive.
    auto job = std::make_shared<ParallelJob>(task, n);
    // More helpers than other cores would only share those cores with the threads already
    // working (the tasks are claimed from a counter, so fewer threads still run them all).
    size_t helpers = std::min({n - 1, threads_.size(), cores_ - 1});
    if (helpers == 0) {
        job->run_some();
        job->wait(SPIN);
        return;
    }
    {
        std::lock_guard lock(mu_);
        for (size_t h = 0; h < helpers; ++h) queue_.push_front([job] { job->help(); });
        queued_.store(queue_.size(), std::memory_order_release);
    }
    // Wake a sleeper only for the helpers no polling worker will take: a thread woken for
    // nothing would poll on the cores the helpers need. (A poller that gives up instead
    // finds the work under the lock before it sleeps, so no work is left unclaimed.)
    size_t polling = spinning_.load(std::memory_order_acquire);
    for (size_t h = polling; h < helpers; ++h) cv_.notify_one();
    job->run_some();
    job->wait(SPIN);
}

}  // namespace vuv::embed
