#include "hd/bsc.hpp"

#include "common/big_endian.hpp"

#include <bit>
#include <cstring>
#include <vector>

namespace vuv::hd {

namespace {

// Counter planes per group: enough bits to hold the count n of items.
size_t counter_bits(size_t n) { return static_cast<size_t>(std::bit_width(n)); }

}  // namespace

Result<Bytes, HvError> bsc_bind(ByteView a, ByteView b) {
    if (a.size() != b.size()) return fail(HvError::operand_lengths(a.size(), b.size()));
    Bytes out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

Result<void, HvError> bsc_bundle_check(std::span<const ByteView> items, uint64_t d) {
    if (d % 8 != 0) {
        unsigned __int128 above = static_cast<unsigned __int128>(d / 8) * 8 + 8;
        return fail(HvError::length_mismatch(above, d));
    }
    const uint64_t n_bytes = d / 8;
    for (const ByteView& item : items) {
        if (item.size() != n_bytes) return fail(HvError::length_mismatch(n_bytes, item.size()));
    }
    return {};
}

void bsc_bundle_bitwise(std::span<const ByteView> items, size_t first_byte, size_t n_bytes, uint8_t* out) {
    const uint64_t n = items.size();
    std::vector<uint64_t> counts(8 * (n_bytes - first_byte), 0);
    for (const ByteView& item : items) {
        for (size_t byte = first_byte; byte < n_bytes; ++byte) {
            for (int bit = 0; bit < 8; ++bit) counts[8 * (byte - first_byte) + bit] += (item[byte] >> (7 - bit)) & 1u;
        }
    }
    for (size_t byte = first_byte; byte < n_bytes; ++byte) {
        uint8_t v = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (2 * counts[8 * (byte - first_byte) + bit] >= n) v |= static_cast<uint8_t>(0x80u >> bit);
        }
        out[byte] = v;
    }
}

void bsc_bundle_into(std::span<const ByteView> items, size_t n_bytes, uint8_t* out) {
    const size_t n = items.size();
    if (n == 0) {
        std::memset(out, 0, n_bytes);
        return;
    }
    // Whole 8-byte groups: one bit-sliced counter per group, plane b holding bit b of the
    // 64 lane counts. Adding an item's word is a ripple-carry add that stops as soon as the
    // carry dies, so an item costs about two word operations per 64 bits on average. Items
    // go in the outer loop so each is read once, front to back; the counters of a 10000-bit
    // vector (156 groups x 14 planes) stay in cache.
    const size_t groups = n_bytes / 8;
    const size_t planes = counter_bits(n);
    if (groups > 0) {
        std::vector<uint64_t> counters(groups * planes, 0);
        for (const ByteView& item : items) {
            const uint8_t* p = item.data();
            for (size_t g = 0; g < groups; ++g) {
                uint64_t carry = load_be64(p + 8 * g);
                uint64_t* c = &counters[g * planes];
                for (size_t b = 0; carry != 0 && b < planes; ++b) {
                    uint64_t next = c[b] & carry;
                    c[b] ^= carry;
                    carry = next;
                }
            }
        }
        // count >= ceil(n / 2) is the same test as 2 * count >= n. Compare the lane counts
        // with the threshold from the most significant plane down: gt collects lanes
        // already known to be greater, eq those equal so far.
        const uint64_t threshold = (static_cast<uint64_t>(n) + 1) / 2;
        for (size_t g = 0; g < groups; ++g) {
            const uint64_t* c = &counters[g * planes];
            uint64_t gt = 0, eq = ~uint64_t{0};
            for (size_t b = planes; b-- > 0;) {
                const uint64_t t = ((threshold >> b) & 1u) ? ~uint64_t{0} : 0;
                gt |= eq & c[b] & ~t;
                eq &= ~(c[b] ^ t);
            }
            store_be64(out + 8 * g, gt | eq);
        }
    }
    if (groups * 8 < n_bytes) bsc_bundle_bitwise(items, groups * 8, n_bytes, out);
}

Result<Bytes, HvError> bsc_bundle(std::span<const ByteView> items, uint64_t d) {
    VUV_CHECK(bsc_bundle_check(items, d));
    Bytes out(d / 8);
    bsc_bundle_into(items, out.size(), out.data());
    return out;
}

Bytes bsc_permute(ByteView hv, int64_t shift) {
    const size_t len = hv.size();
    Bytes out(len);
    if (len == 0) return out;
    // Output bit i takes input bit i - s. With s = 8q + r, output byte k is input byte
    // k - q moved r places toward its least significant end, its top r bits filled with
    // the low r bits of input byte k - q - 1 (indices cyclic).
    const uint64_t s = euclid_mod(shift, 8 * static_cast<uint64_t>(len));
    const size_t q = static_cast<size_t>(s / 8);
    const unsigned r = static_cast<unsigned>(s % 8);
    for (size_t k = 0; k < len; ++k) {
        const size_t src = (k + len - q) % len;
        if (r == 0) {
            out[k] = hv[src];
        } else {
            const size_t prev = (src + len - 1) % len;
            out[k] = static_cast<uint8_t>((hv[src] >> r) | (hv[prev] << (8 - r)));
        }
    }
    return out;
}

__attribute__((target_clones("popcnt", "default"))) uint64_t popcount_xor(const uint8_t* a, const uint8_t* b,
                                                                          size_t n) {
    uint64_t total = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        total += static_cast<uint64_t>(std::popcount(x ^ y));
    }
    for (; i < n; ++i) total += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(a[i] ^ b[i])));
    return total;
}

double bsc_hamming(ByteView a, ByteView b) {
    if (a.size() != b.size()) return 1.0;
    if (a.empty()) return 0.0;
    const uint64_t h = popcount_xor(a.data(), b.data(), a.size());
    return static_cast<double>(h) / static_cast<double>(8 * static_cast<uint64_t>(a.size()));
}

double bsc_cosine_packed(ByteView a, ByteView b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    const double bits = static_cast<double>(8 * static_cast<uint64_t>(a.size()));
    const double h = static_cast<double>(popcount_xor(a.data(), b.data(), a.size()));
    return (bits - 2.0 * h) / bits;
}

}  // namespace vuv::hd
