// The variable-length integer of the page store's cells and of the record format.
//
// An unsigned 64-bit value takes 1 to 9 bytes, most significant group first. Below 2^56
// it uses as many 7-bit groups as it needs, the high bit set on every byte but the last.
// From 2^56 on it takes 9 bytes: eight 7-bit groups carrying bits 63..8 (high bit set),
// then one whole byte carrying bits 7..0. Signed keys are written as their two's-complement
// pattern, so every negative key takes 9 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vuv {

inline constexpr size_t VARINT_MAX_LEN = 9;
// The text of the integrity error raised by a varint that runs past its buffer.
inline constexpr const char* VARINT_TOO_SHORT = "varint: buffer too short";

struct VarintRead {
    uint64_t value;
    size_t len;  // bytes consumed
};

// Number of bytes the encoding of v takes.
size_t varint_len(uint64_t v);

// Writes the encoding of v at out (room for VARINT_MAX_LEN bytes); returns its length.
size_t encode_varint(uint64_t v, uint8_t* out);

// Appends the encoding of v.
void append_varint(std::string& out, uint64_t v);

// Decodes one varint from the front of buf; nullopt when the buffer ends first.
std::optional<VarintRead> decode_varint(std::span<const uint8_t> buf);

}  // namespace vuv
