// The sidecar record: the built indexes of every indexed table of one database, written as
// one CBOR data item (RFC 8949) with definite lengths and integers in their shortest form.
//
//   PersistedColIndexes   map  "format_version": 3
//                              "tables":         array of PersistedTableIndex
//                              "database":       text, identity of the database file
//                              "crc32":          CRC-32 of every byte before this key
//   PersistedTableIndex   map  "table", "columns", "generation", "row_count", "index",
//                              "id_index", "ordered_index"   (these seven, in this order)
//   ColIndex              map  "columns": [text...], "map": {[column, tag]: [rowkey...]},
//                              "built": bool
//   IdIndex               map  "map": {id text: rowkey}, "built": bool   (an index in
//                              which some id has several holders is written with an
//                              empty map and "built" false: one key per id would lose rows)
//   OrderedColIndex       map  "column": text, "map": {[class, sort key]: [rowkey...]},
//                              "built": bool
//   sort key                   "Null" | {"Int": int} | {"Float": float} | {"Text": text}
//                              | {"Blob": [byte...]}
//
// Row keys and generations are signed 64-bit integers (major type 0 or 1). Readers match map
// keys by name and skip keys they do not know, so "database" (which older readers ignore)
// keeps the file readable while letting this reader refuse another database's record: the
// sidecar's name is fixed per directory, so two databases in one folder share it. "crc32"
// (written last, so it covers everything else) turns a damaged file into no record: without
// it a flipped bit in a row key would still decode, and pass the generation and row-count
// checks, and give wrong rows. A record without it (a hand-written one) is taken unchecked.
//
// Decoding treats the bytes as hostile. Every declared length is checked against the bytes
// that are actually left (an element takes at least one byte, a map entry two) before
// anything is reserved, nesting is capped, indefinite lengths, duplicate entries and
// trailing bytes are refused, and an ordered bucket must be strictly ascending (inserts
// binary-search it). Any fault means "no record": the caller builds lazily instead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "engine/index/indexes.hpp"

namespace vuv::engine {

inline constexpr std::uint64_t SIDECAR_FORMAT_VERSION = 3;

struct PersistedTableIndex {
    std::string table;
    std::vector<std::string> columns;  // the table's indexed columns when written
    std::int64_t generation = 0;
    std::uint64_t row_count = 0;  // cells of the table's tree when written
    ColIndex index;
    IdIndex id_index;
    // What the writer writes for the id index: its (id, row key) pairs, since the index
    // keeps digests only. Empty in a decoded record, whose id_index holds what was read.
    IdIndex::Entries id_entries;
    OrderedColIndex ordered_index;  // empty and not built when the writer held none
};

struct PersistedColIndexes {
    std::uint64_t format_version = SIDECAR_FORMAT_VERSION;
    // Absent in records of writers that do not stamp it; such records are matched on
    // generations and row counts alone.
    std::optional<std::string> database;
    std::vector<PersistedTableIndex> tables;
};

// The record as bytes. The only failure is the CBOR library refusing an item, reported with
// its text for "persist_col_indexes: encode error: {error}".
vuv::Result<std::vector<std::uint8_t>, std::string> encode_sidecar(const PersistedColIndexes& record);

// The record, or nullopt when the bytes are not one well-formed record.
std::optional<PersistedColIndexes> decode_sidecar(std::span<const std::uint8_t> bytes);

// Bytes of a sidecar that are still being read while the record is walked: the walk waits
// for each stretch before it reads a byte of it.
class ByteArrival {
public:
    virtual ~ByteArrival() = default;
    // Waits until at least the first want bytes are in place, or no more will come (a
    // piece could not be read); how many leading bytes are in place.
    virtual size_t wait_for(size_t want) = 0;
    // Once every byte is in: the CRC of the file's first crc_len bytes, taken while they
    // were read. False when some piece could not be read.
    virtual bool whole_crc(size_t& crc_len, std::uint32_t& crc) = 0;
};

// A whole sidecar in memory: its bytes, what keeps them alive (a buffer of the reader's),
// and the CRC of its first crc_len bytes when the reader took it while the bytes were fresh
// in the cache (0: not taken). The record's checksum then only has its last few bytes left
// to cover instead of a second pass over the whole file. With arrival set, the bytes are
// still arriving, and crc_len and crc come from it once they are all in.
struct SidecarBytes {
    std::span<const std::uint8_t> bytes;
    std::shared_ptr<const void> owner;
    size_t crc_len = 0;
    std::uint32_t crc = 0;
    ByteArrival* arrival = nullptr;
};

// The record with the same checks of the file as a whole (its checksum, its layout down to
// each index's own fields), but each built index's map left in the bytes and decoded when a
// statement first uses it (an adopted index reads as built meanwhile). A map found damaged
// then leaves that index not built, and it is built from the table instead.
std::optional<PersistedColIndexes> open_sidecar(const SidecarBytes& file);

}  // namespace vuv::engine
