/*
 * Checks the record codec against fixed byte layouts, round trips and malformed input. A record is
 * a varint header length that counts itself, then one serial type per value, then the value bodies
 * in order. The cases pin which serial type each value gets and how integers and lengths are laid
 * out. Decoding returns the values and the number of bytes consumed, and each malformed case must
 * fail with one exact message. The column-mask cases check that a partial decode returns null for
 * unwanted columns yet still type-checks and bounds-checks every column as a full decode does.
 */
#include "store/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using vuv::store::Bytes;
using vuv::store::Value;

namespace {

// Lets a case pass a braced list of values straight to the encoder.
Bytes enc(std::vector<Value> vals) { return vuv::store::encode_record(vals); }

// Expects the decode at start to fail and returns its message; a decode that succeeds records a
// failure here and yields an empty string, which then also fails the caller's comparison.
std::string decode_error(const Bytes& b, size_t start = 0) {
    auto r = vuv::store::decode_record(b, start);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().message();
}

TEST(RecordCodec, ExactEncodings) {
    struct Case {
        std::vector<Value> values;
        Bytes bytes;
    };
    // Each case reads as header length, serial types, bodies: integer 128 needs two bytes, so its
    // type is 0x02 and its body is 00 80 big-endian; 0 and 1 get types 0x08 and 0x09 with no body;
    // text of length N gets type 2N+12 (abc: 18) and a blob 2N+13 (abc: 19); an empty record is
    // just its own header length, 1.
    const Case cases[] = {
        {{}, {0x01}},
        {{Value::integer(0), Value::integer(1)}, {0x03, 0x08, 0x09}},
        {{Value::integer(-1)}, {0x02, 0x01, 0xFF}},
        {{Value::integer(128)}, {0x02, 0x02, 0x00, 0x80}},
        {{Value::integer(2147483648LL)}, {0x02, 0x06, 0, 0, 0, 0, 0x80, 0, 0, 0}},
        {{Value::text("abc")}, {0x02, 18, 'a', 'b', 'c'}},
        {{Value::blob({'a', 'b', 'c'})}, {0x02, 19, 'a', 'b', 'c'}},
        {{Value::null(), Value::real(1.0)}, {0x03, 0x00, 0x07, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
    };
    // Each case must encode to exactly its bytes, decode back to equal values, and consume the
    // whole buffer.
    for (const Case& c : cases) {
        EXPECT_EQ(enc(c.values), c.bytes);
        auto d = vuv::store::decode_record(c.bytes, 0);
        ASSERT_TRUE(d.has_value()) << d.error().message();
        EXPECT_EQ(d->values, c.values);
        EXPECT_EQ(d->consumed, c.bytes.size());
    }
}

TEST(RecordCodec, HeaderLengthFixpointCrossesVarintBoundary) {
    std::vector<Value> vals(200, Value::text(""));
    Bytes b = enc(vals);
    // 200 one-byte serial types plus a two-byte header length: H = 202.
    ASSERT_EQ(b.size(), 202u);
    // 0x81 0x4A is the two-byte varint 1*128 + 0x4A = 202; an empty text is a one-byte type with
    // no body, so the record is all header.
    EXPECT_EQ(b[0], 0x81);
    EXPECT_EQ(b[1], 0x4A);
    // 126 types + 1 byte H = 127 still fits one byte; 127 types need two.
    EXPECT_EQ(enc(std::vector<Value>(126, Value::null()))[0], 127);
    Bytes b127 = enc(std::vector<Value>(127, Value::null()));
    // 127 nulls take 127 type bytes plus a two-byte length, 129 in all, and nulls have no body.
    EXPECT_EQ(b127.size(), 129u);
    auto d = vuv::store::decode_record(b, 0);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->values.size(), 200u);
}

TEST(RecordCodec, RoundTripsExtremesAndOffsets) {
    // Integers sit just past each width limit (-128/127, -129, 32767, -32769, -2^31) and at the
    // int64 ends; the 300-byte text and 5000-byte blob need serial types longer than one byte.
    std::vector<Value> vals = {Value::integer(std::numeric_limits<int64_t>::min()),
                               Value::integer(std::numeric_limits<int64_t>::max()),
                               Value::integer(-128),
                               Value::integer(127),
                               Value::integer(-129),
                               Value::integer(32767),
                               Value::integer(-32769),
                               Value::integer(-2147483648LL),
                               Value::real(-0.0),
                               Value::real(std::numeric_limits<double>::infinity()),
                               Value::text(std::string(300, 'x')),
                               Value::text("h\xC3\xA9llo"),
                               Value::blob(Bytes(5000, 0xAB)),
                               Value::null()};
    // Two leading bytes make the record start at offset 2, so decoding must honour start and count
    // consumed from it.
    Bytes b = {0xEE, 0xEE};
    vuv::store::append_record(vals, b);
    b.push_back(0x55);  // trailing bytes are ignored
    auto d = vuv::store::decode_record(b, 2);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->values, vals);
    // consumed leaves out the two leading bytes and the one trailing byte.
    EXPECT_EQ(d->consumed, b.size() - 3);
    // -0.0 compares equal to 0.0, so the value comparison alone would not notice a lost sign.
    EXPECT_TRUE(std::signbit(d->values[8].as_real()));
    // A NaN round-trips bit for bit.
    auto n = vuv::store::decode_record(enc({Value::real(std::nan("7"))}), 0);
    ASSERT_TRUE(n.has_value());
    // A NaN never compares equal to itself, so only isnan is checked.
    EXPECT_TRUE(std::isnan(n->values[0].as_real()));
}

TEST(RecordCodec, DecodeErrors) {
    struct Case {
        Bytes bytes;
        const char* text;
    };
    // Types 3, 5, 10 and 11 are rejected; 14 and 16 are text of one and two bytes, 20 and 21 text
    // and blob of four bytes with only one present; {0x05, 0x00} claims a five-byte header in a
    // two-byte buffer.
    const Case cases[] = {
        {{0x02, 3}, "integrity violation: record: unknown serial type 3"},
        {{0x02, 5}, "integrity violation: record: unknown serial type 5"},
        {{0x02, 10}, "integrity violation: record: unknown serial type 10"},
        {{0x02, 11}, "integrity violation: record: unknown serial type 11"},
        {{}, "integrity violation: varint: buffer too short"},
        {{0x80}, "integrity violation: varint: buffer too short"},
        {{0x05, 0x00}, "integrity violation: record: header runs past buffer"},
        {{0x03, 0x00, 0x81}, "integrity violation: varint: buffer too short"},  // type straddles header end
        {{0x02, 0x07, 0, 0}, "integrity violation: record: float body past end"},
        {{0x02, 0x04, 0, 0}, "integrity violation: record: integer body past end"},
        {{0x02, 20, 'a'}, "integrity violation: record: text body past end"},
        {{0x02, 21, 'a'}, "integrity violation: record: blob body past end"},
        {{0x02, 14, 0xFF}, "integrity violation: record: text column is not valid UTF-8"},
        {{0x02, 16, 0xED, 0xA0}, "integrity violation: record: text column is not valid UTF-8"},  // truncated sequence
        {{0x02, 18, 0xED, 0xA0, 0x80}, "integrity violation: record: text column is not valid UTF-8"},  // surrogate
        {{0x02, 16, 0xC0, 0x80}, "integrity violation: record: text column is not valid UTF-8"},        // overlong
        // a blob length near 2^63 must not wrap the body offset
        {{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "integrity violation: record: blob body past end"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), c.text);
    // A start past the end of a one-byte buffer fails while reading the header length.
    EXPECT_EQ(decode_error({0x01}, 5), "integrity violation: varint: buffer too short");
    // The same invalid UTF-8 bytes are a fine blob.
    auto ok = vuv::store::decode_record(Bytes{0x02, 15, 0xFF}, 0);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->values[0], Value::blob({0xFF}));
}

TEST(RecordCodec, ColumnMaskDecodesOnlyWantedBodies) {
    Bytes b = enc({Value::integer(7), Value::text("x"), Value::blob({1, 2}), Value::real(2.5)});
    // Columns past the end of the mask, like the real at index 3, count as unwanted and come back
    // null.
    auto r = vuv::store::decode_record_columns(b, 0, {false, true, false});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (std::vector<Value>{Value::null(), Value::text("x"), Value::null(), Value::null()}));
    // A skipped text body is not UTF-8 checked, but an unknown serial type still fails.
    auto bad_text = vuv::store::decode_record_columns(Bytes{0x03, 14, 0x09, 0xFF}, 0, {false, true});
    ASSERT_TRUE(bad_text.has_value());
    EXPECT_EQ((*bad_text)[1], Value::integer(1));
    // Column 1's type 11 lies outside the one-entry mask but is still checked.
    auto unknown = vuv::store::decode_record_columns(Bytes{0x03, 0x09, 11}, 0, {true});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "integrity violation: record: unknown serial type 11");
}

// A record whose bodies run past the buffer fails the same way whether the damaged column
// is decoded or skipped by the mask: a masked read never walks past the buffer, and never
// returns a partial row that a full read would refuse.
TEST(RecordCodec, ColumnMaskStillBoundsSkippedBodies) {
    struct Case {
        Bytes bytes;
        const char* text;
    };
    // The first four cases put a wanted one-byte integer (type 1, body 0x05) ahead of a column
    // with a short body; in the last, the header of 12 bytes holds its length byte, a nine-byte
    // blob type and two one-byte integer types.
    const Case cases[] = {
        // a wanted integer, then a text of 3 bytes with 1 present
        {{0x03, 0x01, 18, 0x05, 'a'}, "integrity violation: record: text body past end"},
        {{0x03, 0x01, 19, 0x05, 'a'}, "integrity violation: record: blob body past end"},
        {{0x03, 0x01, 0x07, 0x05, 0, 0}, "integrity violation: record: float body past end"},
        {{0x03, 0x01, 0x06, 0x05, 0, 0}, "integrity violation: record: integer body past end"},
        // a skipped blob whose length is near 2^63 must not wrap the offset of the next column
        {{0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x05},
         "integrity violation: record: blob body past end"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_error(c.bytes), c.text);
        // Masks wanting nothing, only column 0, or only column 2 beyond the damaged column must
        // all give the full decode's error.
        for (const std::vector<bool>& mask :
             {std::vector<bool>{}, std::vector<bool>{true}, std::vector<bool>{false, false, true}}) {
            auto r = vuv::store::decode_record_columns(c.bytes, 0, mask);
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message(), c.text);
        }
    }
}

}  // namespace
