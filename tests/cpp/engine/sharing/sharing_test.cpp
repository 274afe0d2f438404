// Index sharing internals: the sidecar's CBOR layout and its decoder under damaged and
// hostile bytes, the settings' parsing, the registries' rules and bounds, and the sidecar
// file's replacement and cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "common/crc32.hpp"
#include "engine/sharing/sharing_codec.hpp"
#include "engine/sharing/sharing_registry.hpp"
#include "engine/sharing/sharing_sidecar.hpp"

using namespace vuv::engine;
using namespace vuv::engine::sharing;

namespace {

using Bytes8 = std::vector<std::uint8_t>;

// ---- building CBOR by hand ----
void head(Bytes8& out, int major, std::uint64_t arg) {
    // The major type fills the top three bits of the first byte, so major 5 (map) gives 0xA0 and
    // major 3 (text) gives 0x60 before the argument is added.
    const auto m = static_cast<std::uint8_t>(major << 5);
    // Arguments below 24 fit in the first byte's low five bits with no bytes after, so H(4, 2) is
    // the single byte 0x82.
    if (arg < 24) {
        out.push_back(m | static_cast<std::uint8_t>(arg));
    } else {
        // Picks the narrowest of 1, 2, 4 or 8 bytes that holds the argument, which gives the
        // shortest forms the layout test looks for; 70000 is above 0xFFFF, so it takes 4 bytes.
        int width = arg <= 0xFF ? 1 : arg <= 0xFFFF ? 2 : arg <= 0xFFFFFFFFull ? 4 : 8;
        // The low bits 24, 25, 26 and 27 tell a reader that 1, 2, 4 or 8 argument bytes follow.
        out.push_back(m | static_cast<std::uint8_t>(width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27));
        // Writes the argument most significant byte first; 65536 at width 4 becomes 00 01 00 00,
        // and 300 at width 2 becomes 01 2C.
        for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
    }
}
// A text string is a major-3 head that carries the byte length, not the character count, followed
// by the raw bytes with no terminator.
void text(Bytes8& out, std::string_view s) {
    head(out, 3, s.size());
    out.insert(out.end(), s.begin(), s.end());
}
// Joins the parts in the order given, so each test can write an expected byte run as a flat list
// of heads and texts.
Bytes8 cat(std::initializer_list<Bytes8> parts) {
    Bytes8 out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Returns one encoded text as its own buffer, ready to pass to cat or to search for with find.
Bytes8 T(std::string_view s) {
    Bytes8 out;
    text(out, s);
    return out;
}
// Returns one bare head; for a container the items it counts are added separately, so H(4, 2) only
// announces two items.
Bytes8 H(int major, std::uint64_t arg) {
    Bytes8 out;
    head(out, major, arg);
    return out;
}

// ---- a record with every kind of entry ----
ColIndex col_index(std::vector<std::string> columns, std::vector<std::pair<PostingKey, std::vector<RowKey>>> postings,
                   bool built = true) {
    // The same map object takes text postings and number records, and is then moved whole into a
    // SharedMap.
    ColIndex::Map map;
    for (const auto& [pk, keys] : postings) {
        // Dereferences without a check, so every tag a test passes must be one that
        // posting_key_of_tag accepts.
        const auto bytes = *posting_key_of_tag(pk.tag);
        // Postings whose bytes number_rec_of_posting reads as a number go to the number store, one
        // record per row key with the parsed bits and kind; all others are filed as text postings.
        if (auto rec = number_rec_of_posting(bytes, 0)) {
            OrderedBuckets::Recs recs;
            for (RowKey k : keys) recs.push_back(OrderedBuckets::Rec{rec->bits, k, rec->kind});
            // The EXPECT makes a refused load fail the calling test at once, instead of leaving an
            // index that quietly lacks the posting.
            EXPECT_TRUE(map.load_numbers(pk.column, std::move(recs), 1));
        } else {
            EXPECT_TRUE(map.insert_text_posting(pk.column, bytes, keys));
        }
    }
    ColIndex c(std::move(columns));
    // built=false installs the same map marked as unfinished; the registry tests use that to model
    // a reader that probed only some columns.
    c.install(SharedMap<ColIndex::Map>(std::move(map)), built);
    return c;
}
IdIndex id_index(IdIndex::Map map, bool built = true) {
    IdIndex i;
    // The map is taken by value and moved in, so callers can pass a brace list of id and row
    // pairs.
    i.install(SharedMap<IdIndex::Map>(std::move(map)), built);
    return i;
}
OrderedColIndex ordered_index(std::string column, std::vector<std::pair<RankedKey, std::vector<RowKey>>> buckets,
                              bool built = true) {
    OrderedColIndex::Map map;
    for (const auto& [key, keys] : buckets) {
        // A bucket with several row keys is made by inserting the same RankedKey once for each
        // key.
        for (RowKey k : keys) map.insert(key, k);
    }
    OrderedColIndex o(std::move(column));
    o.install(SharedMap<OrderedColIndex::Map>(std::move(map)), built);
    return o;
}

// The two int64 extremes check that row keys at both ends of the range survive encoding.
constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();

// Builds one record that reaches every branch of the encoder: a negative generation, a row count
// over 16 bits, number and text postings, ids that are empty, non-ASCII or beyond 32 bits, every
// SortKey alternative across four ranks, and a second table with nothing beyond an empty column
// index.
PersistedColIndexes sample_record() {
    PersistedColIndexes r;
    // The layout test looks for this exact stamp just before the crc32 key.
    r.database = "8:1:1234:1700000000.5";
    PersistedTableIndex t;
    t.table = "memories";
    t.columns = {"kind", "score"};
    // CBOR stores a negative n as major type 1 with argument -1-n, so -3 is written as H(1, 2).
    t.generation = -3;
    t.row_count = 70000;
    // The keys 1, 24, 256 and 65536 each fall on a different head width (inline, 1, 2 and 4
    // bytes); the second list reaches both int64 extremes and crosses zero.
    t.index = col_index({"kind", "score"}, {{PostingKey{"kind", "tnote"}, {1, 24, 256, 65536}},
                                            {PostingKey{"score", "i-1"}, {I64_MIN, -1, 0, I64_MAX}}});
    // 4294967296 is one more than the 32-bit maximum, so it needs an 8-byte argument, which the
    // layout test checks right after the empty id text.
    t.id_index = id_index({{"a", 1}, {"ü", -25}, {"", 4294967296}});
    // The plain list has to hold the same pairs as the index above, or the two parts of the table
    // would disagree.
    t.id_entries = {{"a", 1}, {"ü", -25}, {"", 4294967296}};
    std::vector<std::pair<RankedKey, std::vector<RowKey>>> ord;
    ord.emplace_back(RankedKey{0, SortKey{SortKey::Null{}}}, std::vector<RowKey>{3});
    ord.emplace_back(RankedKey{1, SortKey{std::int64_t{-7}}}, std::vector<RowKey>{1, 2});
    ord.emplace_back(RankedKey{1, SortKey{2.5}}, std::vector<RowKey>{5});
    // Negative zero is a separate bucket from any positive value; describe prints its sign, so
    // losing the sign in a round trip would show up.
    ord.emplace_back(RankedKey{1, SortKey{-0.0}}, std::vector<RowKey>{6});
    ord.emplace_back(RankedKey{2, SortKey{std::string("zeta")}}, std::vector<RowKey>{-9, 7});
    // The blob is made of byte 0x00 and byte 0xff, the two ends of the range a blob byte may take,
    // which the decoder checks against 255.
    ord.emplace_back(RankedKey{3, SortKey{Bytes{0x00, 0xff}}}, std::vector<RowKey>{8});
    t.ordered_index = ordered_index("score", std::move(ord));
    r.tables.push_back(std::move(t));

    PersistedTableIndex empty;  // a table whose writer held no ordered index and no ids
    empty.table = "t2";
    empty.columns = {"a"};
    empty.index = col_index({"a"}, {});
    // An id index installed unbuilt and empty, so the round trip has to keep built=false as well
    // as the missing entries.
    empty.id_index = id_index({}, false);
    r.tables.push_back(std::move(empty));
    return r;
}

// Any encoder refusal is recorded as a test failure before the value is taken.
Bytes8 encode(const PersistedColIndexes& r) {
    auto bytes = encode_sidecar(r);
    EXPECT_TRUE(bytes.has_value());
    return *bytes;
}

// The case numbers follow the variant's order Null, int64, double, string, Bytes, which each
// std::get below depends on; a mismatch would throw rather than print.
std::string describe(const SortKey& k) {
    switch (k.v.index()) {
        case 0: return "Null";
        case 1: return "Int " + std::to_string(std::get<std::int64_t>(k.v));
        case 2: {
            const double d = std::get<double>(k.v);
            // The sign comes from signbit and the digits from fabs, so 0.0 and -0.0 give "Float
            // +0.000000" and "Float -0.000000".
            return std::string("Float ") + (std::signbit(d) ? "-" : "+") + std::to_string(std::fabs(d));
        }
        case 3: return "Text " + std::get<std::string>(k.v);
        // Blobs are described by length alone, so two blobs of the same size but different bytes
        // look the same here.
        default: return "Blob " + std::to_string(std::get<Bytes>(k.v).size());
    }
}

// A canonical text of a record, map entries sorted, to compare records field by field.
std::string describe_tables(const PersistedColIndexes& r) {
    // Postings and ids are first gathered as lines and sorted, so the text does not depend on the
    // order in which either map yields its entries.
    std::string out;
    for (const auto& t : r.tables) {
        out += t.table + " gen=" + std::to_string(t.generation) + " rows=" + std::to_string(t.row_count) + " cols=";
        for (const auto& c : t.columns) out += c + ",";
        out += "\n index built=" + std::to_string(t.index.built()) + " cols=";
        for (const auto& c : t.index.columns()) out += c + ",";
        std::vector<std::string> lines;
        t.index.map()->for_each_posting(
            [&](const std::string& column, const std::string& tag, const std::vector<RowKey>& keys) {
                std::string line = " " + column + "/" + tag + ":";
                for (auto key : keys) line += std::to_string(key) + ",";
                lines.push_back(line);
            });
        t.id_index.map()->for_each_digest([&](std::uint32_t digest, std::span<const RowKey> keys) {
            // Each row key under a digest becomes its own line, so a digest with two rows shows up
            // as two sorted lines.
            for (RowKey key : keys) lines.push_back(" id #" + std::to_string(digest) + "=" + std::to_string(key));
        });
        std::sort(lines.begin(), lines.end());
        for (const auto& l : lines) out += "\n" + l;
        out += "\n ids built=" + std::to_string(t.id_index.built());
        out += "\n ordered " + t.ordered_index.column() + " built=" + std::to_string(t.ordered_index.built());
        // The ordered index is printed in the order visit yields it, without sorting, so a change
        // in bucket order also changes the text.
        t.ordered_index.map()->visit(false, std::nullopt, [&](const RankedKey& k, std::span<const RowKey> keys) {
            out += "\n  " + std::to_string(k.rank) + " " + describe(k.key) + ":";
            for (auto key : keys) out += std::to_string(key) + ",";
            return true;
        });
        out += "\n";
    }
    return out;
}

std::string describe(const PersistedColIndexes& r) {
    // Adds format version and database stamp, shown as "-" when absent, to the table text; the
    // bit-flip test leaves these out because a damaged key name may drop the stamp.
    return "v" + std::to_string(r.format_version) + " db=" + r.database.value_or("-") + "\n" + describe_tables(r);
}

// Finds needle in haystack; the offset or npos.
size_t find(const Bytes8& hay, const Bytes8& needle) {
    // Returns the offset of the first match, so when a run occurs twice only the earlier one is
    // reported.
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? std::string::npos : static_cast<size_t>(it - hay.begin());
}

TEST(SharingCodec, RoundTripKeepsEveryField) {
    const auto r = sample_record();
    // Comparing the text forms checks every field, including built flags and the sign of zero,
    // through a single equality.
    auto back = decode_sidecar(encode(r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(describe(*back), describe(r));
}

TEST(SharingCodec, LayoutIsDefiniteShortestAndOrdered) {
    PersistedColIndexes empty;
    // An empty record is a three-entry map; the head count 3 already includes the crc32 entry, but
    // only the bytes up to the empty tables array are covered by the checksum.
    const Bytes8 covered = cat({H(5, 3), T("format_version"), H(0, 3), T("tables"), H(4, 0)});
    // The checksum is written as an unsigned integer in its shortest form, right after the crc32
    // key.
    EXPECT_EQ(encode(empty), cat({covered, T("crc32"), H(0, vuv::crc32(covered))}));

    const auto bytes = encode(sample_record());
    // The seven keys of a table record, in order, right after its map head.
    const Bytes8 keys_in_order = cat({H(5, 7), T("table"), T("memories"), T("columns"), H(4, 2), T("kind"), T("score"),
                                      T("generation"), H(1, 2), T("row_count"), H(0, 70000), T("index"), H(5, 3),
                                      T("columns")});
    // The table map opens with its seven keys in a fixed order; generation -3 shows as H(1, 2),
    // and the index entry opens a three-entry map whose first key is columns.
    EXPECT_NE(find(bytes, keys_in_order), std::string::npos);
    // Row keys in their shortest forms, negative ones as major type 1.
    for (const auto& run : {cat({H(4, 4), H(0, 1), H(0, 24), H(0, 256), H(0, 65536)}),
                            cat({H(4, 4), H(1, static_cast<std::uint64_t>(I64_MAX)), H(1, 0), H(0, 0),
                                 H(0, static_cast<std::uint64_t>(I64_MAX))}),
                            cat({T(""), H(0, 4294967296)})}) {
        // I64_MIN is written as major 1 with argument I64_MAX, since -1 - (2^63 - 1) = -2^63; -1
        // is H(1, 0), and 0 stays H(0, 0).
        EXPECT_NE(find(bytes, run), std::string::npos);
    }
    // Sort keys: "Null", one-entry maps, a Blob as an array of byte values, floats in 8 bytes.
    for (const auto& run : {cat({H(4, 2), H(0, 0), T("Null")}), cat({H(4, 2), H(0, 1), H(5, 1), T("Int"), H(1, 6)}),
                            cat({H(4, 2), H(0, 3), H(5, 1), T("Blob"), H(4, 2), H(0, 0), H(0, 255)}),
                            cat({H(5, 1), T("Float"), Bytes8{0xfb, 0x40, 0x04, 0, 0, 0, 0, 0, 0}})}) {
        // Each bucket key is an array of rank and sort key: Null as plain text, Int -7 as {"Int":
        // H(1, 6)}, the blob as an array of its byte values, and a float behind the 0xfb head that
        // marks eight float bytes.
        EXPECT_NE(find(bytes, run), std::string::npos);
    }
    // The database stamp follows the two keys every reader knows; the checksum of all the
    // bytes before it comes last.
    const size_t crc_at = find(bytes, T("crc32"));
    ASSERT_NE(crc_at, std::string::npos);
    // Everything after the key must equal the checksum's encoding, so nothing may follow the crc32
    // value.
    EXPECT_EQ(Bytes8(bytes.begin() + static_cast<long>(crc_at + T("crc32").size()), bytes.end()),
              H(0, vuv::crc32(std::span(bytes.data(), crc_at))));
    // The stamp's key and value must end exactly where the crc32 key begins, which places the
    // database entry last among the covered bytes.
    EXPECT_EQ(find(bytes, cat({T("database"), T("8:1:1234:1700000000.5"), T("crc32")})),
              crc_at - T("database").size() - T("8:1:1234:1700000000.5").size());
}

TEST(SharingCodec, EveryTruncationIsRefused) {
    const auto bytes = encode(sample_record());
    // Every proper prefix is tried, the empty one included; the full length is left out because it
    // has to decode.
    for (size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_FALSE(decode_sidecar(std::span(bytes.data(), n)).has_value()) << n;
    }
}

TEST(SharingCodec, NoBitFlipChangesWhatIsAdopted) {
    const auto record = sample_record();
    const auto bytes = encode(record);
    for (size_t i = 0; i < bytes.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            auto damaged = bytes;
            // One bit at a time, all eight bits of every byte, each on a fresh copy so only a
            // single flip is in play.
            damaged[i] ^= static_cast<std::uint8_t>(1u << bit);
            // Only a flip inside a key name the reader may skip ("crc32", "database") can
            // leave a record, and then its indexes are the undamaged ones.
            if (auto r = decode_sidecar(damaged)) {
                // Only the table text is compared, because a flip that turns "database" into an
                // unknown key may drop the stamp and still leave a record.
                EXPECT_EQ(describe_tables(*r), describe_tables(record)) << i << ":" << bit;
            }
        }
    }
}

TEST(SharingCodec, HostileAndMalformedInputsAreRefused) {
    // A two-entry top map whose second key is tables; each case appends the tables value itself.
    const Bytes8 prefix = cat({H(5, 2), T("format_version"), H(0, 3), T("tables")});
    // The table has six keys and no id entries; its index map has columns, map and built, and 0xf5
    // is CBOR true for both built flags.
    auto table_with = [&](Bytes8 index_map_entry, Bytes8 ordered_entry) {
        return cat({prefix,          H(4, 1),
                    H(5, 6),         T("table"),
                    T("t"),          T("columns"),
                    H(4, 1),         T("a"),
                    T("generation"), H(0, 0),
                    T("row_count"),  H(0, 1),
                    T("index"),      H(5, 3),
                    T("columns"),    H(4, 1),
                    T("a"),          T("map"),
                    index_map_entry, T("built"),
                    Bytes8{0xf5},    T("ordered_index"),
                    H(5, 3),         T("column"),
                    T("a"),          T("map"),
                    ordered_entry,   T("built"),
                    Bytes8{0xf5}});
    };
    // One posting keyed by the pair of column "a" and tag "i1", holding the single row key 1.
    const Bytes8 good_postings = cat({H(5, 1), H(4, 2), T("a"), T("i1"), H(4, 1), H(0, 1)});
    // One bucket keyed by rank 1 and {"Int": 1}, holding the single row key 1.
    const Bytes8 good_ordered = cat({H(5, 1), H(4, 2), H(0, 1), H(5, 1), T("Int"), H(0, 1), H(4, 1), H(0, 1)});
    // The unchanged template must decode, so each refusal below comes from the part a case
    // changes.
    ASSERT_TRUE(decode_sidecar(table_with(good_postings, good_ordered)).has_value());

    // The map claims three entries; the third key "x" is unknown, and its value is the deep array
    // built below.
    Bytes8 nested = cat({H(5, 3), T("format_version"), H(0, 3), T("tables"), H(4, 0), T("x")});
    // 0x81 is the head of an array with one item, so each byte opens one more level.
    for (int i = 0; i < 100000; ++i) nested.push_back(0x81);  // [[[[...
    // The integer 0 closes the innermost array and makes the value complete, so only its depth can
    // make it fail.
    nested.push_back(0x00);

    struct Case {
        const char* what;
        Bytes8 bytes;
    } cases[] = {
        {"empty input", {}},
        {"not a map", H(4, 0)},
        {"no format_version", cat({H(5, 1), T("tables"), H(4, 0)})},
        {"trailing byte", cat({H(5, 2), T("format_version"), H(0, 3), T("tables"), H(4, 0), H(0, 0)})},
        {"array longer than the input", cat({prefix, H(4, std::uint64_t{1} << 62)})},
        {"map longer than the input", cat({prefix, H(4, 1), H(5, 0xFFFFFFFF)})},
        {"text longer than the input", cat({H(5, 1), H(3, std::uint64_t{1} << 40)})},
        {"row-key array longer than the input",
         table_with(cat({H(5, 1), H(4, 2), T("a"), T("i1"), H(4, 1000000)}), good_ordered)},
        {"indefinite array", cat({prefix, Bytes8{0x9f, 0xff}})},
        {"indefinite text key", cat({H(5, 1), Bytes8{0x7f, 0x61, 'a', 0xff}, H(0, 0)})},
        {"nesting beyond the cap under an unknown key", nested},
        {"duplicate key",
         cat({H(5, 3), T("format_version"), H(0, 3), T("format_version"), H(0, 3), T("tables"), H(4, 0)})},
        {"duplicate posting", table_with(cat({H(5, 2), H(4, 2), T("a"), T("i1"), H(4, 1), H(0, 1), H(4, 2), T("a"),
                                              T("i1"), H(4, 1), H(0, 2)}),
                                         good_ordered)},
        {"row key beyond 64 bits",
         table_with(cat({H(5, 1), H(4, 2), T("a"), T("i1"), H(4, 1), H(1, std::uint64_t{1} << 63)}), good_ordered)},
        {"bucket not ascending", table_with(good_postings, cat({H(5, 1), H(4, 2), H(0, 1), H(5, 1), T("Int"), H(0, 1),
                                                                H(4, 2), H(0, 2), H(0, 1)}))},
        {"bucket with a repeated key", table_with(good_postings, cat({H(5, 1), H(4, 2), H(0, 1), H(5, 1), T("Int"),
                                                                      H(0, 1), H(4, 2), H(0, 2), H(0, 2)}))},
        {"class disagrees with its key",
         table_with(good_postings, cat({H(5, 1), H(4, 2), H(0, 2), H(5, 1), T("Int"), H(0, 1), H(4, 1), H(0, 1)}))},
        {"unknown sort-key variant",
         table_with(good_postings, cat({H(5, 1), H(4, 2), H(0, 1), H(5, 1), T("Big"), H(0, 1), H(4, 1), H(0, 1)}))},
        {"blob byte above 255", table_with(good_postings, cat({H(5, 1), H(4, 2), H(0, 3), H(5, 1), T("Blob"), H(4, 1),
                                                               H(0, 256), H(4, 1), H(0, 1)}))},
        // Skipped values whose first byte tells their size or count, cut short.
        {"small map longer than the input under an unknown key",
         cat({H(5, 2), T("format_version"), H(0, 3), T("future"), H(5, 3), H(0, 1), H(0, 2)})},
        {"short text longer than the input under an unknown key",
         cat({H(5, 2), T("format_version"), H(0, 3), T("future"), Bytes8{0x65, 'a', 'b'}})},
        {"row key cut short in a skipped map",
         table_with(cat({H(5, 1), H(4, 2), T("a"), T("i1"), H(4, 1), Bytes8{0x1a, 0x00}}), good_ordered)},
        {"simple value where a bool belongs", cat({prefix, H(4, 1), H(5, 1), T("table"), Bytes8{0xf0}})},
    };
    for (const auto& c : cases) {
        // Each case must give no record at all; a partly read record would count as a failure.
        EXPECT_FALSE(decode_sidecar(c.bytes).has_value()) << c.what;
    }
}

TEST(SharingCodec, SkippedValuesMeetTheNestingCapWhateverTheirShape) {
    // A skipped value inside `depth` one-element arrays, with bytes after it so that the
    // whole value is in view at once; the deepest accepted nesting depends on the value's
    // own containers alone.
    auto record_with = [](const Bytes8& value, int depth) {
        Bytes8 b = cat({H(5, 3), T("future")});
        // Each 0x81 wraps whatever follows in one more single-item array.
        for (int i = 0; i < depth; ++i) b.push_back(0x81);
        return cat({b, value, T("format_version"), H(0, 3), T("pad"), T(std::string(200, 'x'))});
    };
    Bytes8 float_key = cat({H(4, 2), H(0, 1), H(5, 1), T("Float"), Bytes8{0xfb}});
    // The eight float bytes are 0x40 through 0x47.
    for (int i = 0; i < 8; ++i) float_key.push_back(static_cast<std::uint8_t>(0x40 + i));
    struct Case {
        const char* what;
        Bytes8 value;
        int deepest;
    } cases[] = {
        {"a bucket's float key", float_key, 30},
        {"a posting's column and tag", cat({H(4, 2), T("kind"), T("tnote")}), 31},
        {"a one-row list", cat({H(4, 1), H(0, 1u << 20)}), 31},
        {"an array holding an array", cat({H(4, 2), T("a"), H(4, 1), H(0, 1)}), 30},
        {"a float key of another variant", cat({H(4, 2), H(0, 1), H(5, 1), T("Flout"), H(0, 1)}), 30},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(decode_sidecar(record_with(c.value, c.deepest)).has_value()) << c.what;
        // One more wrapping array over the deepest accepted level must be refused.
        EXPECT_FALSE(decode_sidecar(record_with(c.value, c.deepest + 1)).has_value()) << c.what;
        // Cut short by a byte, the value swallows the next key's head.
        Bytes8 cut = c.value;
        cut.pop_back();
        // With the last byte gone, the value's final item takes the first byte of the next key's
        // text head as its own, so the record must be refused even at depth 0.
        EXPECT_FALSE(decode_sidecar(record_with(cut, 0)).has_value()) << c.what;
    }
}

TEST(SharingCodec, UnknownKeysAndTagsAreSkipped) {
    // The "future" value is a map from 1 to an array of a byte string and 9; format_version's 3
    // sits behind tag 1; the integer key 7 maps to a text; tables is empty, four entries in all.
    const Bytes8 bytes = cat({H(5, 4), T("future"), H(5, 1), H(0, 1), H(4, 2), H(2, 3), Bytes8{'a', 'b', 'c'}, H(0, 9),
                              T("format_version"), H(6, 1) /* a tag in front of the value */, H(0, 3), H(0, 7),
                              T("a non-text key"), T("tables"), H(4, 0)});
    auto r = decode_sidecar(bytes);
    ASSERT_TRUE(r.has_value());
    // The tag is stepped over and the number behind it is read as the version.
    EXPECT_EQ(r->format_version, 3u);
    EXPECT_FALSE(r->database.has_value());
    EXPECT_TRUE(r->tables.empty());
}

TEST(SharingSettings, ParsingRules) {
    const struct {
        std::optional<std::string_view> text;
        std::uint64_t want;
    } cases[] = {
        {std::nullopt, 77},
        {"", 77},
        {"+", 77},
        {"-5", 77},
        {"-0", 77},
        {" 12", 77},
        {"12 ", 77},
        {"1e3", 77},
        {"0x10", 77},
        {"++1", 77},
        {"0", 0},
        {"12", 12},
        {"+12", 12},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 77},
        {"99999999999999999999", 77},
    };
    for (const auto& c : cases) {
        // Only digits with at most one leading '+' are taken; signs, spaces, exponents, hex and
        // anything above 18446744073709551615 give back the default 77, while leading zeros are
        // allowed.
        EXPECT_EQ(parse_setting(c.text, 77), c.want) << (c.text ? std::string(*c.text) : "<unset>");
    }
}

class SharingRegistry : public ::testing::Test {
protected:
    // The registries are shared, so they are emptied both before and after each test to keep
    // entries from carrying over.
    void SetUp() override { reset_registries_for_tests(); }
    void TearDown() override { reset_registries_for_tests(); }
};

TEST_F(SharingRegistry, BuiltOfferKeepsAnEntryUnlessTheOfferAddsSomething) {
    const GenerationKey key{"db", "t", 4};
    const ColIndex first = col_index({"a"}, {{PostingKey{"a", "i1"}, {1}}});
    const ColIndex second = col_index({"a"}, {{PostingKey{"a", "i2"}, {2}}});
    built_offer(key, first, IdIndex(), std::nullopt);
    // An offer with the same built state and no row count leaves the stored map in place, which
    // same_as checks by identity rather than by content.
    built_offer(key, second, IdIndex(), std::nullopt);  // adds nothing: kept
    EXPECT_TRUE(built_find(key)->col.map().same_as(first.map()));
    // A row count the entry lacks is enough to take the new offer, column map included.
    built_offer(key, second, IdIndex(), 10);  // brings a row count
    EXPECT_TRUE(built_find(key)->col.map().same_as(second.map()));
    EXPECT_EQ(built_find(key)->row_count, 10u);
    // An offer whose id index is built while the entry's is not wins even though its column map
    // was offered before.
    built_offer(key, first, id_index({{"x", 1}}), std::nullopt);  // brings a built id index
    EXPECT_TRUE(built_find(key)->id.built());
    EXPECT_FALSE(built_find(GenerationKey{"db", "t", 5}).has_value());
}

TEST_F(SharingRegistry, BuiltOfferOfAPartKeepsWhatTheEntryHasBeyondIt) {
    const GenerationKey key{"db", "t", 4};
    const ColIndex none({"a", "b"});
    const ColIndex one = col_index({"a", "b"}, {{PostingKey{"a", "i1"}, {1}}}, false);  // a probed column
    const ColIndex whole = col_index({"a", "b"}, {{PostingKey{"a", "i1"}, {1}}});
    built_offer(key, none, id_index({{"x", 1}}), std::nullopt);  // a reader that looked up an id
    // A partly built column index is more than the empty one, so it takes the column part while
    // the id index from the first offer stays.
    built_offer(key, one, IdIndex(), std::nullopt);              // one that probed a column
    EXPECT_TRUE(built_find(key)->col.map().same_as(one.map()));
    EXPECT_TRUE(built_find(key)->id.built());
    // An offer with only a row count fills in the count and keeps the probed column map and built
    // ids.
    built_offer(key, none, IdIndex(), 3);  // a count alone
    EXPECT_TRUE(built_find(key)->col.map().same_as(one.map()));
    EXPECT_TRUE(built_find(key)->id.built());
    EXPECT_EQ(built_find(key)->row_count, 3u);
    built_offer(key, whole, IdIndex(), std::nullopt);
    const auto entry = built_find(key);
    // The whole index replaces the probed one; the ids and the count 3 from earlier offers are
    // kept, not dropped.
    EXPECT_TRUE(entry->col.built() && entry->id.built());
    EXPECT_EQ(entry->row_count, 3u);
    // A part offered after the whole is less than what the entry has, so the built map stays.
    built_offer(key, one, IdIndex(), std::nullopt);  // less than the entry has: kept
    EXPECT_TRUE(built_find(key)->col.built());
}

TEST_F(SharingRegistry, BoundsEmptyWholesale) {
    const ColIndex c = col_index({"a"}, {});
    // 32 distinct generations fill the built registry to its bound without emptying it.
    for (int g = 0; g < 32; ++g) built_offer(GenerationKey{"db", "t", g}, c, IdIndex(), std::nullopt);
    EXPECT_TRUE(built_find(GenerationKey{"db", "t", 0}).has_value());
    // Offering again for a key already present does not count as a new key, so nothing is emptied.
    built_offer(GenerationKey{"db", "t", 31}, c, IdIndex(), 1);  // present key: no emptying
    EXPECT_TRUE(built_find(GenerationKey{"db", "t", 0}).has_value());
    // The 33rd distinct key empties the registry before it is stored, so generation 0 is gone and
    // generation 32 remains.
    built_offer(GenerationKey{"db", "t", 32}, c, IdIndex(), std::nullopt);  // the 33rd key
    EXPECT_FALSE(built_find(GenerationKey{"db", "t", 0}).has_value());
    EXPECT_TRUE(built_find(GenerationKey{"db", "t", 32}).has_value());

    // The row-count store holds 64 keys; the 65th empties it in the same way.
    for (int g = 0; g < 64; ++g) row_count_store(GenerationKey{"db", "t", g}, static_cast<std::uint64_t>(g));
    EXPECT_EQ(row_count_find(GenerationKey{"db", "t", 0}), 0u);
    row_count_store(GenerationKey{"db", "t", 64}, 64);
    EXPECT_FALSE(row_count_find(GenerationKey{"db", "t", 0}).has_value());
    EXPECT_EQ(row_count_find(GenerationKey{"db", "t", 64}), 64u);

    for (int i = 0; i < 32; ++i) pending_add(TableKey{"db", std::to_string(i)});
    EXPECT_EQ(pending_tables("db").size(), 32u);
    pending_add(TableKey{"db", "last"});
    // Only "last" remains, so the pending set is emptied as a whole too, not trimmed by one entry.
    EXPECT_EQ(pending_tables("db"), std::vector<std::string>{"last"});
}

TEST_F(SharingRegistry, DemandExpiresAfterTheTtlAndClocksPace) {
    using namespace std::chrono;
    const auto t0 = Clock::now();
    const TableKey key{"db", "t"};
    EXPECT_FALSE(demand_active(key, t0));
    demand_record(key, t0);
    const auto ttl = seconds(settings().demand_ttl_sec);
    // Demand lasts from the recorded time up to but not including t0 + ttl; one millisecond before
    // the end it is still active.
    EXPECT_TRUE(demand_active(key, t0 + ttl - milliseconds(1)));
    EXPECT_FALSE(demand_active(key, t0 + ttl));

    const auto interval = milliseconds(settings().publish_min_interval_ms);
    EXPECT_TRUE(clock_claim(PaceClock::Publish, key, t0));
    // A second claim on the same clock within the interval is refused; at exactly t0 + interval it
    // is granted again.
    EXPECT_FALSE(clock_claim(PaceClock::Publish, key, t0 + interval - milliseconds(1)));
    // The serve clock is claimed for the same key right after the publish claim, which shows the
    // two kinds are paced separately.
    EXPECT_TRUE(clock_claim(PaceClock::Serve, key, t0));  // the serve clock is its own
    EXPECT_TRUE(clock_claim(PaceClock::Publish, key, t0 + interval));

    pending_add(key);
    pending_add(TableKey{"other.db", "t"});
    // Only tables of the database "db" are listed; "other.db" is a different database, not a
    // prefix match.
    EXPECT_EQ(pending_tables("db"), std::vector<std::string>{"t"});
    pending_remove(key);
    EXPECT_TRUE(pending_tables("db").empty());
}

class SharingSidecarFile : public SharingRegistry {
protected:
    void SetUp() override {
        SharingRegistry::SetUp();
        // mkdtemp replaces the trailing X characters in place, which is why the template is a
        // writable array.
        char tmpl[] = "/tmp/vuv_sharing_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        db_ = (dir_ / "a.db").string();
        // The database file has to exist with content, since the identity test reads the file and
        // a missing path gives no identity.
        std::ofstream(db_) << "x";
    }
    void TearDown() override {
        // The directory goes first, then the registries are emptied, so no cached sidecar outlives
        // its file.
        std::filesystem::remove_all(dir_);
        SharingRegistry::TearDown();
    }
    std::filesystem::path dir_;
    std::string db_;
};

TEST_F(SharingSidecarFile, PathsBesideTheDatabase) {
    // The sidecar is records.colindex in the database's directory, and a bare file name gets "./"
    // as its directory.
    EXPECT_EQ(sidecar_path_for("a.db"), "./records.colindex");
    EXPECT_EQ(sidecar_path_for("/data/x/a.db"), "/data/x/records.colindex");
    EXPECT_EQ(sidecar_path_for("/a.db"), "/records.colindex");
    // The temporary file sits beside the sidecar with ".tmp" added, so the final rename stays
    // inside one directory.
    EXPECT_EQ(sidecar_temp_path_for("d/a.db"), "d/records.colindex.tmp");
}

TEST_F(SharingSidecarFile, WriteReplacesAndReadCachesPerVersion) {
    const auto record = sample_record();
    ASSERT_TRUE(write_sidecar(db_, encode(record)).has_value());
    // After a successful write no temporary file is left behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "records.colindex.tmp"));
    const auto path = sidecar_path_for(db_);
    auto first = read_sidecar(path);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(describe(*first), describe(record));
    // The second read returns the very same pointer, not just an equal record.
    EXPECT_EQ(read_sidecar(path), first);  // decoded once, then shared

    PersistedColIndexes other;
    other.tables.push_back(sample_record().tables[1]);
    // The rewritten file must be decoded again, so the later read returns the one-table record
    // instead of the cached first one.
    ASSERT_TRUE(write_sidecar(db_, encode(other)).has_value());
    auto second = read_sidecar(path);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->tables.size(), 1u);
}

TEST_F(SharingSidecarFile, DamagedOversizedOrMissingFilesGiveNothing) {
    const auto path = sidecar_path_for(db_);
    EXPECT_EQ(read_sidecar(path), nullptr);
    std::ofstream(path) << "not cbor at all";
    EXPECT_EQ(read_sidecar(path), nullptr);
    std::filesystem::remove(path);
    // A directory at the sidecar's path has to give nothing rather than an error from reading it.
    std::filesystem::create_directory(path);
    EXPECT_EQ(read_sidecar(path), nullptr);
    std::filesystem::remove(path);
    {
        // A sparse file just past the bound is refused before a byte is read.
        std::ofstream(path) << "";
        // Extending an empty file by truncate makes it one byte over MAX_SIDECAR_BYTES without
        // writing data.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(MAX_SIDECAR_BYTES + 1)), 0);
    }
    EXPECT_EQ(read_sidecar(path), nullptr);
}

TEST_F(SharingSidecarFile, ALargeFileIsReadInPiecesOnTwoThreadsAndChecked) {
    // A table name longer than several pieces: each piece's checksum joins the others'.
    PersistedColIndexes record = sample_record();
    // 20 << 20 is 20,971,520 bytes of name, enough to spread the record over more than two pieces.
    record.tables[0].table = std::string(size_t{20} << 20, 'n');
    const auto bytes = encode(record);
    const auto path = sidecar_path_for(db_);
    ASSERT_TRUE(write_sidecar(db_, bytes).has_value());
    {
        SidecarReading reading(path);
        ASSERT_GT(reading.pieces(), 2u);
        // The other thread reads the odd pieces while this one reads the even ones, so every piece
        // is read exactly once.
        std::thread other([&] {
            for (size_t i = 1; i < reading.pieces(); i += 2) reading.read_piece(i);
        });
        for (size_t i = 0; i < reading.pieces(); i += 2) reading.read_piece(i);
        const auto got = reading.finish();  // waits for the other thread's pieces
        other.join();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(describe(*got), describe(record));
    }
    auto damaged = bytes;
    // The middle byte lies inside the long name, and a one-bit change there must fail the joined
    // checksum.
    damaged[damaged.size() / 2] ^= 1;  // inside the name, in a middle piece
    ASSERT_TRUE(write_sidecar(db_, damaged).has_value());
    // read_sidecar sees the new file and refuses it instead of returning the earlier good record.
    EXPECT_EQ(read_sidecar(path), nullptr);
}

TEST_F(SharingSidecarFile, TheWalkReadsThePiecesNoThreadHasTaken) {
    // The walk steps over a value longer than several pieces without reading it, then must
    // still wait for the piece that holds the next item's head.
    PersistedColIndexes record = sample_record();
    // A 20 MiB tag in the kind posting is a single value that spans several pieces, so the walk
    // has to step over it.
    record.tables[0].index = col_index({"kind", "score"},
                                       {{PostingKey{"kind", "t" + std::string(size_t{20} << 20, 'n')}, {1, 24}},
                                        {PostingKey{"score", "i-1"}, {-1, 0}}});
    const auto bytes = encode(record);
    const auto path = sidecar_path_for(db_);
    ASSERT_TRUE(write_sidecar(db_, bytes).has_value());
    {
        // finish alone must read every piece it needs when no thread has taken any.
        SidecarReading reading(path);  // no piece handed to any thread
        const auto got = reading.finish();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(describe(*got), describe(record));
    }
    // Starting the other thread at piece 0, 1 or 2 leaves a different set of leading pieces for
    // the walk itself.
    for (size_t first : {size_t{0}, size_t{1}, size_t{2}}) {
        // Another thread reads from some piece on while the walk runs.
        reset_registries_for_tests();
        SidecarReading reading(path);
        std::thread other([&] {
            for (size_t i = first; i < reading.pieces(); ++i) reading.read_piece(i);
        });
        const auto got = reading.finish();
        other.join();
        ASSERT_NE(got, nullptr) << first;
        EXPECT_EQ(describe(*got), describe(record)) << first;
    }
    auto damaged = bytes;
    // 40 bytes before the end falls in the last piece, so the damage is found only once the
    // checksum is complete.
    damaged[damaged.size() - 40] ^= 1;  // in the last piece, which the walk reads last
    ASSERT_TRUE(write_sidecar(db_, damaged).has_value());
    reset_registries_for_tests();
    SidecarReading reading(path);
    EXPECT_EQ(reading.finish(), nullptr);
}

TEST_F(SharingSidecarFile, AFileRewrittenInPlaceWhileReadGivesNothing) {
    const auto bytes = encode(sample_record());
    const auto path = sidecar_path_for(db_);
    // -1 cuts off the final byte and +1 adds a zero byte, both after the reading was opened.
    for (const off_t change : {off_t{-1}, off_t{1}}) {  // cut short, grown
        ASSERT_TRUE(write_sidecar(db_, bytes).has_value());
        reset_registries_for_tests();
        SidecarReading reading(path);
        // The file is changed after the reading has taken its size, so the pieces no longer match
        // what was opened.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size()) + change), 0);
        for (size_t i = 0; i < reading.pieces(); ++i) reading.read_piece(i);
        EXPECT_EQ(reading.finish(), nullptr) << change;
    }
}

TEST_F(SharingSidecarFile, WriteFailuresNameTheirStep) {
    // The temporary file cannot be created inside a missing directory.
    auto r = write_sidecar((dir_ / "missing" / "a.db").string(), Bytes8{0xa0});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step, SidecarWriteError::Step::Write);
    EXPECT_EQ(r.error().text, "No such file or directory");
    // A directory in the sidecar's place cannot be renamed over.
    std::filesystem::create_directory(dir_ / "records.colindex");
    // The keep file gives the directory content, so the rename of the temporary file over it is
    // refused.
    std::ofstream(dir_ / "records.colindex" / "keep") << "x";
    r = write_sidecar(db_, Bytes8{0xa0});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step, SidecarWriteError::Step::Rename);
    // After the failed rename the temporary file is removed, not left beside the database.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "records.colindex.tmp"));
}

TEST_F(SharingSidecarFile, IdentityTellsFilesApartButNotPathSpellings) {
    const auto b = (dir_ / "b.db").string();
    std::ofstream(b) << "y";
    ASSERT_TRUE(file_identity(db_).has_value());
    EXPECT_NE(file_identity(db_), file_identity(b));
    // The path with "." inside names the same file, so its identity equals the plain path's.
    EXPECT_EQ(file_identity(db_), file_identity((dir_ / "." / "a.db").string()));
    // A path with no file behind it gives no identity instead of an error.
    EXPECT_FALSE(file_identity((dir_ / "none.db").string()).has_value());
}

}  // namespace
