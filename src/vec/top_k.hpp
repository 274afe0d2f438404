// Bounded selection of the k best candidates of one scan.
//
// The order is ascending distance with ties going to the lower slot, which is what a
// stable sort of the candidates in slot order gives. A NaN distance (only a vector with an
// infinite component produces one) sorts after every number, so one broken vector cannot
// push real neighbours out of the result.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vuv::vec {

struct Candidate {
    float distance;
    uint64_t slot;
};

// True when a comes before b in the result order.
inline bool candidate_before(const Candidate& a, const Candidate& b) {
    const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
    if (an != bn) return bn;
    if (!an && a.distance != b.distance) return a.distance < b.distance;
    return a.slot < b.slot;
}

// Keeps the k first candidates in a max-heap (the worst kept one on top).
class TopK {
public:
    // Reserves room for min(k, max_candidates) entries: nothing else is allocated.
    TopK(size_t k, size_t max_candidates);

    // Offers a candidate; slots must arrive in ascending order within one TopK.
    void offer(float distance, uint64_t slot) {
        if (heap_.size() < k_) {
            push(distance, slot);
        } else if (k_ != 0 && candidate_before({distance, slot}, heap_.front())) {
            replace_top(distance, slot);
        }
    }

    // False when none of the n distances can enter, whatever their (later) slots: k is 0,
    // or the heap is full, its worst entry is a number, and no distance is below it (a
    // later slot loses a tie, and a NaN loses to a number). A scan skips a group of
    // candidates with one comparison per lane instead of offering each.
    bool may_admit(const float* d, size_t n) const {
        if (heap_.size() < k_) return true;
        if (k_ == 0) return false;
        const float worst = heap_.front().distance;
        if (std::isnan(worst)) return true;
        bool any = false;
        for (size_t i = 0; i < n; ++i) any |= d[i] < worst;
        return any;
    }

    // The kept candidates in result order; the TopK is left empty.
    std::vector<Candidate> take_sorted();

private:
    void push(float distance, uint64_t slot);
    void replace_top(float distance, uint64_t slot);

    size_t k_;
    std::vector<Candidate> heap_;
};

}  // namespace vuv::vec
