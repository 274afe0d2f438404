// SHA-256 through OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vuv {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(const void* data, size_t len);

// Lower-case hexadecimal form of a digest.
std::string to_hex(const Sha256Digest& digest);

}  // namespace vuv
