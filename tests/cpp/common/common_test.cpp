#include "common/ascii.hpp"
#include "common/big_endian.hpp"
#include "common/crc32.hpp"
#include "common/full_io.hpp"
#include "common/quoted.hpp"
#include "common/sha256.hpp"
#include "common/splitmix64.hpp"
#include "common/utf8.hpp"
#include "common/varint.hpp"
#include "common/worker_pool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <cstdio>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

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
        auto back = vuv::decode_varint(bytes);
        ASSERT_TRUE(back.has_value()) << c.value;
        EXPECT_EQ(back->value, c.value);
        EXPECT_EQ(back->len, c.len);
        // Every proper prefix is a truncated varint.
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            EXPECT_FALSE(vuv::decode_varint(std::span(bytes.data(), cut)).has_value()) << c.value << " cut at " << cut;
        }
    }
}

TEST(Varint, ExactBytes) {
    EXPECT_EQ(encode(128), (std::vector<uint8_t>{0x81, 0x00}));
    EXPECT_EQ(encode(300), (std::vector<uint8_t>{0x82, 0x2C}));
    // Nine bytes: bits 63..8 in eight 7-bit groups, then bits 7..0 whole.
    EXPECT_EQ(encode(uint64_t{1} << 56), (std::vector<uint8_t>{0x80, 0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}));
    EXPECT_EQ(encode(~uint64_t{0}), std::vector<uint8_t>(9, 0xFF));
    EXPECT_STREQ(vuv::VARINT_TOO_SHORT, "varint: buffer too short");
}

TEST(Crc32, CheckValues) {
    EXPECT_EQ(vuv::crc32(std::string_view("123456789")), 0xCBF43926u);
    EXPECT_EQ(vuv::crc32(std::string_view("")), 0u);
    uint32_t piecewise = vuv::crc32_update(vuv::crc32_update(0, "12345", 5), "6789", 4);
    EXPECT_EQ(piecewise, 0xCBF43926u);
}

TEST(Sha256, KnownDigest) {
    EXPECT_EQ(vuv::to_hex(vuv::sha256("abc", 3)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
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
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                                            // precomposed é stays
        {"e\xcc\x81", "\"e\\u{301}\""},                                                // combining acute is escaped
        {"\xe2\x80\x8b", "\"\\u{200b}\""},                                             // zero-width space (format)
        {"\xc2\xa0", "\"\\u{a0}\""},                                                   // no-break space
        {"\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xe4\xb8\xad\xf0\x9f\x98\x80\""},          // CJK, emoji
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\""},  // skin tone
        {"\xff", "\"\\u{fffd}\""},                                                     // invalid UTF-8
        {"\xe2\x82x", "\"\\u{fffd}\\u{fffd}x\""},                                      // one per bad byte
        {"\xee\x80\x80", "\"\\u{e000}\""},                                             // private use
    };
    for (const Case& c : cases) EXPECT_EQ(vuv::quoted(c.in), c.out);
}

TEST(Utf8, DecodesOneCharacterOrItsMaximalInvalidSubpart) {
    struct Case {
        std::string_view bytes;
        char32_t code_point;
        int length;
        bool valid;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"A", U'A', 1, true},
        {"\0"sv, 0, 1, true},
        {"\xc2\x80", 0x80, 2, true},
        {"\xdf\xbf", 0x7FF, 2, true},
        {"\xe0\xa0\x80", 0x800, 3, true},
        {"\xed\x9f\xbf", 0xD7FF, 3, true},  // last before the surrogates
        {"\xee\x80\x80", 0xE000, 3, true},  // first after them
        {"\xef\xbf\xbf", 0xFFFF, 3, true},
        {"\xf0\x90\x80\x80", 0x10000, 4, true},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
        {"\xe2\x82\xac\x80", 0x20AC, 3, true},  // one character; the stray byte after is not read
        {"\x80", 0xFFFD, 1, false},             // lone continuation byte
        {"\xc0\x80", 0xFFFD, 1, false},         // overlong NUL: C0 and C1 never lead
        {"\xc1\xbf", 0xFFFD, 1, false},
        {"\xe0\x9f\xbf", 0xFFFD, 1, false},      // overlong 3-byte form
        {"\xed\xa0\x80", 0xFFFD, 1, false},      // surrogate U+D800
        {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},  // overlong 4-byte form
        {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
        {"\xff", 0xFFFD, 1, false},
        {"\xc2", 0xFFFD, 1, false},  // truncated: the whole prefix is one subpart
        {"\xe2\x82", 0xFFFD, 2, false},
        {"\xf0\x9f\x98", 0xFFFD, 3, false},
        {"\xe2\x82x", 0xFFFD, 2, false},  // a bad byte ends the subpart before it
        {"\xf0\x9f\x98\xc3", 0xFFFD, 3, false},
    };
    for (const Case& c : cases) {
        const vuv::Utf8Char got = vuv::decode_utf8_char(c.bytes, 0);
        EXPECT_EQ(got.code_point, c.code_point) << testing::PrintToString(c.bytes);
        EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(got.valid, c.valid) << testing::PrintToString(c.bytes);
        const bool whole = c.valid && static_cast<size_t>(c.length) == c.bytes.size();
        EXPECT_EQ(vuv::is_valid_utf8(c.bytes), whole) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, ValidatorSeesABadByteAfterAnAsciiRun) {
    // The validator skips eight ASCII bytes at a time; a fault at any position is found.
    for (size_t at = 0; at < 20; ++at) {
        std::string text(20, 'a');
        EXPECT_TRUE(vuv::is_valid_utf8(text));
        text[at] = '\x80';
        EXPECT_FALSE(vuv::is_valid_utf8(text)) << at;
        text[at] = '\xc3';
        EXPECT_FALSE(vuv::is_valid_utf8(text)) << at;  // a lead byte followed by 'a' or nothing
    }
    std::string mixed = "caf\xc3\xa9 \xe4\xb8\xad\xf0\x9f\x98\x80 plain ascii tail";
    EXPECT_TRUE(vuv::is_valid_utf8(mixed));
    std::vector<uint8_t> bytes(mixed.begin(), mixed.end());
    EXPECT_TRUE(vuv::is_valid_utf8(std::span<const uint8_t>(bytes)));
    bytes.back() = 0xFE;
    EXPECT_FALSE(vuv::is_valid_utf8(std::span<const uint8_t>(bytes)));
}

TEST(Utf8, AppendEncodesEveryLength) {
    const char32_t cps[] = {0x24, 0xA2, 0x7FF, 0x800, 0x20AC, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    for (char32_t cp : cps) {
        std::string out;
        vuv::append_utf8(out, cp);
        const vuv::Utf8Char back = vuv::decode_utf8_char(out, 0);
        EXPECT_TRUE(back.valid) << static_cast<uint32_t>(cp);
        EXPECT_EQ(back.code_point, cp);
        EXPECT_EQ(back.length, out.size());
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {"\xc2\xa0x\xc2\x85", "x"},                                  // U+00A0, U+0085
        {"\xe3\x80\x80x\xe2\x80\xa8\xe2\x80\x8a", "x"},              // U+3000; U+2028, U+200A
        {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not white space
        {" \xa0x\xa0 ", "\xa0x\xa0"},                                // a bare A0 byte is invalid, not U+00A0
        {" x\xe3\x80", "x\xe3\x80"},                                 // a truncated tail stops the trim
        {"\xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(vuv::trim_unicode_space(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(vuv::is_unicode_space(0x1680));
    EXPECT_FALSE(vuv::is_unicode_space(0x180E));  // Mongolian vowel separator left the set in Unicode 6.3
    EXPECT_FALSE(vuv::is_unicode_space(0xFEFF));
}

TEST(Ascii, CaseMapsOnlyAsciiLetters) {
    EXPECT_EQ(vuv::ascii_upper("select [x]_9 \xc3\xa9t\xc3\xa9"), "SELECT [X]_9 \xc3\xa9T\xc3\xa9");
    EXPECT_EQ(vuv::ascii_lower("NaN INFINITY @[`{"), "nan infinity @[`{");
    EXPECT_TRUE(vuv::iequals_ascii("Infinity", "iNFINITY"));
    EXPECT_TRUE(vuv::iequals_ascii("", ""));
    EXPECT_FALSE(vuv::iequals_ascii("inf", "infinity"));
    EXPECT_FALSE(vuv::iequals_ascii("@", "`"));                // 0x40 and 0x60 differ by the case bit
    EXPECT_FALSE(vuv::iequals_ascii("\xc3\xa9", "\xc3\x89"));  // é and É: not ASCII
}

TEST(BigEndian, LoadsAndStoresMostSignificantByteFirst) {
    uint8_t buf[9] = {0xAA, 0, 0, 0, 0, 0, 0, 0, 0};
    vuv::store_be64(buf + 1, 0x0102030405060708ull);  // unaligned on purpose
    EXPECT_EQ(buf[0], 0xAA);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[1 + i], i + 1);
    EXPECT_EQ(vuv::load_be64(buf + 1), 0x0102030405060708ull);
    EXPECT_EQ(vuv::load_be32(buf + 1), 0x01020304u);
    EXPECT_EQ(vuv::load_be16(buf + 7), 0x0708u);
    vuv::store_be32(buf, 0xDEADBEEFu);
    vuv::store_be16(buf + 4, 0xCAFEu);
    EXPECT_EQ(buf[0], 0xDE);
    EXPECT_EQ(buf[3], 0xEF);
    EXPECT_EQ(buf[4], 0xCA);
    EXPECT_EQ(buf[5], 0xFE);
}

// Positioned and sequential transfers move every byte, and only the file's end cuts a read
// short (a caller tells "ended early" from "failed" by the count, not by an error).
TEST(FullIo, WholeTransfersAndShortReadAtEnd) {
    std::FILE* tmp = std::tmpfile();
    ASSERT_NE(tmp, nullptr);
    const int fd = fileno(tmp);
    const std::string text = "0123456789";
    ASSERT_EQ(vuv::write_full(fd, text.data(), text.size()).value(), text.size());
    ASSERT_EQ(vuv::write_full(fd, "ab", 2, 4).value(), 2u);
    char buf[16] = {};
    EXPECT_EQ(vuv::read_full(fd, buf, 6, 2).value(), 6u);
    EXPECT_EQ(std::string(buf, 6), "23ab67");
    EXPECT_EQ(vuv::read_full(fd, buf, sizeof buf, 7).value(), 3u);
    EXPECT_EQ(vuv::read_full(fd, buf, 4).value(), 0u);  // the file position is at its end
    EXPECT_EQ(vuv::read_full(-1, buf, 4, 0).error(), EBADF);
    std::fclose(tmp);
}

TEST(SplitMix64, KnownOutputsAndFinaliser) {
    // Seeded results elsewhere depend on these exact outputs.
    vuv::SplitMix64 gen(0);
    EXPECT_EQ(gen.next(), 0xe220a8397b1dcdafull);
    EXPECT_EQ(gen.next(), 0x6e789e6aa1b965f4ull);
    EXPECT_EQ(vuv::splitmix64_mix(vuv::SPLITMIX64_INCREMENT), 0xe220a8397b1dcdafull);
    EXPECT_EQ(vuv::splitmix64_mix(0), 0u);
}

TEST(WorkerPool, RunsEveryTaskOnceAndRethrows) {
    std::vector<std::atomic<int>> hits(1000);
    vuv::parallel_for(hits.size(), [&](size_t i) { hits[i].fetch_add(1); });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);

    // Nested loops run inline instead of deadlocking on the pool.
    std::atomic<int> nested{0};
    vuv::parallel_for(8, [&](size_t) { vuv::parallel_for(4, [&](size_t) { nested.fetch_add(1); }); });
    EXPECT_EQ(nested.load(), 32);

    std::atomic<int> ran{0};
    EXPECT_THROW(vuv::parallel_for(64,
                                   [&](size_t i) {
                                       ran.fetch_add(1);
                                       if (i == 7) throw std::runtime_error("task failed");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 64);
}

// Both pools hand out the same job: whichever threads join it, each task runs once, and
// the first task's exception reaches the caller's wait after the rest have run.
TEST(ParallelJob, EveryTaskOnceWhateverThreadsJoin) {
    for (size_t helpers : {0, 1, 3}) {
        std::vector<std::atomic<int>> hits(500);
        std::function<void(size_t)> task = [&](size_t i) {
            hits[i].fetch_add(1);
            if (i == 42) throw std::runtime_error("task 42");
        };
        auto job = std::make_shared<vuv::ParallelJob>(task, hits.size());
        std::vector<std::thread> threads;
        for (size_t h = 0; h < helpers; ++h) threads.emplace_back([job] { job->help(); });
        job->run_some();
        EXPECT_THROW(job->wait(std::chrono::microseconds(0)), std::runtime_error);
        EXPECT_TRUE(job->all_claimed());
        for (auto& t : threads) t.join();
        for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    }
}

// Several threads hand loops to the pool at once: jobs queue up, workers skip the ones
// whose tasks were all taken, and every task still runs exactly once.
TEST(WorkerPool, ConcurrentCallersEachRunEveryTask) {
    constexpr size_t CALLERS = 4, LOOPS = 300, TASKS = 8;
    std::vector<std::atomic<int>> hits(CALLERS * LOOPS * TASKS);
    std::vector<std::thread> callers;
    for (size_t c = 0; c < CALLERS; ++c) {
        callers.emplace_back([&, c] {
            for (size_t l = 0; l < LOOPS; ++l)
                vuv::parallel_for(TASKS, [&](size_t t) { hits[(c * LOOPS + l) * TASKS + t].fetch_add(1); });
        });
    }
    for (auto& t : callers) t.join();
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

// The workers poll for a while after a loop, so the next one finds them awake; an idle
// process must stop using CPU soon after.
TEST(WorkerPool, IdlePoolUsesNoCpu) {
    std::atomic<int> ran{0};
    vuv::parallel_for(64, [&](size_t) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 64);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto cpu_seconds = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    };
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(cpu_seconds() - before, 0.02);
}

}  // namespace
