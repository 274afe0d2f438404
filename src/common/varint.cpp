/*
 * Encodes and decodes the page store's varint: varint_len sizes a value, encode_varint writes its
 * groups most significant first using that size, and append_varint and decode_varint wrap them for
 * strings and spans.
 */
#include "common/varint.hpp"

namespace vuv {

namespace {
constexpr uint64_t NINE_BYTE_THRESHOLD = uint64_t{1} << 56;
}

size_t varint_len(uint64_t v) {
    if (v >= NINE_BYTE_THRESHOLD) return 9;
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

size_t encode_varint(uint64_t v, uint8_t* out) {
    if (v >= NINE_BYTE_THRESHOLD) {
        // For v = 2^56, high is 2^48 and the bytes are 80 C0 80 80 80 80 80 80 00.
        uint64_t high = v >> 8;  // 56 bits in eight 7-bit groups
        for (int i = 7; i >= 0; --i) {
            out[7 - i] = static_cast<uint8_t>(((high >> (7 * i)) & 0x7F) | 0x80);
        }
        out[8] = static_cast<uint8_t>(v & 0xFF);
        return 9;
    }
    size_t n = varint_len(v);
    for (size_t i = 0; i < n; ++i) {
        size_t shift = 7 * (n - 1 - i);
        uint8_t b = static_cast<uint8_t>((v >> shift) & 0x7F);
        if (i + 1 < n) b |= 0x80;
        out[i] = b;
    }
    return n;
}

void append_varint(std::string& out, uint64_t v) {
    uint8_t tmp[VARINT_MAX_LEN];
    size_t n = encode_varint(v, tmp);
    out.append(reinterpret_cast<const char*>(tmp), n);
}

std::optional<VarintRead> decode_varint(std::span<const uint8_t> buf) {
    uint64_t v = 0;
    // Eight bytes with the high bit set mean the nine-byte form, whose last byte supplies a full 8
    // bits.
    for (size_t i = 0; i < 8; ++i) {
        if (i >= buf.size()) return std::nullopt;
        uint8_t b = buf[i];
        v = (v << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) return VarintRead{v, i + 1};
    }
    if (buf.size() < 9) return std::nullopt;
    v = (v << 8) | buf[8];
    return VarintRead{v, 9};
}

}  // namespace vuv
