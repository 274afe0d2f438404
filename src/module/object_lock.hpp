// The lock of a native object that Python threads share (a page store, a vector index, an
// engine connection).
//
// Python code may run while a call holds it: an argument's iterator or __index__, a signal
// handler, a finaliser that an allocation sets off. That code may hand the GIL to another
// thread, or call back into the same object. Hence the two rules:
//  - a thread that finds the lock taken waits for it with the GIL released: waiting with
//    the GIL would deadlock against a holder that needs the GIL to go on;
//  - a call from the holder's own thread could never get the lock and is refused with
//    RuntimeError (the caller's message) instead of waiting on itself.
// The holder is recorded for exactly as long as it holds the lock (Held).
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "module/boundary.hpp"
#include "module/convert.hpp"

namespace vuv::py_boundary {

class ObjectLock {
public:
    // The lock, held: given back (and the holder forgotten) at the end of its scope or by
    // unlock(), whichever comes first. Move it into a scope that ends before the GIL is
    // taken again to give the lock back first.
    class Held {
    public:
        Held(Held&&) noexcept = default;
        Held& operator=(Held&&) = delete;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { unlock(); }

        void unlock() {
            if (!lock_.owns_lock()) return;
            holder_->store(std::thread::id(), std::memory_order_relaxed);
            lock_.unlock();
        }

    private:
        friend class ObjectLock;
        Held(std::unique_lock<std::mutex> lock, std::atomic<std::thread::id>* holder)
            : lock_(std::move(lock)), holder_(holder) {
            holder_->store(std::this_thread::get_id(), std::memory_order_relaxed);
        }

        std::unique_lock<std::mutex> lock_;
        std::atomic<std::thread::id>* holder_;
    };

    // For a call that holds the GIL. busy() gives the message of the RuntimeError that
    // refuses a call from the holder's own thread (built only then).
    template <class BusyMessage>
    Held lock(BusyMessage&& busy) {
        if (held_by_this_thread()) raise(PyExc_RuntimeError, std::string(std::forward<BusyMessage>(busy)()));
        return Held(lock_releasing_gil(mu_), &holder_);
    }

    // For a call that has released the GIL already. Nothing of Python runs between the
    // release and this call, so the holder's own thread arriving here is a broken invariant.
    Held lock_without_gil() {
        if (held_by_this_thread()) throw std::logic_error("an object lock was taken again by the thread holding it");
        return Held(std::unique_lock(mu_), &holder_);
    }

    // The lock when it is free at once; never waits.
    std::optional<Held> try_lock() {
        std::unique_lock lock(mu_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return Held(std::move(lock), &holder_);
    }

    // Only this thread can have recorded its own id, and only while it holds the lock.
    bool held_by_this_thread() const { return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::mutex mu_;
    std::atomic<std::thread::id> holder_{};
};

}  // namespace vuv::py_boundary
