/*
 * Hashes "domain:key" with SHA-256 and reads the digest's first eight bytes as a big-endian
 * integer, so equal strings give equal seeds.
 */
#include "hd/seed.hpp"

#include "common/big_endian.hpp"
#include "common/sha256.hpp"

#include <string>

namespace vuv::hd {

uint64_t seed_from_str(std::string_view domain, std::string_view key) {
    std::string text;
    text.reserve(domain.size() + 1 + key.size());
    text.append(domain).append(":").append(key);
    const Sha256Digest digest = sha256(text.data(), text.size());
    return load_be64(digest.data());
}

}  // namespace vuv::hd
