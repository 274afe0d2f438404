// Deterministic seeds and the padding generator. A seed is derived from a domain and a
// key as the first 8 bytes (big-endian) of SHA-256("{domain}:{key}"), so unrelated uses
// of the same key never share a random stream.
#pragma once

#include "common/splitmix64.hpp"

#include <cstdint>
#include <string_view>

namespace vuv::hd {

uint64_t seed_from_str(std::string_view domain, std::string_view key);

// The padding generator (common/splitmix64.hpp).
using vuv::SplitMix64;

}  // namespace vuv::hd
