// CRC-32 of zlib and PNG (reflected polynomial 0xEDB88320, initial value and final XOR
// all ones), computed by libdeflate with carry-less multiplication where the CPU has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vuv {

// Continues a CRC: pass the previous result (0 to start) to checksum data in pieces.
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);

// The CRC of A followed by B, from crc_a = CRC(A), crc_b = CRC(B) and B's length, so
// pieces of one buffer can be checksummed on different threads.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b);

inline uint32_t crc32(const void* data, size_t len) { return crc32_update(0, data, len); }
inline uint32_t crc32(std::span<const uint8_t> data) { return crc32(data.data(), data.size()); }
inline uint32_t crc32(std::string_view data) { return crc32(data.data(), data.size()); }

}  // namespace vuv
