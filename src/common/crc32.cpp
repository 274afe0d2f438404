#include "common/crc32.hpp"

#include <libdeflate.h>

namespace vuv {

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
    // libdeflate answers a null buffer with the initial value 0, whatever crc was: an empty
    // piece (an empty std::vector has no buffer) would otherwise restart the checksum.
    if (len == 0) return crc;
    return libdeflate_crc32(crc, data, len);
}

namespace {

// Polynomials over GF(2) modulo the CRC polynomial, in the CRC's reflected bit order (the
// top bit is x^0).
constexpr uint32_t POLY = 0xEDB88320u;
constexpr uint32_t X0 = 0x80000000u;  // the polynomial 1

uint32_t mul_mod(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t bit = X0; bit != 0; bit >>= 1) {
        if (a & bit) product ^= b;
        b = (b & 1) ? (b >> 1) ^ POLY : b >> 1;  // b *= x
    }
    return product;
}

// x^(8 * bytes) mod POLY, by squaring: x^(2^k) for k = 3, 4, ... picks the set bits of bytes.
uint32_t x_pow_8n(uint64_t bytes) {
    uint32_t result = X0;
    uint32_t square = X0 >> 8;  // x^8
    for (; bytes != 0; bytes >>= 1) {
        if (bytes & 1) result = mul_mod(result, square);
        square = mul_mod(square, square);
    }
    return result;
}

}  // namespace

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) {
    // The pre- and post-inversion of the CRC cancel out across the join, so CRC(A B) is
    // CRC(A) shifted past len_b zero bytes, plus CRC(B).
    return mul_mod(crc_a, x_pow_8n(len_b)) ^ crc_b;
}

}  // namespace vuv
