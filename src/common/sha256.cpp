/*
 * Hashes one buffer in a single pass through a fresh EVP context, which unique_ptr frees on every
 * path, and renders digests as lower-case hex.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace vuv {

Sha256Digest sha256(const void* data, size_t len) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    Sha256Digest out{};
    unsigned int out_len = 0;
    // Any failing step, or a digest length other than 32, throws, so a caller gets a complete
    // digest or an exception.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data, len) != 1 || EVP_DigestFinal_ex(ctx.get(), out.data(), &out_len) != 1 ||
        out_len != out.size()) {
        throw std::runtime_error("sha256: OpenSSL digest failed");
    }
    return out;
}

std::string to_hex(const Sha256Digest& digest) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (uint8_t b : digest) {
        s.push_back(HEX[b >> 4]);
        s.push_back(HEX[b & 15]);
    }
    return s;
}

}  // namespace vuv
