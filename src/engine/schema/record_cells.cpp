/*
 * Reads a stored record's header once into per-column cells (serial type, body size, body offset)
 * and later decodes any one column's body into a reusable Value slot. read checks every header
 * varint and that each body lies inside the record, so decode_into can then fail only on text that
 * is not UTF-8. The varint reader, body-size table and cell decoder are shared with the row
 * codec's one-pass readers.
 */
#include "engine/schema/record_cells.hpp"

#include <bit>
#include <optional>
#include <string_view>

#include "common/big_endian.hpp"
#include "common/varint.hpp"

namespace vuv::engine {

bool next_record_varint(std::span<const std::uint8_t> record, size_t& pos, size_t end, std::uint64_t& value) {
    if (pos < end && record[pos] < 0x80) {
        value = record[pos++];
        return true;
    }
    if (pos >= end) return false;
    auto r = decode_varint(record.subspan(pos, end - pos));
    if (!r) return false;
    value = r->value;
    pos += r->len;
    return true;
}

bool serial_body_size(std::uint64_t type, size_t& size) {
    switch (type) {
        case 0:
        case 8:
        case 9: size = 0; return true;
        case 1: size = 1; return true;
        case 2: size = 2; return true;
        case 4: size = 4; return true;
        case 6:
        case 7: size = 8; return true;
        default:
            // Types 12 and up hold a body of (type - 12) / 2 bytes, text when even and blob when
            // odd: 18 is a 3-byte text, 19 a 3-byte blob.
            if (type < 12) return false;
            size = static_cast<size_t>((type - 12) / 2);
            return true;
    }
}

namespace {

bool is_text(std::uint64_t type) { return type >= 12 && type % 2 == 0; }

}  // namespace

bool RecordCells::read(std::span<const std::uint8_t> record) {
    record_ = record;
    cells_.clear();
    size_t pos = 0;
    std::uint64_t header_len = 0;
    // The header length counts from the record's first byte, the length varint included, so it can
    // never exceed the record.
    if (!next_record_varint(record, pos, record.size(), header_len) || header_len > record.size()) return false;
    const auto header_end = static_cast<size_t>(header_len);
    size_t body = header_end;
    while (pos < header_end) {
        // Safe to index: pos < header_end and header_end is at most the record's size.
        std::uint64_t type = record[pos];
        if (type < 0x80) {
            ++pos;  // the one-byte serial type of every short text, read in place
        } else if (!next_record_varint(record, pos, header_end, type)) {
            return false;
        }
        size_t size = 0;
        if (!serial_body_size(type, size)) return false;
        size_t end = 0;
        // A body running past the record, or an offset that wraps, refuses the whole record.
        if (__builtin_add_overflow(body, size, &end) || end > record.size()) return false;
        cells_.push_back(Cell{type, size, body});
        body = end;
    }
    return true;
}

bool decode_cell_into(std::uint64_t type, size_t size, const std::uint8_t* body, Value& slot) {
    switch (type) {
        case 0: slot = Value::null(); return true;
        case 8: slot = Value::integer(0); return true;
        case 9: slot = Value::integer(1); return true;
        // Type 7 is a big-endian IEEE double.
        case 7: slot = Value::real(std::bit_cast<double>(load_be64(body))); return true;
        case 1:
        case 2:
        case 4:
        case 6: {
            // Sign-extend the first byte, then shift in the rest, most significant first.
            auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(body[0])));
            // For size 2 with bytes 0xFF 0x38: 0xFF sign-extends to all ones, then 0x38 shifts in,
            // giving -200.
            for (size_t i = 1; i < size; ++i) v = (v << 8) | body[i];
            slot = Value::integer(static_cast<std::int64_t>(v));
            return true;
        }
        default: break;
    }
    if (is_text(type)) {
        const std::string_view text(reinterpret_cast<const char*>(body), size);
        if (!text_is_utf8(text)) return false;
        // Assigning into an existing text keeps its buffer, so a scan that reuses slots does not
        // allocate per row.
        if (slot.is_text()) {
            slot.as_text().assign(text);
        } else {
            slot = Value::text(std::string(text));
        }
        return true;
    }
    // Every type read admits that is neither fixed-size nor text is an odd blob type.
    if (slot.is_blob()) {
        slot.as_blob().assign(body, body + size);
    } else {
        slot = Value::blob(Bytes(body, body + size));
    }
    return true;
}

bool RecordCells::decode_into(size_t column, Value& slot) const {
    if (column >= cells_.size()) {
        // Columns past a short record read as Null; an already-Null slot is left untouched.
        if (!slot.is_null()) slot = Value::null();
        return true;
    }
    const Cell& c = cells_[column];
    return decode_cell_into(c.type, c.size, record_.data() + c.offset, slot);
}

}  // namespace vuv::engine
