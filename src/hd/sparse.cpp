/*
 * Implements the sparse hypervector operations on sets of positions. Bind and unbind build an
 * ascending set of distinct values and pass it to cut_or_pad, which keeps the K smallest or fills
 * the set from a SplitMix64 stream. That stream's seed is built from both operands' sorted text,
 * so the same operands always pad the same way. Bundle counts values across all inputs and keeps
 * the most frequent; permute rotates values modulo the dimension; similarity walks two sorted sets
 * together to count the values they share.
 */
#include "hd/sparse.hpp"

#include "hd/seed.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace vuv::hd {

namespace {

// Duplicates are kept, so the pad seed tells [1, 1] apart from [1].
SparseHv sorted_copy(SparseView v) {
    SparseHv s(v.begin(), v.end());
    std::sort(s.begin(), s.end());
    return s;
}

// Ascending and distinct, which cut_or_pad's lower_bound insertion relies on.
SparseHv sorted_set(SparseView v) {
    SparseHv s = sorted_copy(v);
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
}

// Writes "[1, 3]"; an empty list gives "[]".
std::string bracketed(const SparseHv& sorted) {
    std::string out = "[";
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(sorted[i]);
    }
    out += "]";
    return out;
}

// Cuts an ascending set to K, or fills it to K from the generator seeded by (a, b). The
// generator's candidates lie in [0, 2048), so a set short of K always fills.
SparseHv cut_or_pad(SparseHv set, SparseView a, SparseView b) {
    if (set.size() >= SPARSE_K) {
        // The set is ascending, so resizing keeps its K smallest values.
        set.resize(SPARSE_K);
        return set;
    }
    SplitMix64 gen(sparse_pad_seed(a, b));
    while (set.size() < SPARSE_K) {
        // Masking the low 11 bits gives a candidate in [0, 2047], whatever the range of the input
        // values.
        const auto candidate = static_cast<uint16_t>(gen.next() & 0x7FF);
        auto at = std::lower_bound(set.begin(), set.end(), candidate);
        // A candidate already present is skipped, so the set stays sorted and distinct and the
        // loop draws until K values are held.
        if (at == set.end() || *at != candidate) set.insert(at, candidate);
    }
    return set;
}

}  // namespace

uint64_t sparse_pad_seed(SparseView a, SparseView b) {
    // For a = {3, 1} and b empty, the hashed text is "sparse-pad:[1, 3]|[]".
    return seed_from_str("sparse-pad", bracketed(sorted_copy(a)) + "|" + bracketed(sorted_copy(b)));
}

SparseHv sparse_bind(SparseView a, SparseView b) {
    SparseHv all(a.begin(), a.end());
    all.insert(all.end(), b.begin(), b.end());
    // The seed is taken from the original a and b, not from their union.
    return cut_or_pad(sorted_set(all), a, b);
}

SparseHv sparse_unbind(SparseView bound, SparseView key) {
    const SparseHv keys = sorted_set(key);
    SparseHv rest;
    // Iterating the sorted set keeps rest ascending and distinct, as cut_or_pad requires.
    for (uint16_t v : sorted_set(bound)) {
        if (!std::binary_search(keys.begin(), keys.end(), v)) rest.push_back(v);
    }
    return cut_or_pad(std::move(rest), bound, key);
}

SparseHv sparse_bundle(std::span<const SparseView> hvs) {
    std::unordered_map<uint16_t, uint64_t> counts;
    for (SparseView hv : hvs) {
        // Duplicates inside one input each add to the count.
        for (uint16_t v : hv) ++counts[v];
    }
    std::vector<std::pair<uint64_t, uint16_t>> order;
    order.reserve(counts.size());
    for (const auto& [value, count] : counts) order.emplace_back(count, value);
    // Highest count first; equal counts put the smaller value first.
    std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    SparseHv out;
    // Fewer than K distinct values give a shorter result; no input gives an empty one.
    for (size_t i = 0; i < order.size() && i < SPARSE_K; ++i) out.push_back(order[i].second);
    std::sort(out.begin(), out.end());
    return out;
}

SparseHv sparse_permute(SparseView hv, int64_t shift) {
    // The Euclidean remainder mod 2048 is the low 11 bits of the two's-complement shift.
    const uint32_t s = static_cast<uint32_t>(static_cast<uint64_t>(shift) & (SPARSE_DIM - 1));
    SparseHv out;
    out.reserve(hv.size());
    // The sum is taken as uint32_t, so it cannot wrap; v = 2047 with shift 3 gives 2050 % 2048 =
    // 2, and shift -1 gives s = 2047.
    for (uint16_t v : hv) out.push_back(static_cast<uint16_t>((v + s) % SPARSE_DIM));
    std::sort(out.begin(), out.end());
    return out;
}

double sparse_similarity(SparseView a, SparseView b) {
    const SparseHv x = sorted_set(a), y = sorted_set(b);
    size_t common = 0;
    for (size_t i = 0, j = 0; i < x.size() && j < y.size();) {
        if (x[i] < y[j]) {
            ++i;
        } else if (y[j] < x[i]) {
            ++j;
        } else {
            ++common, ++i, ++j;
        }
    }
    // For x = {1, 2} and y = {2, 3}: common 1, union 3, similarity 1/3.
    const size_t uni = x.size() + y.size() - common;
    if (uni == 0) return 0.0;
    return static_cast<double>(common) / static_cast<double>(uni);
}

}  // namespace vuv::hd
