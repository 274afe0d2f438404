// CBOR encoding and decoding of the sidecar record. Writing uses libcbor's encoders for
// item heads (they pick the shortest integer form). Reading decodes one item head at a time
// by hand, handing string payloads back in place: the file uses a small subset of CBOR,
// and a decoder of that subset reads a million-row index several times faster than a
// general one calling back per item. Nothing is built before its bytes are checked: a
// declared array length is compared with the bytes left before anything is reserved, so a
// few hostile bytes cannot ask for gigabytes.
#include "engine/sharing/sharing_codec.hpp"

#include "common/crc32.hpp"
#include "common/worker_pool.hpp"

#include <cbor.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace vuv::engine {

namespace {

// ---------------------------------------------------------------------------------------
// Encoding

class Writer {
public:
    void uint(std::uint64_t v) {
        head([v](unsigned char* b, size_t n) { return cbor_encode_uint(v, b, n); });
    }
    void int64(std::int64_t v) {
        if (v >= 0) {
            uint(static_cast<std::uint64_t>(v));
        } else {
            // Major type 1 carries -1 - v, which is never negative for a negative v.
            const auto raw = static_cast<std::uint64_t>(-(v + 1));
            head([raw](unsigned char* b, size_t n) { return cbor_encode_negint(raw, b, n); });
        }
    }
    void text(std::string_view s) {
        head([len = s.size()](unsigned char* b, size_t n) { return cbor_encode_string_start(len, b, n); });
        out_.insert(out_.end(), s.begin(), s.end());
    }
    void array(size_t count) {
        head([count](unsigned char* b, size_t n) { return cbor_encode_array_start(count, b, n); });
    }
    void map(size_t count) {
        head([count](unsigned char* b, size_t n) { return cbor_encode_map_start(count, b, n); });
    }
    void boolean(bool v) {
        head([v](unsigned char* b, size_t n) { return cbor_encode_bool(v, b, n); });
    }
    // Always the 8-byte form: every double survives the round trip unchanged.
    void float64(double v) {
        head([v](unsigned char* b, size_t n) { return cbor_encode_double(v, b, n); });
    }

    bool ok() const { return ok_; }
    std::span<const std::uint8_t> bytes() const { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    // An item head is at most 9 bytes (initial byte and an 8-byte argument).
    static constexpr size_t MAX_HEAD = 9;

    template <class Encode>
    void head(Encode encode) {
        const size_t at = out_.size();
        out_.resize(at + MAX_HEAD);
        const size_t written = encode(reinterpret_cast<unsigned char*>(out_.data() + at), MAX_HEAD);
        if (written == 0) ok_ = false;
        out_.resize(at + written);
    }

    std::vector<std::uint8_t> out_;
    bool ok_ = true;
};

void write_text_array(Writer& w, const std::vector<std::string>& texts) {
    w.array(texts.size());
    for (const auto& t : texts) w.text(t);
}

void write_keys(Writer& w, const std::vector<RowKey>& keys) {
    w.array(keys.size());
    for (RowKey k : keys) w.int64(k);
}

void write_col_index(Writer& w, const ColIndex& index) {
    const ColPostings& m = index.map().get();
    w.map(3);
    w.text("columns");
    write_text_array(w, index.columns());
    w.text("map");
    w.map(m.size());
    m.for_each_posting([&](const std::string& column, const std::string& tag, const std::vector<RowKey>& keys) {
        w.array(2);
        w.text(column);
        w.text(tag);
        write_keys(w, keys);
    });
    w.text("built");
    w.boolean(index.built());
}

// Whether no id appears twice among the entries. The digests settle it when none is
// shared; otherwise the ids are compared.
bool ids_distinct(const IdIndex& index, const IdIndex::Entries& entries) {
    if (index.repeats() == 0) return true;
    std::vector<std::string_view> ids;
    ids.reserve(entries.size());
    for (const auto& [id, key] : entries) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// The file keeps one row key per id. An index in which some id has several holders
// cannot be written that way without losing rows, so it is written empty and not built:
// readers build it from the table on first use. Ids are meant to be unique, so this is
// the rare case, and the file's layout stays the one every reader knows. The entries must
// be the index's pairs: a count that differs means they are not, and nothing is claimed.
void write_id_index(Writer& w, const IdIndex& index, const IdIndex::Entries& entries) {
    const bool whole = index.built() && entries.size() == index.map()->size() && ids_distinct(index, entries);
    w.map(2);
    w.text("map");
    if (!whole) {
        w.map(0);
    } else {
        w.map(entries.size());
        for (const auto& [id, key] : entries) {
            w.text(id);
            w.int64(key);
        }
    }
    w.text("built");
    w.boolean(whole);
}

void write_sort_key(Writer& w, const SortKey& key) {
    struct Visit {
        Writer& w;
        void operator()(const SortKey::Null&) const { w.text("Null"); }
        void operator()(std::int64_t v) const {
            w.map(1);
            w.text("Int");
            w.int64(v);
        }
        void operator()(double v) const {
            w.map(1);
            w.text("Float");
            w.float64(v);
        }
        void operator()(const std::string& v) const {
            w.map(1);
            w.text("Text");
            w.text(v);
        }
        void operator()(const Bytes& v) const {
            w.map(1);
            w.text("Blob");
            w.array(v.size());
            for (auto b : v) w.uint(b);
        }
    };
    std::visit(Visit{w}, key.v);
}

void write_ordered_index(Writer& w, const OrderedColIndex& index) {
    const OrderedBuckets& m = index.map().get();
    w.map(3);
    w.text("column");
    w.text(index.column());
    w.text("map");
    w.map(m.size());
    m.visit(false, std::nullopt, [&](const RankedKey& key, std::span<const RowKey> keys) {
        w.array(2);
        w.uint(static_cast<std::uint64_t>(key.rank));
        write_sort_key(w, key.key);
        w.array(keys.size());
        for (RowKey k : keys) w.int64(k);
        return true;
    });
    w.text("built");
    w.boolean(index.built());
}

void write_table(Writer& w, const PersistedTableIndex& t) {
    w.map(7);
    w.text("table");
    w.text(t.table);
    w.text("columns");
    write_text_array(w, t.columns);
    w.text("generation");
    w.int64(t.generation);
    w.text("row_count");
    w.uint(t.row_count);
    w.text("index");
    write_col_index(w, t.index);
    w.text("id_index");
    write_id_index(w, t.id_index, t.id_entries);
    w.text("ordered_index");
    write_ordered_index(w, t.ordered_index);
}

// ---------------------------------------------------------------------------------------
// Decoding

enum class Major : std::uint8_t {
    None,  // the decoder reported no item (a value this reader does not know)
    Uint,
    Negint,
    Bytes,
    Text,
    Array,
    Map,
    Float,
    Bool,
    Null,
    Undefined,
    Tag,
    Indefinite,  // any indefinite-length start or a break: never written, refused
};

struct Item {
    Major major = Major::None;
    std::uint64_t u = 0;  // Uint value; Negint argument (the value is -1 - u); lengths; tag
    double f = 0;
    bool b = false;
    const std::uint8_t* data = nullptr;
    size_t len = 0;
};

// The value of an IEEE half-precision float.
double half_to_double(std::uint16_t h) {
    const int exp = (h >> 10) & 0x1f;
    const int mant = h & 0x3ff;
    double v = 0;
    if (exp == 0) {
        v = std::ldexp(mant, -24);
    } else if (exp != 31) {
        v = std::ldexp(mant + 1024, exp - 25);
    } else {
        v = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    }
    return (h & 0x8000) ? -v : v;
}

std::uint64_t big_endian(const std::uint8_t* p, size_t n) {
    std::uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Reads one item head (and, for byte and text strings, finds the payload in place) at p,
// which must be before end. Returns the bytes read, or 0 when the bytes are not a complete
// head of an item this reader takes: reserved argument sizes, simple values other than
// false, true, null and undefined, and every indefinite length or break are refused.
size_t decode_head(const std::uint8_t* p, const std::uint8_t* end, Item& item) {
    const auto left = static_cast<size_t>(end - p);
    const std::uint8_t initial = p[0];
    const int major = initial >> 5;
    const int info = initial & 0x1f;
    size_t size = 1;
    std::uint64_t arg = 0;
    if (info < 24) {
        arg = static_cast<std::uint64_t>(info);
    } else if (info <= 27) {
        const size_t n = size_t{1} << (info - 24);
        if (left < 1 + n) return 0;
        arg = big_endian(p + 1, n);
        size += n;
    } else if (info == 31) {
        item.major = Major::Indefinite;
        return 1;
    } else {
        return 0;
    }
    switch (major) {
        case 0: item.major = Major::Uint, item.u = arg; return size;
        case 1: item.major = Major::Negint, item.u = arg; return size;
        case 2:
        case 3:
            if (arg > left - size) return 0;
            item.major = major == 2 ? Major::Bytes : Major::Text;
            item.data = p + size;
            item.len = static_cast<size_t>(arg);
            return size + item.len;
        case 4: item.major = Major::Array, item.u = arg; return size;
        case 5: item.major = Major::Map, item.u = arg; return size;
        case 6: item.major = Major::Tag, item.u = arg; return size;
        default: break;
    }
    switch (info) {
        case 20:
        case 21: item.major = Major::Bool, item.b = info == 21; return size;
        case 22: item.major = Major::Null; return size;
        case 23: item.major = Major::Undefined; return size;
        case 25: item.major = Major::Float, item.f = half_to_double(static_cast<std::uint16_t>(arg)); return size;
        case 26:
            item.major = Major::Float;
            item.f = std::bit_cast<float>(static_cast<std::uint32_t>(arg));
            return size;
        case 27: item.major = Major::Float, item.f = std::bit_cast<double>(arg); return size;
        default: return 0;
    }
}

// The whole size of an item that its first byte alone determines, 0 for every other first
// byte: integers of any width, byte and text strings of fewer than 24 bytes, false, true,
// null, undefined and the three float sizes. Containers, tags, longer strings and every
// byte decode_head refuses are 0, and go through the full head reading.
constexpr std::array<std::uint8_t, 256> WHOLE_ITEM_SIZE = [] {
    std::array<std::uint8_t, 256> size{};
    for (int b = 0; b < 256; ++b) {
        const int major = b >> 5;
        const int info = b & 0x1f;
        std::uint8_t n = 0;
        if (major <= 1) {
            if (info < 24) n = 1;
            else if (info <= 27) n = static_cast<std::uint8_t>(1 + (1 << (info - 24)));
        } else if (major == 2 || major == 3) {
            if (info < 24) n = static_cast<std::uint8_t>(1 + info);
        } else if (major == 7) {
            if (info >= 20 && info <= 23) n = 1;
            else if (info >= 25 && info <= 27) n = static_cast<std::uint8_t>(1 + (1 << (info - 24)));
        }
        size[static_cast<size_t>(b)] = n;
    }
    return size;
}();

// The head of a number bucket's key holding a float, [1, {"Float": 8-byte float}], up to the
// float's 8 bytes.
constexpr std::uint8_t FLOAT_KEY_HEAD[] = {0x82, 0x01, 0xa1, 0x65, 'F', 'l', 'o', 'a', 't', 0xfb};

// Skipping values of unknown keys recurses; nothing this format writes is nested deeper
// than 8.
constexpr int MAX_SKIP_DEPTH = 32;

class Parser {
public:
    explicit Parser(std::span<const std::uint8_t> bytes)
        : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()), avail_(end_) {}
    // Over bytes still arriving: every read waits for the bytes it needs first.
    Parser(std::span<const std::uint8_t> bytes, ByteArrival* arrival) : Parser(bytes) {
        if (arrival) {
            arrival_ = arrival;
            avail_ = begin_;
        }
    }

    bool at_end() const { return p_ == end_; }
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    const std::uint8_t* position() const { return p_; }
    // Bytes from the start of the input to the head of the map key read last.
    size_t key_offset() const { return key_offset_; }

    // The next item head, with any tags in front of it dropped. Array and map lengths are
    // checked against the bytes left here, once, for every caller.
    bool next(Item& item) {
        for (;;) {
            if (p_ == end_ || !ready(MAX_HEAD)) return false;
            item = Item{};
            const size_t read = decode_head(p_, end_, item);
            // A string's payload is read by the callers of its head.
            if (read == 0 || !ready(read)) return false;
            p_ += read;
            if (item.major != Major::Tag) break;
        }
        const auto left = static_cast<std::uint64_t>(end_ - p_);
        switch (item.major) {
            case Major::None:
            case Major::Indefinite: return false;
            case Major::Array: return item.u <= left;
            case Major::Map: return item.u <= left / 2;
            default: return true;
        }
    }

    bool uint(std::uint64_t& v) {
        Item it;
        if (!next(it) || it.major != Major::Uint) return false;
        v = it.u;
        return true;
    }
    bool int64(std::int64_t& v) {
        constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // An untagged integer, read in place: an index holds one per row.
        if (!ready(MAX_HEAD)) return false;
        if (p_ != end_ && (*p_ >> 5) <= 1 && (*p_ & 0x1f) <= 27) {
            const int info = *p_ & 0x1f;
            const size_t width = info < 24 ? 0 : size_t{1} << (info - 24);
            if (static_cast<size_t>(end_ - p_) < 1 + width) return false;
            const std::uint64_t arg = info < 24 ? static_cast<std::uint64_t>(info) : big_endian(p_ + 1, width);
            if (arg > MAX) return false;
            v = (*p_ >> 5) == 0 ? static_cast<std::int64_t>(arg) : -1 - static_cast<std::int64_t>(arg);
            p_ += 1 + width;
            return true;
        }
        Item it;
        if (!next(it)) return false;
        if (it.major == Major::Uint && it.u <= MAX) {
            v = static_cast<std::int64_t>(it.u);
            return true;
        }
        if (it.major == Major::Negint && it.u <= MAX) {
            v = -1 - static_cast<std::int64_t>(it.u);
            return true;
        }
        return false;
    }
    bool text(std::string& s) {
        Item it;
        if (!next(it) || it.major != Major::Text) return false;
        s.assign(reinterpret_cast<const char*>(it.data), it.len);
        return true;
    }
    // The text in place, valid as long as the input.
    bool text_view(std::string_view& s) {
        // An untagged short text, read in place: an id index holds one per row.
        if (!ready(24)) return false;
        if (p_ != end_ && (*p_ >> 5) == 3 && (*p_ & 0x1f) < 24) {
            const size_t len = *p_ & 0x1f;
            if (len > static_cast<size_t>(end_ - p_) - 1) return false;
            s = std::string_view(reinterpret_cast<const char*>(p_ + 1), len);
            p_ += 1 + len;
            return true;
        }
        Item it;
        if (!next(it) || it.major != Major::Text) return false;
        s = std::string_view(reinterpret_cast<const char*>(it.data), it.len);
        return true;
    }
    // The key of a number bucket holding a float, as written: [1, {"Float": 8-byte float}].
    // Most buckets of an ordered index over a real column are this, read here in one step;
    // false, with nothing read, for anything else (read item by item instead).
    bool float_bucket_key(double& f) {
        constexpr size_t SIZE = sizeof FLOAT_KEY_HEAD + 8;
        if (!ready(SIZE)) return false;
        if (static_cast<size_t>(end_ - p_) < SIZE || std::memcmp(p_, FLOAT_KEY_HEAD, sizeof FLOAT_KEY_HEAD) != 0)
            return false;
        f = std::bit_cast<double>(big_endian(p_ + sizeof FLOAT_KEY_HEAD, 8));
        p_ += SIZE;
        return true;
    }
    bool boolean(bool& v) {
        Item it;
        if (!next(it) || it.major != Major::Bool) return false;
        v = it.b;
        return true;
    }
    bool array(size_t& n) {
        Item it;
        if (!next(it) || it.major != Major::Array) return false;
        n = static_cast<size_t>(it.u);
        return true;
    }
    bool map(size_t& n) {
        Item it;
        if (!next(it) || it.major != Major::Map) return false;
        n = static_cast<size_t>(it.u);
        return true;
    }
    bool array_of(size_t want) {
        size_t n = 0;
        return array(n) && n == want;
    }

    // Skips the next item whole; out is its bytes.
    bool skip_span(std::span<const std::uint8_t>& out) {
        const std::uint8_t* from = p_;
        if (!skip()) return false;
        out = std::span<const std::uint8_t>(from, static_cast<size_t>(p_ - from));
        return true;
    }
    bool skip() { return skip_items(0, 1); }
    // Skips the next n items.
    bool skip_n(std::uint64_t n) { return skip_items(0, n); }
    // The position, with the next n bytes in place, or as many as the input has left.
    const std::uint8_t* look(size_t n) { return ready(n) ? p_ : nullptr; }
    // Skips what follows an item head already read (the elements of an array or map).
    bool skip_rest(const Item& it, int depth) {
        if (it.major != Major::Array && it.major != Major::Map) return true;
        if (depth >= MAX_SKIP_DEPTH) return false;
        return skip_items(depth + 1, it.major == Major::Map ? it.u * 2 : it.u);
    }

    // Walks a map whose keys are names: field(name) reads the value of a name it knows and
    // returns Known, Unknown to have it skipped, or Bad. A name given twice is refused.
    enum class Field { Known, Unknown, Bad };
    template <class OnField>
    bool fields(OnField on_field) {
        size_t n = 0;
        if (!map(n)) return false;
        std::vector<std::string> seen;
        for (size_t i = 0; i < n; ++i) {
            Item key;
            const size_t key_at = static_cast<size_t>(p_ - begin_);
            if (!next(key)) return false;
            key_offset_ = key_at;
            if (key.major != Major::Text) {
                if (!skip_rest(key, 0) || !skip()) return false;
                continue;
            }
            std::string name(reinterpret_cast<const char*>(key.data), key.len);
            const Field f = on_field(name);
            if (f == Field::Bad) return false;
            if (f == Field::Unknown) {
                if (!skip()) return false;
                continue;
            }
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) return false;
            seen.push_back(std::move(name));
        }
        return true;
    }

private:
    // The longest item head: an initial byte and an 8-byte argument.
    static constexpr size_t MAX_HEAD = 9;

    // Whether the n bytes from the position are in place (or the input ends before them,
    // which the reads that follow find for themselves), waiting for them if they are
    // still arriving.
    bool ready(size_t n) { return avail_ - p_ >= static_cast<std::ptrdiff_t>(n) || arrive(n); }
    bool arrive(size_t n) {
        if (avail_ == end_) return true;
        const size_t at = static_cast<size_t>(p_ - begin_);
        const size_t want = std::min(static_cast<size_t>(end_ - begin_), at + n);
        avail_ = begin_ + std::max(static_cast<size_t>(avail_ - begin_), arrival_->wait_for(want));
        return static_cast<size_t>(avail_ - begin_) >= want;
    }

    // Skips count items at nesting level `level`: one head decode per item and no call per
    // level (the sections skipped at open hold tens of millions of items). The items still
    // owed at the current level are kept in a register, and those of each enclosing array
    // or map on a stack as deep as the nesting allowed, saved when a container opens and
    // taken back when it closes.
    bool skip_items(int level, std::uint64_t count) {
        std::uint64_t outer[MAX_SKIP_DEPTH + 1];
        int top = 0;  // open containers below the starting level
        std::uint64_t n = count;
        // The position is kept in a local and stored back once: a member written per item
        // costs a store and a reload each time.
        const std::uint8_t* p = p_;
        const std::uint8_t* const end = end_;
        for (;;) {
            if (n == 0) {
                if (top == 0) {
                    p_ = p;
                    return true;
                }
                n = outer[--top];
                continue;
            }
            if (p == end) return false;
            // Only heads are read: a string's payload is stepped over unread.
            // (Stepping over a string may take the position past the bytes in.)
            if (avail_ - p < static_cast<std::ptrdiff_t>(MAX_HEAD)) {
                p_ = p;
                if (!ready(MAX_HEAD)) return false;
            }
            const std::uint8_t b = *p;
            // Most items of a section (row keys, short texts, floats) are whole in their
            // first byte's reading.
            if (const std::uint8_t whole = WHOLE_ITEM_SIZE[b]; whole != 0) {
                if (whole > static_cast<size_t>(end - p)) return false;
                p += whole;
                --n;
                continue;
            }
            --n;
            // A small array or map (a posting's [column, tag] pair and its row keys, a
            // bucket's [class, key] pair): the count is in the first byte.
            if ((b >> 6) == 2 && (b & 0x1f) < 24) {
                const std::uint64_t items = (b >> 5) == 5 ? std::uint64_t{b & 0x1fu} * 2 : (b & 0x1fu);
                if (items > static_cast<size_t>(end - p - 1)) return false;
                if (level + top >= MAX_SKIP_DEPTH) return false;
                // Two shapes that make up most of the sections, stepped over whole rather
                // than item by item (each item's size hangs on the byte before it, so the
                // fewer steps the shorter that chain). Only bytes already in are looked at,
                // and what is accepted is exactly what the item-by-item walk accepts.
                const std::ptrdiff_t in = avail_ - p;
                // A bucket's float key (its inner map one level deeper).
                if (b == FLOAT_KEY_HEAD[0] && level + top + 1 < MAX_SKIP_DEPTH &&
                    in >= static_cast<std::ptrdiff_t>(sizeof FLOAT_KEY_HEAD + 8) &&
                    std::memcmp(p, FLOAT_KEY_HEAD, sizeof FLOAT_KEY_HEAD) == 0) {
                    p += sizeof FLOAT_KEY_HEAD + 8;
                    continue;
                }
                // An array of items each whole in its first byte (a posting's [column, tag]
                // pair, a one-row list), its bytes all in: none is longer than 24 bytes.
                if ((b >> 5) == 4 && in > static_cast<std::ptrdiff_t>(items * 24)) {
                    const std::uint8_t* q = p + 1;
                    std::uint64_t i = 0;
                    for (std::uint8_t whole = 0; i < items && (whole = WHOLE_ITEM_SIZE[*q]) != 0; ++i) q += whole;
                    if (i == items) {
                        p = q;
                        continue;
                    }
                }
                ++p;
                outer[top++] = n;
                n = items;
                continue;
            }
            // Each head is read here with exactly the checks of decode_head and next(), but
            // without filling an Item.
            const int major = b >> 5;
            const int info = b & 0x1f;
            const auto left = static_cast<size_t>(end - p);
            size_t head = 1;
            std::uint64_t arg = static_cast<std::uint64_t>(info);
            if (info >= 24) {
                if (info > 27) return false;  // reserved sizes, indefinite lengths, break
                const size_t width = size_t{1} << (info - 24);
                if (left < 1 + width) return false;
                arg = big_endian(p + 1, width);
                head += width;
            }
            switch (major) {
                case 2:
                case 3:
                    if (arg > left - head) return false;
                    head += static_cast<size_t>(arg);
                    break;
                case 4:
                case 5: {
                    const std::uint64_t after = left - head;
                    if (major == 4 ? arg > after : arg > after / 2) return false;
                    if (level + top >= MAX_SKIP_DEPTH) return false;
                    p += head;
                    // Checked against the bytes left above, so this cannot wrap.
                    outer[top++] = n;
                    n = major == 5 ? arg * 2 : arg;
                    continue;
                }
                case 6: ++n; break;  // a tag is followed by the item it tags
                case 7:
                    // false, true, null, undefined and the three float sizes; no other simple value
                    if (info < 20 || info == 24) return false;
                    break;
                default: break;
            }
            p += head;
        }
    }

    const std::uint8_t* begin_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    const std::uint8_t* avail_;  // the bytes before it are in place
    ByteArrival* arrival_ = nullptr;
    size_t key_offset_ = 0;
};

using Field = Parser::Field;

Field known(bool ok) { return ok ? Field::Known : Field::Bad; }

bool read_text_array(Parser& p, std::vector<std::string>& out) {
    size_t n = 0;
    if (!p.array(n)) return false;
    out.clear();
    for (size_t i = 0; i < n; ++i) {
        std::string s;
        if (!p.text(s)) return false;
        out.push_back(std::move(s));
    }
    return true;
}

// Reserving a declared count is safe only where an element takes about as much memory as
// its shortest encoding: a row key (8 bytes for at least 1), a hash bucket, a blob byte.
// Vectors of larger things (texts, table records) grow as elements actually arrive.
bool read_keys(Parser& p, std::vector<RowKey>& out) {
    size_t n = 0;
    if (!p.array(n)) return false;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        RowKey k = 0;
        if (!p.int64(k)) return false;
        out.push_back(k);
    }
    return true;
}

// Room to make up front for n declared entries of a map whose entries are gathered into
// records of 16 to 24 bytes: no more than the bytes left could hold at 8 bytes an entry
// (an id with its row key, a bucket and its one row, as written, take more), so a few
// hostile bytes declaring a huge map cannot ask for many times the file's size.
size_t reservable(size_t n, const Parser& p) { return std::min(n, p.remaining() / 8); }

// The fields every persisted index has, "built" and "map" (each entry read by read_entry
// into the map), and the index's own fields through other_field; true when the record
// parsed and held both common fields.
template <class Map, class ReadEntry, class OtherField>
bool read_index_fields(Parser& p, Map& map, bool& built, ReadEntry&& read_entry, OtherField&& other_field) {
    bool have_map = false, have_built = false;
    bool ok = p.fields([&](const std::string& name) {
        if (name == "built") return known(have_built = p.boolean(built));
        if (name != "map") return other_field(name);
        size_t n = 0;
        if (!p.map(n)) return Field::Bad;
        // A hash bucket is small enough to reserve for the declared count (see read_keys).
        if constexpr (requires { map.reserve(n); }) map.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            if (!read_entry()) return Field::Bad;
        }
        have_map = true;
        return Field::Known;
    });
    return ok && have_map && have_built;
}

// A column index's map entries, read one at a time into postings, then made the index.
// only: decode that column's postings alone, stepping over the others' (whose contents
// are then left unchecked).
class ColMapReader {
public:
    explicit ColMapReader(std::optional<std::string_view> only) : only_(only) {}

    ColIndex::Map& map() { return map_; }

    // One [column, tag]: [row key...] entry.
    bool entry(Parser& p) {
        if (!p.array_of(2) || !p.text_view(column_)) return false;
        if (only_ && column_ != *only_) return p.skip() && p.skip();
        if (!p.text_view(tag_) || !read_keys(p, keys_)) return false;
        auto bytes = posting_key_of_tag(tag_);
        if (!bytes) return false;
        if (keys_.empty()) return true;  // names no row: left out
        if (!std::is_sorted(keys_.begin(), keys_.end())) std::sort(keys_.begin(), keys_.end());
        if (auto rec = number_rec_of_posting(*bytes, 0)) {
            auto n = std::find_if(numbers_.begin(), numbers_.end(),
                                  [&](const Numbers& x) { return x.column == column_; });
            if (n == numbers_.end()) n = numbers_.insert(numbers_.end(), Numbers{std::string(column_), {}, 0});
            ++n->values;
            for (RowKey k : keys_) n->recs.push_back(OrderedBuckets::Rec{rec->bits, k, rec->kind});
            keys_.clear();
            return true;
        }
        // A posting given twice is a damaged record, as is a key listed twice in one.
        const bool filed = map_.insert_text_posting(column_, *bytes, keys_);
        keys_.clear();
        return filed;
    }

    // The index of the entries read, under the index's columns and its built flag.
    bool finish(std::vector<std::string> columns, bool built, ColIndex& out) {
        for (auto& n : numbers_) {
            if (!map_.load_numbers(n.column, std::move(n.recs), n.values)) return false;
        }
        // The file lists no Null rows: every column's Null bucket is unknown here, and a
        // column without postings still has its entry, so that new rows are filed under it.
        for (const auto& c : columns) {
            if (!only_ || c == *only_) map_.column_mut(c);
        }
        for (const auto& c : map_.columns()) map_.column_mut(c.name).nulls_known = false;
        // Postings of an index written as not built are not trusted: the index starts
        // empty and builds from the table, column by column, as it would without the file.
        if (!built) map_ = ColIndex::Map();
        out = ColIndex(std::move(columns));
        out.install(SharedMap<ColIndex::Map>(std::move(map_)), built);
        return true;
    }

private:
    // Numbers are gathered per column and sorted once at the end: filing them one by one
    // would search the records for every key.
    struct Numbers {
        std::string column;
        OrderedBuckets::Recs recs;
        size_t values = 0;
    };
    std::optional<std::string_view> only_;
    ColIndex::Map map_;
    std::vector<Numbers> numbers_;
    std::string_view column_, tag_;  // in place in the bytes
    std::vector<RowKey> keys_;
};

bool read_col_index(Parser& p, ColIndex& out, std::optional<std::string_view> only) {
    std::vector<std::string> columns;
    bool built = false;
    bool have_columns = false;
    ColMapReader reader(only);
    const bool ok = read_index_fields(
        p, reader.map(), built, [&] { return reader.entry(p); },
        [&](const std::string& name) {
            if (name == "columns") return known(have_columns = read_text_array(p, columns));
            return Field::Unknown;
        });
    return ok && have_columns && reader.finish(std::move(columns), built, out);
}

bool read_whole_col_index(Parser& p, ColIndex& out) { return read_col_index(p, out, std::nullopt); }

bool read_id_index(Parser& p, IdIndex& out) {
    IdIndex::Map map;
    bool built = false;
    std::string_view id;
    DigestMultimap::Pairs pairs;
    // The pairs are gathered first and filed at once (insert_all sizes the map): room for
    // all of them up front spares a million-entry buffer its copies as it grows.
    struct Gathered {
        DigestMultimap::Pairs& pairs;
        const Parser& p;
        void reserve(size_t n) { pairs.reserve(reservable(n, p)); }
    } gathered{pairs, p};
    const bool ok = read_index_fields(
        p, gathered, built,
        [&] {
            RowKey key = 0;
            if (!p.text_view(id) || !p.int64(key)) return false;
            pairs.emplace_back(DigestMultimap::digest_of(id), key);
            return true;
        },
        [](const std::string&) { return Field::Unknown; });
    // The same pair twice is a damaged record. (An id given twice with two rows cannot be
    // told from two ids sharing a digest; both rows become candidates, which the rows
    // themselves settle.)
    const size_t listed = pairs.size();
    if (!ok || map.insert_all(std::move(pairs)) != listed) return false;
    out = IdIndex();
    out.install(SharedMap<IdIndex::Map>(std::move(map)), built);
    return true;
}

// A sort key and the class it belongs to (0 Null, 1 numbers, 2 Text, 3 Blob).
bool read_sort_key(Parser& p, SortKey& out, int& rank) {
    Item head;
    if (!p.next(head)) return false;
    if (head.major == Major::Text) {
        if (std::string_view(reinterpret_cast<const char*>(head.data), head.len) != "Null") return false;
        out.v = SortKey::Null{};
        rank = 0;
        return true;
    }
    if (head.major != Major::Map || head.u != 1) return false;
    std::string_view variant;  // in place: one per bucket of a large index
    if (!p.text_view(variant)) return false;
    if (variant == "Int") {
        std::int64_t v = 0;
        if (!p.int64(v)) return false;
        out.v = v;
        rank = 1;
    } else if (variant == "Float") {
        Item f;
        if (!p.next(f) || f.major != Major::Float) return false;
        out.v = f.f;
        rank = 1;
    } else if (variant == "Text") {
        std::string s;
        if (!p.text(s)) return false;
        out.v = std::move(s);
        rank = 2;
    } else if (variant == "Blob") {
        // An array of byte values as written; a byte string is accepted as well.
        Item a;
        if (!p.next(a)) return false;
        Bytes bytes;
        if (a.major == Major::Bytes) {
            bytes.assign(a.data, a.data + a.len);
        } else if (a.major == Major::Array) {
            bytes.reserve(static_cast<size_t>(a.u));
            for (std::uint64_t i = 0; i < a.u; ++i) {
                std::uint64_t b = 0;
                if (!p.uint(b) || b > 0xFF) return false;
                bytes.push_back(static_cast<std::uint8_t>(b));
            }
        } else {
            return false;
        }
        out.v = std::move(bytes);
        rank = 3;
    } else {
        return false;
    }
    return true;
}

bool read_ordered_index(Parser& p, OrderedColIndex& out) {
    std::string column;
    OrderedBuckets::Others others;
    OrderedBuckets::Recs nums;
    size_t num_buckets = 0;
    // No map is filled: buckets go straight into records (room for one per bucket, the
    // usual count, made up front rather than by copies as they grow) and the other buckets.
    struct Gathered {
        OrderedBuckets::Recs& nums;
        const Parser& p;
        void reserve(size_t n) { nums.reserve(reservable(n, p)); }
    } gathered{nums, p};
    bool built = false;
    bool have_column = false;
    std::vector<RowKey> keys;
    const bool ok = read_index_fields(
        p, gathered, built,
        [&] {
            std::uint64_t cls = 0;
            RankedKey key;
            int rank = 0;
            keys.clear();
            if (double f = 0; p.float_bucket_key(f)) {
                cls = 1;
                rank = 1;
                key.key.v = f;
            } else if (!p.array_of(2) || !p.uint(cls) || !read_sort_key(p, key.key, rank)) {
                return false;
            }
            // A class that disagrees with its key would misplace the bucket in the order.
            if (cls != static_cast<std::uint64_t>(rank)) return false;
            key.rank = rank;
            if (!read_keys(p, keys)) return false;
            if (std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) != keys.end()) return false;
            if (rank != 1) return others.emplace(std::move(key), keys).second;
            if (keys.empty()) return true;  // names no row: left out
            ++num_buckets;
            for (RowKey k : keys) nums.push_back(OrderedBuckets::rec_of(key, k));
            return true;
        },
        [&](const std::string& name) {
            if (name == "column") return known(have_column = p.text(column));
            return Field::Unknown;
        });
    if (!ok || !have_column) return false;
    // Written in order, so normally already sorted.
    if (!std::is_sorted(nums.begin(), nums.end(), OrderedBuckets::rec_less))
        std::sort(nums.begin(), nums.end(), OrderedBuckets::rec_less);
    // Two entries for one key are a damaged record.
    size_t distinct = 0;
    for (size_t i = 0; i < nums.size(); ++i) {
        if (i == 0 || OrderedBuckets::compare_keys(nums[i - 1], nums[i]) != 0) ++distinct;
    }
    if (distinct != num_buckets) return false;
    out = OrderedColIndex(std::move(column));
    out.install(SharedMap<OrderedColIndex::Map>(OrderedBuckets::from_sorted(nums, std::move(others))), built);
    return true;
}

// An index section's small fields, read in place while its map is only skipped, and its
// bytes: what adoption needs to decide, without decoding the map.
// A stretch of a column index's map whose entries all belong to one column.
struct ColumnRun {
    std::string_view column;  // in place in the bytes
    std::span<const std::uint8_t> bytes;
    size_t entries = 0;
};

// A file of this many stretches or more (columns interleaved, as no writer writes them)
// is decoded column by column the slow way, over the whole map.
constexpr size_t MAX_COLUMN_RUNS = 1024;

struct SectionHead {
    std::span<const std::uint8_t> bytes;
    bool built = false;
    std::vector<std::string> columns;  // ColIndex
    std::string column;                // OrderedColIndex
    // ColIndex: where each column's entries are, when every entry's key was a short
    // column name and a tag, in fewer than MAX_COLUMN_RUNS stretches.
    std::optional<std::vector<ColumnRun>> runs;
};

// Whether the first n (at most 32) bytes at a and b agree, where 32 bytes can be read at
// each: a word at a time, without a call.
bool same_prefix(const std::uint8_t* a, const std::uint8_t* b, size_t n) {
    for (size_t k = 0; k < n; k += 8) {
        std::uint64_t x = 0, y = 0;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        const size_t m = std::min<size_t>(8, n - k);
        const std::uint64_t mask = m == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * m)) - 1;
        if ((x ^ y) & mask) return false;
    }
    return true;
}

// Steps over a column index's map as skip() does, noting the stretches of each column's
// entries (the column of an entry is read from its key's first bytes).
bool skip_col_map(Parser& p, SectionHead& out) {
    size_t n = 0;
    if (!p.map(n)) return false;
    std::vector<ColumnRun> runs;
    bool known = true;
    const std::uint8_t* run_from = nullptr;
    for (size_t i = 0; i < n; ++i) {
        // [column, tag] with a column name of fewer than 24 bytes: 0x82, 0x60 + length.
        constexpr size_t LOOK = 32;
        const std::uint8_t* at = p.look(LOOK);
        if (!at) return false;
        // Most entries go on with the stretch before them: their first bytes, up to the
        // column name's end, are the stretch's first entry's (which lies before at, so its
        // 32 bytes can be read when at's can).
        if (known && run_from && p.remaining() >= LOOK && same_prefix(at, run_from, 2 + (run_from[1] & 0x1fu))) {
            ++runs.back().entries;
        } else if (known) {
            const size_t left = p.remaining();
            const size_t len = left >= 2 ? at[1] & 0x1fu : 0;
            if (left < 2 || at[0] != 0x82 || (at[1] >> 5) != 3 || len >= 24 || left < 2 + len) {
                known = false;
            } else if (const std::string_view column(reinterpret_cast<const char*>(at + 2), len);
                       runs.empty() || runs.back().column != column) {
                if (!runs.empty()) runs.back().bytes = std::span(run_from, at);
                if (runs.size() == MAX_COLUMN_RUNS) {
                    known = false;
                } else {
                    runs.push_back(ColumnRun{column, {}, 0});
                    run_from = at;
                }
            }
            if (known) ++runs.back().entries;
        }
        if (!p.skip_n(2)) return false;
    }
    if (!known) return true;
    if (!runs.empty()) runs.back().bytes = std::span(run_from, p.position());
    out.runs = std::move(runs);
    return true;
}

// The checks a full decode makes of the section's own fields: each named once, "map" and
// "built" present, and the index's own field (wanted) too.
bool read_section_head(Parser& p, std::string_view wanted, SectionHead& out) {
    const std::uint8_t* from = p.position();
    bool have_map = false, have_built = false, have_wanted = wanted.empty();
    const bool ok = p.fields([&](const std::string& name) {
        if (name == "built") return known(have_built = p.boolean(out.built));
        if (name == "map") return known(have_map = wanted == "columns" ? skip_col_map(p, out) : p.skip());
        if (wanted.empty() || name != wanted) return Field::Unknown;
        have_wanted = name == "columns" ? read_text_array(p, out.columns) : p.text(out.column);
        return known(have_wanted);
    });
    if (!ok || !have_map || !have_built || !have_wanted) return false;
    out.bytes = std::span<const std::uint8_t>(from, static_cast<size_t>(p.position() - from));
    return true;
}

// A section's map, decoded on first use from the sidecar's bytes, once for every holder.
// The bytes are released once decoded.
template <class Index, bool (*READ)(Parser&, Index&)>
class SectionSource final : public MapSource<typename Index::Map> {
public:
    SectionSource(std::shared_ptr<const void> file, std::span<const std::uint8_t> bytes)
        : file_(std::move(file)), bytes_(bytes) {}

    std::optional<SharedMap<typename Index::Map>> decoded() override {
        std::lock_guard lock(mu_);
        if (file_) {
            Parser q(bytes_);
            Index index;
            if (READ(q, index) && q.at_end() && index.built()) result_ = index.map();
            file_.reset();
            bytes_ = {};
        }
        return result_;
    }

private:
    std::mutex mu_;
    std::shared_ptr<const void> file_;  // null once decoded
    std::span<const std::uint8_t> bytes_;
    std::optional<SharedMap<typename Index::Map>> result_;
};

// The column index's section, which also decodes one column at a time.
class ColSectionSource final : public ColPostingsSource {
public:
    ColSectionSource(std::shared_ptr<const void> file, const SectionHead& head)
        : whole_(file, head.bytes),
          file_(std::move(file)),
          bytes_(head.bytes),
          columns_of_index_(head.columns),
          runs_(head.runs) {}

    std::optional<SharedMap<ColPostings>> decoded() override { return whole_.decoded(); }

    std::optional<ColPostings::Column> column(std::string_view name) override {
        std::lock_guard lock(mu_);
        auto it = std::find_if(columns_.begin(), columns_.end(), [&](const auto& c) { return c.first == name; });
        if (it == columns_.end()) {
            ColIndex index;
            std::optional<ColPostings::Column> got;
            if (runs_ ? read_column_runs(name, index) : read_whole_map(name, index)) {
                const ColPostings::Column* c = index.map()->column(name);
                got = c ? *c : ColPostings::Column{std::string(name), {}, {}, false};
            }
            it = columns_.emplace(columns_.end(), std::string(name), std::move(got));
        }
        return it->second;
    }

private:
    bool read_whole_map(std::string_view name, ColIndex& index) const {
        Parser q(bytes_);
        return read_col_index(q, index, name) && q.at_end() && index.built();
    }
    // The column's stretches alone: the rest of the map was checked when it was stepped
    // over, as the whole map's walk checks it.
    bool read_column_runs(std::string_view name, ColIndex& index) const {
        ColMapReader reader(name);
        for (const auto& run : *runs_) {
            if (run.column != name) continue;
            Parser q(run.bytes);
            for (size_t i = 0; i < run.entries; ++i) {
                if (!reader.entry(q)) return false;
            }
            if (!q.at_end()) return false;
        }
        return reader.finish(columns_of_index_, true, index);
    }

    SectionSource<ColIndex, read_whole_col_index> whole_;
    std::mutex mu_;
    std::shared_ptr<const void> file_;  // kept for the columns
    std::span<const std::uint8_t> bytes_;
    std::vector<std::string> columns_of_index_;
    std::optional<std::vector<ColumnRun>> runs_;
    std::vector<std::pair<std::string, std::optional<ColPostings::Column>>> columns_;
};

template <class Index, bool (*READ)(Parser&, Index&)>
void install_section(Index& index, const SectionHead& head, const std::shared_ptr<const void>& file) {
    if (head.built) index.install_deferred(std::make_shared<SectionSource<Index, READ>>(file, head.bytes));
}

// file: the bytes p reads, when the indexes are to be decoded on first use; null to decode
// them here.
bool read_table(Parser& p, PersistedTableIndex& t, const std::shared_ptr<const void>& file) {
    enum : unsigned { TABLE = 1, COLUMNS = 2, GENERATION = 4, ROW_COUNT = 8 };
    unsigned have = 0;
    // The three indexes are found first (skipping their maps) and decoded afterwards: on
    // first use, or here side by side on the worker pool. Each is a large item of its own,
    // and decoding them is most of the work of reading a sidecar.
    enum Part : size_t { COL, ID, ORDERED, PARTS };
    static constexpr std::string_view OWN_FIELD[PARTS] = {"columns", "", "column"};
    SectionHead heads[PARTS];
    bool present[PARTS] = {false, false, false};
    bool ok = p.fields([&](const std::string& name) {
        auto mark = [&](unsigned bit, bool good) {
            if (good) have |= bit;
            return known(good);
        };
        auto defer = [&](Part part) {
            return known(present[part] = read_section_head(p, OWN_FIELD[part], heads[part]));
        };
        if (name == "table") return mark(TABLE, p.text(t.table));
        if (name == "columns") return mark(COLUMNS, read_text_array(p, t.columns));
        if (name == "generation") return mark(GENERATION, p.int64(t.generation));
        if (name == "row_count") return mark(ROW_COUNT, p.uint(t.row_count));
        if (name == "index") return defer(COL);
        if (name == "id_index") return defer(ID);
        if (name == "ordered_index") return defer(ORDERED);
        return Field::Unknown;
    });
    if (!ok || !present[COL] || have != (TABLE | COLUMNS | GENERATION | ROW_COUNT)) return false;
    if (file) {
        // An index written as not built is held as not built and empty; its postings are
        // never read.
        t.index = ColIndex(heads[COL].columns);
        if (heads[COL].built) t.index.install_deferred(std::make_shared<ColSectionSource>(file, heads[COL]));
        if (present[ID]) install_section<IdIndex, read_id_index>(t.id_index, heads[ID], file);
        if (present[ORDERED]) {
            t.ordered_index = OrderedColIndex(heads[ORDERED].column);
            install_section<OrderedColIndex, read_ordered_index>(t.ordered_index, heads[ORDERED], file);
        }
        return true;
    }
    bool decoded[PARTS] = {true, true, true};
    vuv::parallel_for(PARTS, [&](size_t part) {
        if (!present[part]) return;
        Parser q(heads[part].bytes);
        bool good = false;
        switch (part) {
            case COL: good = read_whole_col_index(q, t.index); break;
            case ID: good = read_id_index(q, t.id_index); break;
            default: good = read_ordered_index(q, t.ordered_index); break;
        }
        decoded[part] = good && q.at_end();
    });
    return decoded[COL] && decoded[ID] && decoded[ORDERED];
}

// The record in bytes, its indexes decoded now (file null) or on first use.
std::optional<PersistedColIndexes> read_record(const SidecarBytes& in) {
    const std::span<const std::uint8_t> bytes = in.bytes;
    const std::shared_ptr<const void>& file = in.owner;
    Parser p(bytes, in.arrival);
    PersistedColIndexes record;
    bool have_version = false;
    bool ok = p.fields([&](const std::string& name) {
        if (name == "format_version") return known(have_version = p.uint(record.format_version));
        if (name == "crc32") {
            const size_t covered = p.key_offset();
            std::uint64_t crc = 0;
            size_t crc_len = in.crc_len;
            std::uint32_t prefix_crc = in.crc;
            // Every byte before the key is in, so the reader's checksums are all taken.
            if (in.arrival && !in.arrival->whole_crc(crc_len, prefix_crc)) return Field::Bad;
            // The reader's checksum of a prefix is continued when the key lies past it.
            const std::uint32_t want = crc_len <= covered && crc_len <= bytes.size()
                                           ? vuv::crc32_update(prefix_crc, bytes.data() + crc_len, covered - crc_len)
                                           : vuv::crc32(bytes.first(covered));
            return known(p.uint(crc) && crc == want);
        }
        if (name == "database") {
            std::string id;
            if (!p.text(id)) return Field::Bad;
            record.database = std::move(id);
            return Field::Known;
        }
        if (name != "tables") return Field::Unknown;
        size_t n = 0;
        if (!p.array(n)) return Field::Bad;
        for (size_t i = 0; i < n; ++i) {
            PersistedTableIndex t;
            if (!read_table(p, t, file)) return Field::Bad;
            record.tables.push_back(std::move(t));
        }
        return Field::Known;
    });
    if (!ok || !have_version || !p.at_end()) return std::nullopt;
    return record;
}

}  // namespace

vuv::Result<std::vector<std::uint8_t>, std::string> encode_sidecar(const PersistedColIndexes& record) {
    Writer w;
    w.map(record.database ? 4 : 3);
    w.text("format_version");
    w.uint(record.format_version);
    w.text("tables");
    w.array(record.tables.size());
    for (const auto& t : record.tables) write_table(w, t);
    if (record.database) {
        w.text("database");
        w.text(*record.database);
    }
    const std::uint32_t crc = vuv::crc32(w.bytes());
    w.text("crc32");
    w.uint(crc);
    if (!w.ok()) return vuv::fail(std::string("an item head did not fit its buffer"));
    return w.take();
}

std::optional<PersistedColIndexes> decode_sidecar(std::span<const std::uint8_t> bytes) {
    return read_record(SidecarBytes{bytes, nullptr, 0, 0});
}

std::optional<PersistedColIndexes> open_sidecar(const SidecarBytes& file) {
    if (!file.owner) return std::nullopt;
    return read_record(file);
}

}  // namespace vuv::engine
