/*
 * Packs each parameter list into append-only string blocks and unpacks the lists in order. add()
 * sizes a list with packed_size() and starts a new block when the current block's spare capacity
 * is below that bound. It then writes the list's count and each tagged value. Reader::next() walks
 * the same bytes with a block index and an offset, so lists are read in the order they were added,
 * and no more than size() of them. The put and get helpers fix the byte order and the varint form,
 * so the writer and the reader share one layout.
 */
#include "engine/sql/param_batch.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "common/big_endian.hpp"
#include "common/varint.hpp"

namespace vuv::engine {

// One list: varint count, then per value a kind byte (ValueKind) and its payload: nothing
// for Null, 8 big-endian bytes for an Integer or the bits of a Real, varint length and
// bytes for a Text or Blob.

namespace {

// store_be64 writes big-endian, so the bytes of a list do not depend on the host's byte order.
void put_u64(std::string& out, std::uint64_t v) {
    std::uint8_t bytes[8];
    store_be64(bytes, v);
    out.append(reinterpret_cast<const char*>(bytes), 8);
}

std::uint64_t get_u64(const std::string& in, size_t& pos) {
    const std::uint64_t v = load_be64(reinterpret_cast<const std::uint8_t*>(in.data() + pos));
    pos += 8;
    return v;
}

// The span runs to the end of the block, so decode_varint sees only bytes that were written; a
// varint cut short by the block's end throws.
std::uint64_t get_varint(const std::string& in, size_t& pos) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(in.data());
    auto r = decode_varint(std::span<const std::uint8_t>(data + pos, in.size() - pos));
    // The batch wrote these bytes itself; a short read is a broken invariant.
    if (!r) throw std::logic_error("param batch: truncated list");
    pos += r->len;
    return r->value;
}

size_t packed_size(std::span<const Value> values) {
    // Every varint is counted at its largest length, so the total is an upper bound. For example,
    // [Integer 7, Text "abc"] needs VARINT_MAX_LEN + 9 + 1 + VARINT_MAX_LEN + 3 bytes, and the
    // real size is never larger.
    size_t n = VARINT_MAX_LEN;
    for (const Value& v : values) {
        n += 1;
        switch (kind_of(v)) {
            case ValueKind::Null: break;
            case ValueKind::Integer:
            case ValueKind::Real: n += 8; break;
            case ValueKind::Text: n += VARINT_MAX_LEN + text_of(v).size(); break;
            case ValueKind::Blob: n += VARINT_MAX_LEN + blob_of(v).size(); break;
        }
    }
    return n;
}

}  // namespace

ParamBatch::ParamBatch(std::vector<std::vector<Value>> lists) {
    for (const auto& list : lists) add(list);
}

ParamBatch::ParamBatch(std::initializer_list<std::vector<Value>> lists) {
    for (const auto& list : lists) add(list);
}

void ParamBatch::add(std::span<const Value> values) {
    const size_t need = packed_size(values);
    // Because need is an upper bound, a list that passes this test fits in the reserved capacity,
    // and appending it never reallocates the block.
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
        blocks_.emplace_back();
        // A list larger than BLOCK_BYTES gets a block of exactly its bound, so a single large list
        // still fits in one block.
        blocks_.back().reserve(std::max(BLOCK_BYTES, need));
    }
    std::string& out = blocks_.back();
    append_varint(out, values.size());
    for (const Value& v : values) {
        out.push_back(static_cast<char>(kind_of(v)));
        switch (kind_of(v)) {
            case ValueKind::Null: break;
            // The signed integer is stored as its two's-complement bits; the reader casts it back,
            // so -1 round-trips as -1.
            case ValueKind::Integer: put_u64(out, static_cast<std::uint64_t>(int_of(v))); break;
            // A Real is stored as its raw bits, so NaN payloads and the sign of zero are kept.
            case ValueKind::Real: put_u64(out, std::bit_cast<std::uint64_t>(real_of(v))); break;
            case ValueKind::Text:
                append_varint(out, text_of(v).size());
                out.append(text_of(v));
                break;
            case ValueKind::Blob: {
                const auto bytes = blob_of(v);
                append_varint(out, bytes.size());
                out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                break;
            }
        }
    }
    // count_ counts lists, not values, so an empty list still adds one to size() and packs as a
    // single zero count.
    ++count_;
}

std::vector<Value> ParamBatch::Reader::next() {
    // A list never spans two blocks, so an offset at a block's end means the next list starts at
    // offset 0 of the next block.
    if (block_ < batch_.blocks_.size() && pos_ == batch_.blocks_[block_].size()) {
        ++block_;
        pos_ = 0;
    }
    // With an empty batch, or after size() calls, no block remains, and the call throws instead of
    // reading.
    if (block_ >= batch_.blocks_.size()) throw std::logic_error("param batch: read past the last list");
    const std::string& in = batch_.blocks_[block_];
    const auto n = static_cast<size_t>(get_varint(in, pos_));
    std::vector<Value> values;
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // The kind byte is the ValueKind that add() wrote with the same cast, so any value outside
        // the five kinds can only come from bytes add() did not write.
        const auto kind = static_cast<ValueKind>(in[pos_++]);
        switch (kind) {
            case ValueKind::Null: values.push_back(null_value()); break;
            case ValueKind::Integer: values.push_back(int_value(static_cast<std::int64_t>(get_u64(in, pos_)))); break;
            case ValueKind::Real: values.push_back(real_value(std::bit_cast<double>(get_u64(in, pos_)))); break;
            case ValueKind::Text: {
                const auto len = static_cast<size_t>(get_varint(in, pos_));
                values.push_back(text_value(in.substr(pos_, len)));
                pos_ += len;
                break;
            }
            case ValueKind::Blob: {
                const auto len = static_cast<size_t>(get_varint(in, pos_));
                const auto* data = reinterpret_cast<const std::uint8_t*>(in.data() + pos_);
                values.push_back(blob_value(Bytes(data, data + len)));
                pos_ += len;
                break;
            }
            default: throw std::logic_error("param batch: unknown value kind");
        }
    }
    return values;
}

}  // namespace vuv::engine
