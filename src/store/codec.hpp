// The record format: a self-describing encoding of a list of Values.
//
//   varint H (header length in bytes, this varint included)
//   one varint serial type per value
//   the value bodies, back to back, no padding
//
// Serial types: 0 null; 1/2/4/6 big-endian two's-complement integers of 1/2/4/8 bytes;
// 7 an IEEE 754 double, big-endian; 8 and 9 the integers 0 and 1 with empty bodies;
// 12 + 2n text of n UTF-8 bytes; 13 + 2n blob of n bytes. 3, 5, 10 and 11 are unused
// and rejected on decode.
//
// Decoding treats its input as untrusted: every offset is bounds- and overflow-checked
// and every failure is an Integrity error with a fixed "record: ..." detail.
#pragma once

#include "common/result.hpp"
#include "store/store_error.hpp"
#include "store/value.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vuv::store {

// Serial type a value encodes to.
uint64_t serial_type_of(const Value& v);

// Body size of a serial type; unused types fail with "record: unknown serial type {t}".
Result<size_t, StoreError> body_size(uint64_t serial_type);

// Encodes values as one record.
Bytes encode_record(std::span<const Value> values);
// Appends the record of values to out (lets callers build a prefix and a record in one buffer).
void append_record(std::span<const Value> values, Bytes& out);

struct DecodedRecord {
    std::vector<Value> values;
    size_t consumed;  // bytes from the start offset to the end of the last body
};

// Decodes the record that starts at bytes[start]. Bytes past the last body are ignored.
Result<DecodedRecord, StoreError> decode_record(std::span<const uint8_t> bytes, size_t start);

// Like decode_record, but decodes a column's body only when mask[i] is true (columns past
// the mask's end are skipped); skipped columns come back as Null. Every serial type is
// still validated so a damaged header fails the same way.
Result<std::vector<Value>, StoreError> decode_record_columns(std::span<const uint8_t> bytes, size_t start,
                                                             const std::vector<bool>& mask);

// Decodes one body of the given serial type and size found at bytes[body_offset].
Result<Value, StoreError> decode_cell(uint64_t serial_type, size_t body_size, std::span<const uint8_t> bytes,
                                      size_t body_offset);

// start + header_len, checked for overflow and against the buffer length.
Result<size_t, StoreError> checked_header_end(size_t start, uint64_t header_len, size_t buf_len);

}  // namespace vuv::store
