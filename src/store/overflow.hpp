// Overflow chains: a value longer than the inline limit (8157 bytes) lives whole in a
// chain of pages; its leaf cell keeps only the length and the first page.
//
// Overflow page: 0..3 next page (0 on the last), 4.. up to 8184 bytes of the value, zero
// up to the checksum trailer. Every page but the last is full, so a value of L bytes
// takes ceil(L / 8184) pages. The length lives only in the leaf cell.
#pragma once

#include "common/result.hpp"
#include "store/page_bytes.hpp"
#include "store/store_error.hpp"
#include "store/value.hpp"

#include <cstdint>
#include <span>

namespace vuv::store {

class Pager;

inline constexpr size_t OVERFLOW_DATA = USABLE_SIZE - 4;  // 8184: after the next-page field

Result<uint32_t, StoreError> write_overflow_chain(Pager& pager, std::span<const uint8_t> value);
// Reads the chain into out (replacing its content). scan=true reads without filling the
// page cache, for whole-tree walks.
Result<void, StoreError> read_overflow_chain_into(Pager& pager, uint32_t first, uint64_t declared, Bytes& out,
                                                  bool scan = false);
Result<Bytes, StoreError> read_overflow_chain(Pager& pager, uint32_t first, uint64_t declared, bool scan = false);
// Values up to this length may be read straight into storage of the declared length: a
// damaged cell can claim any length, so a longer one is collected as the chain delivers it.
inline constexpr uint64_t OVERFLOW_DIRECT_MAX = uint64_t{1} << 24;
// Reads the chain into dst, which holds declared bytes; on failure dst holds a prefix.
Result<void, StoreError> read_overflow_chain_to(Pager& pager, uint32_t first, uint64_t declared, uint8_t* dst,
                                                bool scan = false);
Result<void, StoreError> free_overflow_chain(Pager& pager, uint32_t first);

}  // namespace vuv::store
