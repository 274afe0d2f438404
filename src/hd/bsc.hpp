// Binary spatter codes: packed bit vectors, bit p in byte p / 8 under mask 0x80 >> (p % 8)
// (most significant bit first). Bind is XOR, bundle is the bitwise majority with ties set,
// permute rotates the bit string, similarity is Hamming distance or its cosine form.
#pragma once

#include "common/result.hpp"
#include "hd/error.hpp"
#include "hd/fhrr.hpp"  // Bytes, ByteView, euclid_mod

#include <cstddef>
#include <cstdint>
#include <span>

namespace vuv::hd {

Result<Bytes, HvError> bsc_bind(ByteView a, ByteView b);

// Checks d (a multiple of 8) and every item's length (d / 8 bytes), in that order.
Result<void, HvError> bsc_bundle_check(std::span<const ByteView> items, uint64_t d);

// Majority of already checked items into out (n_bytes = d / 8). An output bit is set when
// 2 * (items with the bit set) >= items.size(); no items give all zeros. Pure native
// work; the binding runs it without the GIL.
void bsc_bundle_into(std::span<const ByteView> items, size_t n_bytes, uint8_t* out);

Result<Bytes, HvError> bsc_bundle(std::span<const ByteView> items, uint64_t d);

// The majority by the plain rule, one bit at a time: the reference the word path must
// agree with (used by the tail bytes and by the tests).
void bsc_bundle_bitwise(std::span<const ByteView> items, size_t first_byte, size_t n_bytes, uint8_t* out);

Bytes bsc_permute(ByteView hv, int64_t shift);

// Number of differing bits of two equally long byte strings.
uint64_t popcount_xor(const uint8_t* a, const uint8_t* b, size_t n);

double bsc_hamming(ByteView a, ByteView b);
double bsc_cosine_packed(ByteView a, ByteView b);

}  // namespace vuv::hd
