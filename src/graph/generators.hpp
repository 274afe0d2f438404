// Seeded G(n, m) random graphs. The stream of edges depends only on (n, m, seed), through
// the generator and the bounded draw below, so callers can regenerate a graph exactly.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/error.hpp"

namespace vuv::graph {

// PCG-XSL-RR 128/64: a 128-bit LCG with a xorshift-low, random-rotation 64-bit output.
class Pcg64 {
public:
    static constexpr unsigned __int128 MULTIPLIER = (static_cast<unsigned __int128>(0x2360ED051FC65DA4ULL) << 64) |
                                                    0x4385DF649FCCF645ULL;

    // Expands seed to 32 bytes with PCG32 (state = seed), then takes the first 16 bytes
    // as the state and the last 16 as the increment (forced odd).
    static Pcg64 from_seed(uint64_t seed);

    uint64_t next_u64();
    uint32_t next_u32() { return static_cast<uint32_t>(next_u64()); }
    // Uniform in [0, n), n >= 1, by Lemire's multiply-and-reject (32-bit draws while n - 1
    // fits in 32 bits, 64-bit draws otherwise).
    uint64_t uniform(uint64_t n);

private:
    unsigned __int128 state_ = 0;
    unsigned __int128 increment_ = 1;
};

struct EdgeLists {
    std::vector<uint64_t> u;
    std::vector<uint64_t> v;
};

// G(n, m): m distinct unordered pairs drawn uniformly, each in the order drawn; m equal to
// n(n-1)/2 lists every pair in lexicographic order without drawing. ram_budget caps the
// memory the call may need (0 = the machine's physical memory).
GraphResult<EdgeLists> gnm_random_graph(uint64_t n, uint64_t m, uint64_t seed, uint64_t ram_budget = 0);

}  // namespace vuv::graph
