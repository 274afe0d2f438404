// The freelist: pages released by deletes, merges and freed overflow chains, reused
// before the file grows. It is a chain of trunk pages, each listing up to 2045 free leaf
// pages; the header holds the first trunk (offset 32) and the number of free pages,
// trunks included (offset 36). The file never shrinks.
//
// Trunk page: 0..3 next trunk (0 on the last), 4..7 entry count k, 8.. k page numbers,
// zero up to the checksum trailer.
#pragma once

#include "common/result.hpp"
#include "store/page_bytes.hpp"
#include "store/store_error.hpp"
#include "store/value.hpp"

#include <cstdint>
#include <set>
#include <span>
#include <vector>

namespace vuv::store {

class Pager;

inline constexpr size_t TRUNK_CAPACITY = (USABLE_SIZE - 8) / 4;  // 2045

struct TrunkPage {
    uint32_t next = 0;
    std::vector<uint32_t> leaves;

    static Result<TrunkPage, StoreError> decode(std::span<const uint8_t> page);
    Bytes encode(size_t page_size = PAGE_SIZE) const;
};

// A free page (reused, content left as it was) or a new page at the end of the file.
Result<uint32_t, StoreError> alloc_page(Pager& pager);
// Puts page on the freelist; a page already on the head trunk is a double free.
Result<void, StoreError> free_page(Pager& pager, uint32_t page);
// Every trunk and leaf page on the freelist; fails on a cycle or an out-of-range trunk.
Result<std::set<uint32_t>, StoreError> freelist_pages(Pager& pager);

}  // namespace vuv::store
