/*
 * Turns lists of Values into records and reads them back. Encoding writes serial types into a side
 * buffer first, because the header's leading length varint counts its own bytes and must be sized
 * before anything is written. Decoding starts with read_header, which turns the header into a list
 * of serial types and the offset where the bodies begin. It then walks the bodies in order:
 * body_size gives each width, and checked_body_end or decode_cell keeps the offset inside the
 * buffer. decode_record and decode_record_columns differ only in which bodies they turn into
 * Values.
 */
#include "store/codec.hpp"

#include "common/big_endian.hpp"
#include "common/utf8.hpp"
#include "common/varint.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <string>

namespace vuv::store {

namespace {

StoreError record_error(std::string detail) { return StoreError::integrity(std::move(detail)); }

// Reports true when a + b wraps; out then holds the wrapped sum and must not be used.
bool add_overflows(size_t a, size_t b, size_t& out) { return __builtin_add_overflow(a, b, &out); }

Result<VarintRead, StoreError> read_varint_at(std::span<const uint8_t> bytes, size_t pos, size_t end) {
    // The varint may not extend past end; the header walk passes the header's end here, not the
    // buffer's.
    if (pos > end || end > bytes.size()) return fail(record_error(VARINT_TOO_SHORT));
    auto r = decode_varint(bytes.subspan(pos, end - pos));
    if (!r) return fail(record_error(VARINT_TOO_SHORT));
    return *r;
}

void append_be(Bytes& out, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (width - 1 - i))));
}

// The header walk shared by decode_record and decode_record_columns: validates the header
// length and returns the list of serial types with the offset of the first body.
struct Header {
    std::vector<uint64_t> types;
    size_t body_start;
};

Result<Header, StoreError> read_header(std::span<const uint8_t> bytes, size_t start) {
    VarintRead h = VUV_TRY(read_varint_at(bytes, start, bytes.size()));
    size_t pos;
    if (add_overflows(start, h.len, pos)) return fail(record_error("record: header offset overflow"));
    // A length above INT64_MAX is rejected before checked_header_end sees it, so every accepted
    // length also fits a signed 64-bit value.
    if (h.value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fail(record_error("record: negative header size"));
    size_t header_end = VUV_TRY(checked_header_end(start, h.value, bytes.size()));
    Header out;
    // A serial type may not straddle the header's end: the header is read only up to it.
    while (pos < header_end) {
        VarintRead t = VUV_TRY(read_varint_at(bytes, pos, header_end));
        // Advancing pos past a varint can wrap only on a corrupt length; checking it keeps the
        // loop from restarting at a small offset.
        if (add_overflows(pos, t.len, pos)) return fail(record_error("record: header offset overflow"));
        out.types.push_back(t.value);
    }
    out.body_start = header_end;
    return out;
}

}  // namespace

// Integers take the narrowest width that holds them: 0 and 1 need no body, -5 gives 1, 300 gives
// 2, 70000 gives 4, and anything beyond 32 bits gives 6. This must agree with the width switch in
// append_record.
uint64_t serial_type_of(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return 0;
        case Value::Kind::Integer: {
            int64_t i = v.as_integer();
            if (i == 0) return 8;
            if (i == 1) return 9;
            if (i >= INT8_MIN && i <= INT8_MAX) return 1;
            if (i >= INT16_MIN && i <= INT16_MAX) return 2;
            if (i >= INT32_MIN && i <= INT32_MAX) return 4;
            return 6;
        }
        case Value::Kind::Real: return 7;
        // The length goes into the type: "abc" gives 12 + 2*3 = 18, and a 2-byte blob gives 13 +
        // 2*2 = 17.
        case Value::Kind::Text: return 12 + 2 * static_cast<uint64_t>(v.as_text().size());
        case Value::Kind::Blob: return 13 + 2 * static_cast<uint64_t>(v.as_blob().size());
    }
    return 0;
}

Result<size_t, StoreError> body_size(uint64_t t) {
    switch (t) {
        case 0:
        case 8:
        case 9: return size_t{0};
        case 1: return size_t{1};
        case 2: return size_t{2};
        case 4: return size_t{4};
        case 6:
        case 7: return size_t{8};
        default: break;
    }
    // Parity tells text from blob; 18 gives (18-12)/2 = 3 and 17 gives (17-13)/2 = 2. Types 3, 5,
    // 10 and 11 are below 12 and not in the switch, so they reach the unknown-type failure.
    if (t >= 12) {
        uint64_t n = (t % 2 == 0) ? (t - 12) / 2 : (t - 13) / 2;
        // On a platform where size_t is narrower than 64 bits, a huge declared length would
        // otherwise be truncated into a small, wrong size.
        if (n > std::numeric_limits<size_t>::max()) return fail(record_error("record: body offset overflow"));
        return static_cast<size_t>(n);
    }
    return fail(record_error("record: unknown serial type " + std::to_string(t)));
}

void append_record(std::span<const Value> values, Bytes& out) {
    std::string types;
    types.reserve(values.size());
    for (const Value& v : values) append_varint(types, serial_type_of(v));
    // H counts its own varint, so its length is a small fixpoint.
    uint64_t s = types.size();
    // The loop starts from the size one varint byte would give and regrows h until adding h to s
    // no longer changes how many bytes the sum needs. At that point header_len = s + h holds its
    // own varint exactly.
    size_t h = varint_len(s + 1);
    for (;;) {
        size_t next = varint_len(s + h);
        if (next == h) break;
        h = next;
    }
    uint64_t header_len = s + h;
    uint8_t tmp[VARINT_MAX_LEN];
    size_t n = encode_varint(header_len, tmp);
    out.insert(out.end(), tmp, tmp + n);
    out.insert(out.end(), types.begin(), types.end());
    for (const Value& v : values) {
        switch (v.kind()) {
            case Value::Kind::Null: break;
            case Value::Kind::Integer: {
                uint64_t t = serial_type_of(v);
                // Types 8 and 9 write no body; the decoder rebuilds 0 and 1 from the type alone.
                if (t == 8 || t == 9) break;
                size_t width = t == 1 ? 1 : t == 2 ? 2 : t == 4 ? 4 : 8;
                append_be(out, static_cast<uint64_t>(v.as_integer()), width);
                break;
            }
            // The double's bit pattern is written big-endian, so NaN payloads and negative zero
            // survive a round trip.
            case Value::Kind::Real: append_be(out, std::bit_cast<uint64_t>(v.as_real()), 8); break;
            case Value::Kind::Text: out.insert(out.end(), v.as_text().begin(), v.as_text().end()); break;
            case Value::Kind::Blob: out.insert(out.end(), v.as_blob().begin(), v.as_blob().end()); break;
        }
    }
}

Bytes encode_record(std::span<const Value> values) {
    Bytes out;
    append_record(values, out);
    return out;
}

// The header length is checked twice: once to see whether it fits size_t, and once for start +
// length wrapping, before it is compared with the buffer.
Result<size_t, StoreError> checked_header_end(size_t start, uint64_t header_len, size_t buf_len) {
    if (header_len > std::numeric_limits<size_t>::max())
        return fail(record_error("record: header end offset overflow"));
    size_t end;
    if (add_overflows(start, static_cast<size_t>(header_len), end))
        return fail(record_error("record: header end offset overflow"));
    if (end > buf_len) return fail(record_error("record: header runs past buffer"));
    return end;
}

namespace {

// The end of a body of serial type t and the given size at off, when the buffer holds it
// whole. Every body is checked, decoded or skipped, so a masked read of a damaged record
// fails as a full one does and never reads past the buffer.
Result<size_t, StoreError> checked_body_end(uint64_t t, size_t size, size_t buf_len, size_t off) {
    size_t end;
    if (add_overflows(off, size, end)) return fail(record_error("record: body end offset overflow"));
    // Only an overrun chooses a message, by serial type, so an integer, float, text or blob body
    // that runs off the end is named as such.
    if (end <= buf_len) return end;
    switch (t) {
        case 7: return fail(record_error("record: float body past end"));
        case 1:
        case 2:
        case 4:
        case 6: return fail(record_error("record: integer body past end"));
        default: break;
    }
    return fail(record_error(t % 2 == 0 ? "record: text body past end" : "record: blob body past end"));
}

}  // namespace

Result<Value, StoreError> decode_cell(uint64_t t, size_t size, std::span<const uint8_t> bytes, size_t off) {
    switch (t) {
        case 0: return Value::null();
        case 8: return Value::integer(0);
        case 9: return Value::integer(1);
        // These unused types are rejected here, before any bounds check, because body_size is
        // never consulted for them on this path.
        case 3:
        case 5:
        case 10:
        case 11: return fail(record_error("record: unknown serial type " + std::to_string(t)));
        default: break;
    }
    const size_t end = VUV_TRY(checked_body_end(t, size, bytes.size(), off));
    switch (t) {
        case 7:
            // The caller's size is re-checked, because decode_cell is public and a mismatched size
            // would make load_be64 read 8 bytes that were never bounds-checked.
            if (size != 8) return fail(record_error("record: float body past end"));
            return Value::real(std::bit_cast<double>(load_be64(bytes.data() + off)));
        case 1:
        case 2:
        case 4:
        case 6: {
            if (size == 0 || size > 8) return fail(record_error("record: integer body past end"));
            // Sign-extend the first byte, then shift in the rest, most significant first.
            uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(bytes[off])));
            // Example: the bytes FF 38 with size 2 give v = all ones after sign extension, then (v
            // << 8) | 0x38 = ...FF38, which is -200.
            for (size_t i = 1; i < size; ++i) v = (v << 8) | bytes[off + i];
            return Value::integer(static_cast<int64_t>(v));
        }
        default: break;
    }
    if (t >= 12 && t % 2 == 0) {
        auto body = bytes.subspan(off, size);
        // Text is rejected unless it is valid UTF-8, so a decoded Text value always holds
        // well-formed UTF-8.
        if (!is_valid_utf8(body)) return fail(record_error("record: text column is not valid UTF-8"));
        return Value::text(std::string(reinterpret_cast<const char*>(body.data()), body.size()));
    }
    return Value::blob(Bytes(bytes.begin() + off, bytes.begin() + end));
}

Result<DecodedRecord, StoreError> decode_record(std::span<const uint8_t> bytes, size_t start) {
    Header h = VUV_TRY(read_header(bytes, start));
    DecodedRecord out;
    out.values.reserve(h.types.size());
    size_t pos = h.body_start;
    for (uint64_t t : h.types) {
        size_t size = VUV_TRY(body_size(t));
        out.values.push_back(VUV_TRY(decode_cell(t, size, bytes, pos)));
        // The offset moves only after the body has decoded, so consumed ends at the last body, and
        // bytes after it are left for the caller.
        if (add_overflows(pos, size, pos)) return fail(record_error("record: body offset overflow"));
    }
    out.consumed = pos - start;
    return out;
}

Result<std::vector<Value>, StoreError> decode_record_columns(std::span<const uint8_t> bytes, size_t start,
                                                             const std::vector<bool>& mask) {
    Header h = VUV_TRY(read_header(bytes, start));
    std::vector<Value> out;
    out.reserve(h.types.size());
    size_t pos = h.body_start;
    for (size_t i = 0; i < h.types.size(); ++i) {
        uint64_t t = h.types[i];
        size_t size = VUV_TRY(body_size(t));
        // When the mask is shorter than the header, the extra columns are treated as unselected
        // and come back as Null instead of being dropped, so the result always has one Value per
        // serial type.
        if (i < mask.size() && mask[i]) {
            out.push_back(VUV_TRY(decode_cell(t, size, bytes, pos)));
            pos += size;  // decode_cell checked that the body ends inside the buffer
        } else {
            out.push_back(Value::null());
            // A skipped body still goes through the bounds check, so a truncated record fails here
            // just as it would in decode_record.
            pos = VUV_TRY(checked_body_end(t, size, bytes.size(), pos));
        }
    }
    return out;
}

}  // namespace vuv::store
