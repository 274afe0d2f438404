#include "hd/fhrr.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace vuv::hd {

namespace {

constexpr double TWO_PI = 6.283185307179586;

// cos and sin of the 256 quantised phases, computed once with the platform's libm so a
// table lookup gives the very value a direct call would.
struct PhasorTable {
    std::array<double, 256> cos_v{};
    std::array<double, 256> sin_v{};
    PhasorTable() {
        for (int k = 0; k < 256; ++k) {
            double theta = fhrr_phase(static_cast<uint8_t>(k));
            cos_v[k] = std::cos(theta);
            sin_v[k] = std::sin(theta);
        }
    }
};

const PhasorTable& phasors() {
    static const PhasorTable table;
    return table;
}

uint8_t quantise_angle(double x, double y) {
    double c = std::fmod(std::atan2(y, x), TWO_PI);
    if (c < 0) c = c + TWO_PI;
    // c / 2pi * 256 is below 256 except when c rounds up to 2pi; the low eight bits of the
    // truncated value then wrap 256 to 0, the same phase.
    double steps = std::trunc(c / TWO_PI * 256.0);
    return static_cast<uint8_t>(static_cast<uint32_t>(steps) & 0xFFu);
}

}  // namespace

double fhrr_phase(uint8_t k) { return (static_cast<double>(k) * 0.00390625) * TWO_PI; }

uint64_t euclid_mod(int64_t shift, uint64_t n) {
    // Work in unsigned arithmetic: |INT64_MIN| does not fit an int64_t.
    if (shift >= 0) return static_cast<uint64_t>(shift) % n;
    uint64_t magnitude = static_cast<uint64_t>(-(shift + 1)) + 1;
    uint64_t r = magnitude % n;
    return r == 0 ? 0 : n - r;
}

Result<Bytes, HvError> fhrr_bind(ByteView a, ByteView b) {
    if (a.size() != b.size()) return fail(HvError::operand_lengths(a.size(), b.size()));
    Bytes out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<uint8_t>(a[i] + b[i]);
    return out;
}

Result<Bytes, HvError> fhrr_unbind(ByteView bound, ByteView key) {
    if (bound.size() != key.size()) return fail(HvError::operand_lengths(bound.size(), key.size()));
    Bytes out(bound.size());
    for (size_t i = 0; i < bound.size(); ++i) out[i] = static_cast<uint8_t>(bound[i] - key[i]);
    return out;
}

Result<void, HvError> fhrr_bundle_check(std::span<const ByteView> items) {
    for (const ByteView& item : items) {
        if (item.size() != FHRR_DIM) return fail(HvError::length_mismatch(FHRR_DIM, item.size()));
    }
    return {};
}

void fhrr_bundle_into(std::span<const ByteView> items, uint8_t* out) {
    if (items.empty()) {
        std::memset(out, 0, FHRR_DIM);
        return;
    }
    if (items.size() == 1) {
        std::memcpy(out, items[0].data(), FHRR_DIM);
        return;
    }
    const PhasorTable& t = phasors();
    // Items in the outer loop keep the sum at every position in list order (the result
    // depends on it) while reading each item once, front to back.
    std::vector<double> xs(FHRR_DIM, 0.0), ys(FHRR_DIM, 0.0);
    for (const ByteView& item : items) {
        const uint8_t* p = item.data();
        for (size_t i = 0; i < FHRR_DIM; ++i) {
            xs[i] = xs[i] + t.cos_v[p[i]];
            ys[i] = ys[i] + t.sin_v[p[i]];
        }
    }
    for (size_t i = 0; i < FHRR_DIM; ++i) out[i] = quantise_angle(xs[i], ys[i]);
}

Result<Bytes, HvError> fhrr_bundle(std::span<const ByteView> items) {
    VUV_CHECK(fhrr_bundle_check(items));
    Bytes out(FHRR_DIM);
    fhrr_bundle_into(items, out.data());
    return out;
}

Bytes fhrr_permute(ByteView hv, int64_t shift) {
    const size_t n = hv.size();
    Bytes out(n);
    if (n == 0) return out;
    const size_t s = euclid_mod(shift, n);
    // out[i] = hv[(i - s) mod n]: the last s bytes move to the front.
    std::copy(hv.end() - static_cast<ptrdiff_t>(s), hv.end(), out.begin());
    std::copy(hv.begin(), hv.end() - static_cast<ptrdiff_t>(s), out.begin() + static_cast<ptrdiff_t>(s));
    return out;
}

double fhrr_similarity(ByteView a, ByteView b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sum = sum + std::cos(fhrr_phase(a[i]) - fhrr_phase(b[i]));
    return sum / static_cast<double>(a.size());
}

}  // namespace vuv::hd
