// Page geometry and the big-endian helpers shared by every page format of the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace vuv::store {

inline constexpr uint32_t PAGE_SIZE = 8192;
// Bytes 0..8187 belong to the page formats; 8188..8191 hold the CRC-32 trailer.
inline constexpr uint32_t USABLE_SIZE = PAGE_SIZE - 4;
inline constexpr uint32_t TRAILER_OFFSET = USABLE_SIZE;

// Header (page 1) field offsets.
inline constexpr size_t HDR_MAGIC = 0;
inline constexpr size_t HDR_PAGE_SIZE = 16;
inline constexpr size_t HDR_JOURNAL_MODE = 18;
inline constexpr size_t HDR_JOURNAL_MODE_COPY = 19;
inline constexpr size_t HDR_DB_SIZE = 28;
inline constexpr size_t HDR_FREELIST_HEAD = 32;
inline constexpr size_t HDR_FREELIST_COUNT = 36;

// A new database: the header and the two pages reserved for the layer above.
inline constexpr uint32_t FRESH_DB_PAGES = 3;

inline constexpr uint8_t JOURNAL_MODE_ROLLBACK = 1;
inline constexpr uint8_t JOURNAL_MODE_WAL = 2;

// "TORVO storage 1" followed by one zero byte.
inline constexpr char DB_MAGIC[16] = "TORVO storage 1";

// A page image: always exactly PAGE_SIZE bytes when it comes from or goes to the pager.
using PageImage = std::vector<uint8_t>;

inline uint32_t get_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint16_t get_be16(const uint8_t* p) { return uint16_t((uint16_t(p[0]) << 8) | p[1]); }
inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// CRC-32 of bytes 0..8187 of a page image.
uint32_t page_checksum(const uint8_t* page);
// Writes the trailer of a PAGE_SIZE image.
void stamp_page_trailer(uint8_t* page);
// The trailer as stored (big-endian at 8188).
inline uint32_t stored_page_checksum(const uint8_t* page) { return get_be32(page + TRAILER_OFFSET); }

}  // namespace vuv::store
