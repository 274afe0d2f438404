// ScratchVector: a std::vector for the large, short-lived buffers of an index build (row
// records gathered by a scan, sort scratch). Buffers of 256 KiB or more are mapped from
// the system and unmapped when freed, so a build's scratch goes back to the system at once
// instead of staying in the allocator's free lists as resident memory the process no
// longer uses. Smaller ones come from the ordinary allocator.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <vector>

namespace vuv::engine {

template <class T>
struct ScratchAllocator {
    using value_type = T;
    static constexpr size_t MAPPED_FROM = size_t{256} << 10;

    ScratchAllocator() = default;
    template <class U>
    ScratchAllocator(const ScratchAllocator<U>&) {}

    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < MAPPED_FROM) return static_cast<T*>(::operator new(bytes));
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < MAPPED_FROM) {
            ::operator delete(p);
        } else {
            ::munmap(p, bytes);
        }
    }
    template <class U>
    bool operator==(const ScratchAllocator<U>&) const {
        return true;
    }
};

template <class T>
using ScratchVector = std::vector<T, ScratchAllocator<T>>;

}  // namespace vuv::engine
