// Fourier holographic reduced representation: a hypervector is a byte string whose byte k
// stands for the phase angle (k / 256) * 2*pi. Binding adds phases, unbinding subtracts
// them, bundling superposes the unit phasors and quantises the angle of the sum.
#pragma once

#include "common/result.hpp"
#include "hd/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vuv::hd {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The dimension fhrr_bundle insists on (the other operations take any length).
inline constexpr size_t FHRR_DIM = 10000;

// The phase of byte k in double precision: k scaled by 2^-8 first, then times 2*pi.
double fhrr_phase(uint8_t k);

Result<Bytes, HvError> fhrr_bind(ByteView a, ByteView b);
Result<Bytes, HvError> fhrr_unbind(ByteView bound, ByteView key);

// Fails on the first item (in list order) whose length is not FHRR_DIM.
Result<void, HvError> fhrr_bundle_check(std::span<const ByteView> items);

// Writes the bundle of already checked items into out (FHRR_DIM bytes). Pure native work;
// the binding runs it without the GIL.
void fhrr_bundle_into(std::span<const ByteView> items, uint8_t* out);

Result<Bytes, HvError> fhrr_bundle(std::span<const ByteView> items);

Bytes fhrr_permute(ByteView hv, int64_t shift);
double fhrr_similarity(ByteView a, ByteView b);

// Euclidean remainder of shift by n (n > 0): the result is in [0, n).
uint64_t euclid_mod(int64_t shift, uint64_t n);

}  // namespace vuv::hd
