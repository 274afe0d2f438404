#include "vec/top_k.hpp"

#include <algorithm>

namespace vuv::vec {

namespace {
// Heap order: "a below b" when a comes before b, so the front is the worst kept one.
struct HeapLess {
    bool operator()(const Candidate& a, const Candidate& b) const { return candidate_before(a, b); }
};
}  // namespace

TopK::TopK(size_t k, size_t max_candidates) : k_(k) { heap_.reserve(std::min(k, max_candidates)); }

void TopK::push(float distance, uint64_t slot) {
    heap_.push_back({distance, slot});
    std::push_heap(heap_.begin(), heap_.end(), HeapLess{});
}

void TopK::replace_top(float distance, uint64_t slot) {
    std::pop_heap(heap_.begin(), heap_.end(), HeapLess{});
    heap_.back() = {distance, slot};
    std::push_heap(heap_.begin(), heap_.end(), HeapLess{});
}

std::vector<Candidate> TopK::take_sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), HeapLess{});
    return std::move(heap_);
}

}  // namespace vuv::vec
