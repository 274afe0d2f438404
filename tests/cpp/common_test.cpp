/*
 * Unit tests for the shared helpers: varint encoding and decoding, CRC-32, SHA-256, quoting
 * strings for display, and the worker pool's parallel_for. Each test calls a helper directly and
 * checks exact outputs, so any change in byte layout, checksum, escaping rules or exception
 * handling fails an expectation. The varint tests round-trip values through the local encode
 * wrapper and also feed every truncated prefix to the decoder.
 */
#include "common/crc32.hpp"
#include "common/quoted.hpp"
#include "common/sha256.hpp"
#include "common/varint.hpp"
#include "common/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

// Allocates room for the longest encoding, lets encode_varint write into it, then shrinks the
// vector to the byte count it returns, so the result holds exactly the encoded bytes.
std::vector<uint8_t> encode(uint64_t v) {
    std::vector<uint8_t> out(vuv::VARINT_MAX_LEN);
    out.resize(vuv::encode_varint(v, out.data()));
    return out;
}

TEST(Varint, LengthsAtGroupBoundaries) {
    struct Case {
        uint64_t value;
        size_t len;
    };
    // Lengths step at multiples of seven bits: 127 fits one group and 128 needs two; 2^56 - 1
    // fills eight groups, and 2^56 needs a ninth byte that carries a whole eight bits, so nine
    // bytes cover all 64 bits.
    const Case cases[] = {
        {0, 1},
        {127, 1},
        {128, 2},
        {(1u << 14) - 1, 2},
        {1u << 14, 3},
        {(uint64_t{1} << 56) - 1, 8},
        {uint64_t{1} << 56, 9},
        {static_cast<uint64_t>(int64_t{-1}), 9},
        {static_cast<uint64_t>(std::numeric_limits<int64_t>::min()), 9},
        {std::numeric_limits<uint64_t>::max(), 9},
    };
    for (const Case& c : cases) {
        auto bytes = encode(c.value);
        EXPECT_EQ(bytes.size(), c.len) << c.value;
        EXPECT_EQ(vuv::varint_len(c.value), c.len) << c.value;
        // The decoder reports both the value and how many bytes it consumed, and both must match
        // the encoder's output.
        auto back = vuv::decode_varint(bytes);
        ASSERT_TRUE(back.has_value()) << c.value;
        EXPECT_EQ(back->value, c.value);
        EXPECT_EQ(back->len, c.len);
        // Every proper prefix is a truncated varint.
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            // Cut 0 is the empty span, so an empty buffer must also fail to decode.
            EXPECT_FALSE(vuv::decode_varint(std::span(bytes.data(), cut)).has_value())
                << c.value << " cut at " << cut;
        }
    }
}

TEST(Varint, ExactBytes) {
    // As in the nine-byte case below, the first byte carries the high-order group, with its top
    // bit marking that more bytes follow.
    EXPECT_EQ(encode(128), (std::vector<uint8_t>{0x81, 0x00}));
    EXPECT_EQ(encode(300), (std::vector<uint8_t>{0x82, 0x2C}));
    // Nine bytes: bits 63..8 in eight 7-bit groups, then bits 7..0 whole.
    EXPECT_EQ(encode(uint64_t{1} << 56),
              (std::vector<uint8_t>{0x80, 0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}));
    EXPECT_EQ(encode(~uint64_t{0}), std::vector<uint8_t>(9, 0xFF));
    // The error text is checked verbatim, so changing the message fails this test.
    EXPECT_STREQ(vuv::VARINT_TOO_SHORT, "varint: buffer too short");
}

TEST(Crc32, CheckValues) {
    // The value for "123456789" is the well-known CRC-32 check value, and empty input must give 0.
    EXPECT_EQ(vuv::crc32(std::string_view("123456789")), 0xCBF43926u);
    EXPECT_EQ(vuv::crc32(std::string_view("")), 0u);
    // Two pieces, the first seeded with 0 and the second with the first result, must equal the
    // one-shot checksum, so the running value can be passed straight back in.
    uint32_t piecewise = vuv::crc32_update(vuv::crc32_update(0, "12345", 5), "6789", 4);
    EXPECT_EQ(piecewise, 0xCBF43926u);
}

TEST(Sha256, KnownDigest) {
    // The standard SHA-256 digest of "abc", in lowercase hex.
    EXPECT_EQ(vuv::to_hex(vuv::sha256("abc", 3)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Quoted, Escapes) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"", "\"\""},
        {"plain 'text'", "\"plain 'text'\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {"nul\0here"sv, "\"nul\\0here\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // precomposed é stays
        {"e\xcc\x81", "\"e\\u{301}\""},                     // combining acute is escaped
        {"\xe2\x80\x8b", "\"\\u{200b}\""},                  // zero-width space (format)
        {"\xc2\xa0", "\"\\u{a0}\""},                        // no-break space
        {"\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xe4\xb8\xad\xf0\x9f\x98\x80\""},  // CJK, emoji
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\""},  // skin tone
        {"\xff", "\"\\u{fffd}\""},                           // invalid UTF-8
        {"\xee\x80\x80", "\"\\u{e000}\""},                  // private use
    };
    for (const Case& c : cases) EXPECT_EQ(vuv::quoted(c.in), c.out);
}

TEST(WorkerPool, RunsEveryTaskOnceAndRethrows) {
    // std::atomic can be neither copied nor moved, so the vector is sized once at construction;
    // each slot counts how often its index ran.
    std::vector<std::atomic<int>> hits(1000);
    vuv::parallel_for(hits.size(), [&](size_t i) { hits[i].fetch_add(1); });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);

    // Nested loops run inline instead of deadlocking on the pool.
    std::atomic<int> nested{0};
    // Eight outer tasks each run four inner ones, 8 × 4 = 32 increments.
    vuv::parallel_for(8, [&](size_t) { vuv::parallel_for(4, [&](size_t) { nested.fetch_add(1); }); });
    EXPECT_EQ(nested.load(), 32);

    std::atomic<int> ran{0};
    EXPECT_THROW(vuv::parallel_for(64,
                                   [&](size_t i) {
                                       ran.fetch_add(1);
                                       if (i == 7) throw std::runtime_error("task failed");
                                   }),
                 std::runtime_error);
    // The exception from task 7 reaches the caller only after all 64 tasks have run, so one
    // failure does not cancel the rest.
    EXPECT_EQ(ran.load(), 64);
}

}  // namespace
