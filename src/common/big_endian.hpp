// Big-endian integers in byte buffers, the byte order of every on-disk format here. The
// buffers are unaligned; memcpy plus a byte swap compiles to one load or store.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace vuv {

namespace detail {

template <class U>
constexpr U to_big_endian(U v) {
    if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
    return v;
}

template <class U>
U load_big_endian(const uint8_t* p) {
    U v;
    std::memcpy(&v, p, sizeof v);
    return to_big_endian(v);
}

template <class U>
void store_big_endian(uint8_t* p, U v) {
    v = to_big_endian(v);
    std::memcpy(p, &v, sizeof v);
}

}  // namespace detail

inline uint16_t load_be16(const uint8_t* p) { return detail::load_big_endian<uint16_t>(p); }
inline uint32_t load_be32(const uint8_t* p) { return detail::load_big_endian<uint32_t>(p); }
inline uint64_t load_be64(const uint8_t* p) { return detail::load_big_endian<uint64_t>(p); }

inline void store_be16(uint8_t* p, uint16_t v) { detail::store_big_endian(p, v); }
inline void store_be32(uint8_t* p, uint32_t v) { detail::store_big_endian(p, v); }
inline void store_be64(uint8_t* p, uint64_t v) { detail::store_big_endian(p, v); }

}  // namespace vuv
