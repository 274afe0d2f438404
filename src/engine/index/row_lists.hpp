// The row lists of keys that several rows share, kept out of line by the index hash maps:
// a slot holds one row key inline, or the number of its list here. A freed list's number is
// handed out again, so a table whose shared keys come and go does not grow the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vuv::engine {

class RowLists {
public:
    using RowKey = std::int64_t;

    size_t add(std::vector<RowKey> rows) {
        if (!free_.empty()) {
            const size_t n = free_.back();
            free_.pop_back();
            lists_[n] = std::move(rows);
            return n;
        }
        lists_.push_back(std::move(rows));
        return lists_.size() - 1;
    }

    void release(size_t n) {
        lists_[n] = {};
        free_.push_back(n);
    }

    std::vector<RowKey>& operator[](size_t n) { return lists_[n]; }
    const std::vector<RowKey>& operator[](size_t n) const { return lists_[n]; }

    void clear() {
        lists_.clear();
        free_.clear();
    }

    void shrink_to_fit() {
        for (auto& list : lists_) list.shrink_to_fit();
        lists_.shrink_to_fit();
    }

private:
    std::vector<std::vector<RowKey>> lists_;
    std::vector<size_t> free_;
};

}  // namespace vuv::engine
