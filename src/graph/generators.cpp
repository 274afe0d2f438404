#include "graph/generators.hpp"

#include <bit>
#include <string>

namespace vuv::graph {

Pcg64 Pcg64::from_seed(uint64_t seed) {
    uint64_t pcg32_state = seed;
    uint8_t bytes[32];
    for (int word = 0; word < 8; ++word) {
        pcg32_state = pcg32_state * 6364136223846793005ULL + 11634580027462260723ULL;
        const uint32_t xorshifted = static_cast<uint32_t>(((pcg32_state >> 18) ^ pcg32_state) >> 27);
        const uint32_t out = std::rotr(xorshifted, static_cast<int>(pcg32_state >> 59));
        for (int b = 0; b < 4; ++b) bytes[word * 4 + b] = static_cast<uint8_t>(out >> (8 * b));
    }
    auto read_le128 = [&](int at) {
        unsigned __int128 x = 0;
        for (int b = 15; b >= 0; --b) x = (x << 8) | bytes[at + b];
        return x;
    };
    Pcg64 g;
    g.state_ = read_le128(0);
    g.increment_ = read_le128(16) | 1;
    g.state_ += g.increment_;
    g.state_ = g.state_ * MULTIPLIER + g.increment_;
    return g;
}

uint64_t Pcg64::next_u64() {
    state_ = state_ * MULTIPLIER + increment_;
    const uint64_t hi = static_cast<uint64_t>(state_ >> 64);
    const uint64_t lo = static_cast<uint64_t>(state_);
    return std::rotr(hi ^ lo, static_cast<int>(state_ >> 122));
}

uint64_t Pcg64::uniform(uint64_t n) {
    if (n - 1 <= UINT32_MAX) {
        // Here n <= 2^32; the arithmetic is 64-bit so n = 2^32 needs no special case.
        const uint64_t threshold = ((uint64_t{1} << 32) - n) % n;
        for (;;) {
            const uint64_t product = uint64_t{next_u32()} * n;
            if ((product & UINT32_MAX) >= threshold) return product >> 32;
        }
    }
    const uint64_t threshold = (0 - n) % n;  // (2^64 - n) mod n
    for (;;) {
        const unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * n;
        if (static_cast<uint64_t>(product) >= threshold) return static_cast<uint64_t>(product >> 64);
    }
}

namespace {

// Open-addressing set of pair keys lo * n + hi (at most n(n-1) - 1, so all-ones is free
// to mark an empty slot).
class PairSet {
public:
    explicit PairSet(uint64_t expected) {
        uint64_t cap = 16;
        while (cap < expected * 2) cap <<= 1;
        slots_.assign(cap, EMPTY);
        mask_ = cap - 1;
    }

    // Inserts key; false when it was already there.
    bool insert(uint64_t key) {
        uint64_t h = mix(key) & mask_;
        for (;;) {
            if (slots_[h] == EMPTY) {
                slots_[h] = key;
                return true;
            }
            if (slots_[h] == key) return false;
            h = (h + 1) & mask_;
        }
    }

private:
    static constexpr uint64_t EMPTY = UINT64_MAX;
    static uint64_t mix(uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return x;
    }
    std::vector<uint64_t> slots_;
    uint64_t mask_ = 0;
};

// What one edge costs from here to the caller's lists: two 8-byte ids and ~32 bytes of
// hash set here, two list slots and (for ids past the small-int cache) two int objects.
constexpr uint64_t BYTES_PER_EDGE = 16 + 32 + 16 + 64;

}  // namespace

GraphResult<EdgeLists> gnm_random_graph(uint64_t n, uint64_t m, uint64_t seed, uint64_t ram_budget) {
    if (n == 0) return vuv::fail(GraphError::invalid_argument("n must be >= 1 (G(n, m) is undefined for n=0)"));
    const unsigned __int128 pairs2 = static_cast<unsigned __int128>(n) * (n - 1);
    if (pairs2 > UINT64_MAX) {
        return vuv::fail(GraphError::invalid_argument("n=" + std::to_string(n) + " overflows usize arithmetic"));
    }
    const uint64_t max = static_cast<uint64_t>(pairs2 / 2);
    if (m > max) {
        return vuv::fail(GraphError::invalid_argument("m=" + std::to_string(m) +
                                                      " exceeds n*(n-1)/2=" + std::to_string(max) +
                                                      " for undirected G(n, m) with n=" + std::to_string(n)));
    }
    EdgeLists out;
    if (m == 0) return out;
    // A valid but enormous m would otherwise end in the out-of-memory killer.
    const uint64_t budget = ram_budget ? ram_budget : physical_memory();
    if (m > budget / BYTES_PER_EDGE) {
        return vuv::fail(GraphError::too_large("gnm_random_graph: m=" + std::to_string(m) +
                                               " edges need more memory than is available"));
    }
    out.u.reserve(m);
    out.v.reserve(m);
    if (m == max) {
        for (uint64_t a = 0; a < n; ++a) {
            for (uint64_t b = a + 1; b < n; ++b) {
                out.u.push_back(a);
                out.v.push_back(b);
            }
        }
        return out;
    }
    Pcg64 rng = Pcg64::from_seed(seed);
    PairSet seen(m);
    while (out.u.size() < m) {
        const uint64_t a = rng.uniform(n);
        const uint64_t b = rng.uniform(n);
        if (a == b) continue;
        const uint64_t key = a < b ? a * n + b : b * n + a;
        if (!seen.insert(key)) continue;
        out.u.push_back(a);
        out.v.push_back(b);
    }
    return out;
}

}  // namespace vuv::graph
