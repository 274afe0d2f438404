// Deterministic seeds and the padding generator. A seed is derived from a domain and a
// key as the first 8 bytes (big-endian) of SHA-256("{domain}:{key}"), so unrelated uses
// of the same key never share a random stream.
#pragma once

#include <cstdint>
#include <string_view>

namespace vuv::hd {

uint64_t seed_from_str(std::string_view domain, std::string_view key);

// SplitMix64: each step adds the golden-ratio increment to the state and mixes it.
class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        state_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

private:
    uint64_t state_;
};

}  // namespace vuv::hd
