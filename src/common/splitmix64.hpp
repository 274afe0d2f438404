// SplitMix64 (Steele, Lea and Flood): a 64-bit generator whose outputs are fixed by its
// seed on every platform, and its finaliser, a mixer in which every input bit reaches
// every output bit. Stored data and seeded results depend on these exact constants.
#pragma once

#include <cstdint>

namespace vuv {

// The golden-ratio increment the generator adds to its state at each step.
inline constexpr uint64_t SPLITMIX64_INCREMENT = 0x9E3779B97F4A7C15ull;

// The finaliser alone: a bijection on 64-bit values that spreads nearby inputs (counters,
// consecutive labels) over the whole range.
constexpr uint64_t splitmix64_mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

class SplitMix64 {
public:
    explicit constexpr SplitMix64(uint64_t seed) : state_(seed) {}
    constexpr uint64_t next() {
        state_ += SPLITMIX64_INCREMENT;
        return splitmix64_mix(state_);
    }

private:
    uint64_t state_;
};

}  // namespace vuv
