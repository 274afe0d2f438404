// A set of page numbers kept in one flat array.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vuv::store {

// Open addressing with linear probing; page 0 is never a page, so it marks an empty slot.
// The pager's sets of changed and spilled pages hold one entry per page a transaction
// touches. As node-based sets they allocated and freed one small block per page, and after
// a transaction of tens of thousands of pages the allocator spent the next small commit
// (milliseconds) consolidating the freed blocks. Here a transaction's entries live in one
// array, and emptying the set frees at most that array.
class PageSet {
public:
    // True when the page was not in the set yet. Page 0 is never a member.
    bool insert(uint32_t page) {
        if (page == 0) return false;
        if ((size_ + 1) * 2 > slots_.size()) grow();
        size_t i = home(page);
        while (slots_[i] != 0) {
            if (slots_[i] == page) return false;
            i = (i + 1) & mask();
        }
        slots_[i] = page;
        ++size_;
        return true;
    }

    bool contains(uint32_t page) const { return page != 0 && find(page) != NOT_FOUND; }

    // True when the page was in the set.
    bool erase(uint32_t page) {
        if (page == 0) return false;
        size_t i = find(page);
        if (i == NOT_FOUND) return false;
        // Backward-shift deletion: later entries of the same probe run move up into the
        // hole unless their home slot lies after it, so no lookup ever stops early.
        for (size_t j = (i + 1) & mask(); slots_[j] != 0; j = (j + 1) & mask()) {
            const size_t k = home(slots_[j]);
            const bool stays = (i <= j) ? (i < k && k <= j) : (i < k || k <= j);
            if (!stays) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = 0;
        if (--size_ == 0) clear();  // a commit empties the set page by page
        return true;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Empties the set. A small array is kept for the next transaction (an empty set's slots
    // are all 0 already); a large one (grown by a big transaction) is given back, so small
    // transactions after it neither keep its memory nor pay for zeroing it.
    void clear() {
        if (slots_.size() > KEEP_SLOTS) {
            std::vector<uint32_t>().swap(slots_);
        } else if (size_ != 0) {
            std::fill(slots_.begin(), slots_.end(), 0u);
        }
        size_ = 0;
    }

    class const_iterator {
    public:
        const_iterator(const uint32_t* at, const uint32_t* end) : at_(at), end_(end) { skip(); }
        uint32_t operator*() const { return *at_; }
        const_iterator& operator++() {
            ++at_;
            skip();
            return *this;
        }
        bool operator==(const const_iterator& o) const { return at_ == o.at_; }

    private:
        void skip() {
            while (at_ != end_ && *at_ == 0) ++at_;
        }
        const uint32_t* at_;
        const uint32_t* end_;
    };
    const_iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
    const_iterator end() const { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }

private:
    static constexpr size_t NOT_FOUND = SIZE_MAX;
    static constexpr size_t MIN_SLOTS = 16;
    static constexpr size_t KEEP_SLOTS = 1024;

    size_t mask() const { return slots_.size() - 1; }
    // Fibonacci hashing: page numbers come in dense runs, which an identity hash would lay
    // into long probe runs as soon as two runs meet modulo the table size.
    size_t home(uint32_t page) const { return size_t((uint64_t(page) * 0x9E3779B97F4A7C15ull) >> shift_); }

    size_t find(uint32_t page) const {
        if (slots_.empty()) return NOT_FOUND;
        for (size_t i = home(page);; i = (i + 1) & mask()) {
            if (slots_[i] == page) return i;
            if (slots_[i] == 0) return NOT_FOUND;
        }
    }

    void grow() {
        std::vector<uint32_t> old;
        old.swap(slots_);
        const size_t n = old.empty() ? MIN_SLOTS : old.size() * 2;
        slots_.assign(n, 0u);
        shift_ = 64 - unsigned(std::countr_zero(n));
        size_ = 0;
        for (uint32_t p : old)
            if (p != 0) insert(p);
    }

    std::vector<uint32_t> slots_;  // a power of two in size, or empty
    size_t size_ = 0;
    unsigned shift_ = 64;  // 64 - log2(slots_.size())
};

}  // namespace vuv::store
