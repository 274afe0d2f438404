// Emptying the store's hash containers between transactions.
#pragma once

#include <cstddef>

namespace vuv::store {

// Empties an unordered container. clear() keeps the bucket array and zeroes all of it at
// every call, so once one big transaction has grown a container to hundreds of thousands
// of buckets, every small transaction after it would pay for zeroing them (and a copy of
// the empty container for allocating as many). Past a small size the array is given back
// instead.
template <class HashContainer>
void clear_hash(HashContainer& c) {
    constexpr size_t KEEP_BUCKETS = 64;
    if (c.bucket_count() > KEEP_BUCKETS) {
        HashContainer().swap(c);
    } else {
        c.clear();
    }
}

}  // namespace vuv::store
