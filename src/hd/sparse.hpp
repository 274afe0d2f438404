// Sparse hypervectors: a set of K = 20 active positions out of D = 2048, passed as a list
// of 16-bit values. Inputs are taken as they come (any length, order, duplicates, values
// up to 65535); every result is sorted ascending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vuv::hd {

inline constexpr uint32_t SPARSE_DIM = 2048;
inline constexpr size_t SPARSE_K = 20;

using SparseHv = std::vector<uint16_t>;
using SparseView = std::span<const uint16_t>;

// Seed of the padding for the operand pair (a, b): seed_from_str("sparse-pad",
// "[a sorted]|[b sorted]"), each list written as "[v1, v2, ...]" with duplicates kept.
uint64_t sparse_pad_seed(SparseView a, SparseView b);

// Union of a and b: its 20 smallest values, or all of it padded to 20.
SparseHv sparse_bind(SparseView a, SparseView b);
// Distinct values of bound not in key: the 20 smallest, or all of them padded to 20.
SparseHv sparse_unbind(SparseView bound, SparseView key);
// The 20 most frequent values (ties to the smaller value), ascending; no padding.
SparseHv sparse_bundle(std::span<const SparseView> hvs);
// Every value v becomes (v + shift mod 2048) mod 2048; duplicates stay.
SparseHv sparse_permute(SparseView hv, int64_t shift);
// Jaccard index of the two value sets; 0.0 when both are empty.
double sparse_similarity(SparseView a, SparseView b);

}  // namespace vuv::hd
