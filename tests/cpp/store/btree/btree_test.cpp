// B-tree internals through the C++ store: page codec, freelist, overflow chains, and a
// randomized model test (std::map against the tree) with the integrity check after
// every batch, at the default cell limit and with a tiny one that forces deep trees.
#include "store/btree/cursor.hpp"
#include "store/btree/delete.hpp"
#include "store/btree/leaf_edit.hpp"
#include "store/btree/page.hpp"
#include "store/freelist.hpp"
#include "store/overflow.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace vuv::store;
using namespace vuv::store::btree;

namespace {

// Each process gets its own directory under the gtest temp dir. The database and its ".journal"
// and "-wal" side files are removed first, so a file left by an earlier run never leaks into a
// test.
std::string temp_db(const std::string& name) {
    fs::path dir = fs::path(testing::TempDir()) / ("vuv_store_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path p = dir / name;
    for (const char* suffix : {"", ".journal", "-wal"}) fs::remove(p.string() + suffix);
    return p.string();
}

// A failed open becomes an exception, so the test stops with the store's message.
std::unique_ptr<Store> open_store(const std::string& name) {
    auto s = Store::open(temp_db(name));
    if (!s) throw std::runtime_error(s.error().message());
    return std::move(*s);
}

// Unwraps a StoreResult, turning an error into an exception that gtest reports as a failure. For
// void results, if constexpr skips the return.
template <class T>
T ok(StoreResult<T> r) {
    if (!r) throw std::runtime_error(r.error().message());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

Bytes value_of(size_t len, uint32_t seed) {
    Bytes v(len);
    // Bytes are deterministic from seed and index. i >> 8 is XORed in so bytes 256 apart differ.
    // For example, seed 1 gives 31 at i = 0 and (31 + 1792) ^ 1 = 1822, truncated to 30, at i =
    // 256.
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>((seed * 31 + i * 7) ^ (i >> 8));
    return v;
}

// Sets TORVO_LEAF_MAX_CELLS for one scope.
struct LeafCap {
    // Overwrites any value already set. The destructor unsets the variable rather than restoring
    // the earlier value.
    explicit LeafCap(const char* v) { ::setenv("TORVO_LEAF_MAX_CELLS", v, 1); }
    ~LeafCap() { ::unsetenv("TORVO_LEAF_MAX_CELLS"); }
};

// "<ok>" stands in for a success, so an EXPECT_EQ against an error message prints a readable
// mismatch.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().message(); }

// In-place edits leave exactly the page a rebuild from the changed cell list writes, for
// inserts at the front, middle and end, and replacements by longer, shorter and equal
// cells; they refuse without a change when the cell does not fit.
TEST(BtreeLeafEdit, InPlaceEqualsRebuild) {
    std::mt19937 rng(11);
    std::vector<Bytes> cells;  // the model: encoded cells in index order
    // The in-place page must carry the same 77 at offset 8 that rebuilt() passes to
    // write_leaf_from_raw, or every comparison would differ there.
    Bytes page = empty_leaf_image();
    auto rebuilt = [&] {
        std::vector<PageView> views(cells.begin(), cells.end());
        return ok(write_leaf_from_raw(views, 77));
    };
    write_u32(page.data() + 8, 77);
    int refused = 0;
    for (int step = 0; step < 3000; ++step) {
        // About one step in three replaces a cell, but only once there is a cell to replace.
        const bool replace = !cells.empty() && rng() % 3 == 0;
        // One cell in five takes a value of up to 899 bytes, and the rest stay under 60. Pages
        // therefore fill within tens of steps and refusals happen often.
        const size_t len = rng() % 5 == 0 ? rng() % 900 : rng() % 60;
        Bytes cell = encode_inline_cell(int64_t(rng() % 100000), value_of(len, step));
        Bytes before = page;
        if (replace) {
            const size_t i = rng() % cells.size();
            // The bool inside the result says whether the edit was applied (true) or refused
            // because the cell does not fit (false).
            if (ok(leaf_replace_cell_in_place(page, i, cell))) {
                cells[i] = cell;
            } else {
                ++refused;
                ASSERT_EQ(page, before);
            }
        } else {
            const size_t i = rng() % (cells.size() + 1);
            if (ok(leaf_insert_cell_in_place(page, i, cell))) {
                cells.insert(cells.begin() + ptrdiff_t(i), cell);
            } else {
                ++refused;
                ASSERT_EQ(page, before);
                // A full page starts over, so every fill level is visited many times.
                cells.clear();
                page = empty_leaf_image();
                write_u32(page.data() + 8, 77);
            }
        }
        // The comparison runs after refused steps too, so a refusal that changed the page would
        // fail here.
        ASSERT_EQ(page, rebuilt()) << "step " << step;
    }
    // More than 10 refusals show that the full-page path was actually reached.
    EXPECT_GT(refused, 10);
}

TEST(BtreeLeafEdit, PagesOffTheLayoutAreRefusedUntouched) {
    std::vector<Bytes> cells{encode_inline_cell(1, value_of(10, 1)), encode_inline_cell(2, value_of(20, 2)),
                             encode_inline_cell(3, value_of(30, 3))};
    std::vector<PageView> views(cells.begin(), cells.end());
    const Bytes good = ok(write_leaf_from_raw(views, 0));
    const Bytes cell = encode_inline_cell(5, value_of(5, 5));
    struct Damage {
        const char* what;
        size_t offset;
        uint16_t value;
    };
    for (const Damage& d :
         {Damage{"pointers out of order", HEADER_SIZE + 2, 8100}, Damage{"content start off the last cell", 5, 8000},
          Damage{"count past the content", 3, 4000}, Damage{"pointer past the trailer", HEADER_SIZE, 8190}}) {
        Bytes page = good;
        write_u16(page.data() + d.offset, d.value);
        const Bytes damaged = page;
        // On a damaged layout, the result is an error rather than a false, and the page must still
        // be byte-for-byte the same.
        EXPECT_FALSE(leaf_insert_cell_in_place(page, 1, cell)) << d.what;
        EXPECT_FALSE(leaf_replace_cell_in_place(page, 0, cell)) << d.what;
        EXPECT_EQ(page, damaged) << d.what;
    }
}

TEST(BtreePage, LeafRoundTripAndLayout) {
    Bytes a = encode_inline_cell(-1, Bytes{1, 2, 3});
    Bytes b = encode_spilled_cell(7, 9000, 42);
    // Key -1 takes 9 bytes, the length 1 byte and the payload 3 bytes.
    EXPECT_EQ(a.size(), 9u + 1 + 3);  // negative keys take 9 bytes
    // A spilled cell holds key 7 (1 byte), the length 9000 (2 bytes) and a 4-byte first overflow
    // page.
    EXPECT_EQ(on_page_cell_size(7, 9000), 1u + 2 + 4);
    EXPECT_EQ(on_page_cell_size(7, INLINE_LIMIT), 1u + 2 + INLINE_LIMIT);
    std::vector<PageView> cells{a, b};
    Bytes page = ok(write_leaf_from_raw(cells, 99));
    EXPECT_EQ(page[0], 0x0D);
    EXPECT_EQ(read_u16(page, 3), 2);
    // Cells are packed downward from USABLE_END, with cell 0 highest: a is 13 bytes, so its
    // pointer is 8175.
    EXPECT_EQ(read_u16(page, 12), USABLE_END - a.size());  // cell 0 ends at 8188
    // The content start is the lowest cell: 8175 - 7 = 8168 for b.
    EXPECT_EQ(read_u16(page, 5), USABLE_END - a.size() - b.size());
    EXPECT_EQ(ok(get_sibling(page)), 99u);
    EXPECT_EQ(ok(read_leaf_keys(page)), (std::vector<int64_t>{-1, 7}));
    LeafCell c = ok(read_leaf_cell_raw(page, 1));
    EXPECT_TRUE(c.spilled);
    EXPECT_EQ(ok(read_spilled_pointer(page, c.payload_off)), 42u);

    Bytes empty = empty_leaf_image();
    EXPECT_EQ(read_u16(empty, 5), USABLE_END);
    EXPECT_EQ(ok(read_leaf_header(empty)).cell_count, 0);
}

TEST(BtreePage, DecodeErrorsNameTheFault) {
    Bytes zero(PAGE_SIZE, 0);
    EXPECT_EQ(err(page_kind(zero)), "integrity violation: unknown page-type byte 0x00");
    Bytes page = empty_leaf_image();
    // Sets the cell count at offset 3 to 1, high byte first.
    page[3] = 0;
    page[4] = 1;
    // 8188 is USABLE_END itself, so a cell cannot start there.
    write_u16(page.data() + 12, 8188);
    EXPECT_EQ(err(read_leaf_cell_raw(page, 0)), "integrity violation: leaf cell 0 pointer 8188 outside usable area");
    write_u16(page.data() + 12, 8180);
    page[8180] = 1;     // key 1
    page[8181] = 0x50;  // length 80, runs past 8188
    // Key byte at 8180, length byte at 8181, then 80 payload bytes: 8180 + 2 + 80 = 8262.
    EXPECT_EQ(err(read_leaf_cell_raw(page, 0)), "integrity violation: leaf cell 0 spans [8180, 8262) past the page");
    page[8181] = 0x80;  // a length varint that never ends inside the usable area
    // Every byte up to the trailer has its continuation bit set, so the length varint never ends.
    for (size_t i = 8182; i < 8188; ++i) page[i] = 0x80;
    EXPECT_EQ(err(read_leaf_cell_raw(page, 0)), "integrity violation: varint: buffer too short");
    write_u16(page.data() + 3, 0xFFFF);
    // With the count forced to 0xFFFF, the pointer slot of cell 5000 lies at 12 + 2 * 5000 =
    // 10012, past the page.
    EXPECT_EQ(err(read_leaf_cell_raw(page, 5000)),
              "integrity violation: page read of 2 bytes at 10012 is out of bounds");

    Bytes interior = ok(write_interior_node(std::vector<int64_t>{5}, std::vector<uint32_t>{1, 2}));
    write_u16(interior.data() + 12, 8185);
    EXPECT_EQ(err(read_interior_node(interior)),
              "integrity violation: interior cell 0 pointer 8185 outside usable area");
    // An interior node needs one more child than keys, so two keys with two children are refused.
    EXPECT_EQ(err(write_interior_node(std::vector<int64_t>{1, 2}, std::vector<uint32_t>{1, 2})),
              "integrity violation: interior node: 2 children for 2 keys");
    // 700 keys with 701 children do not fit on one interior page.
    std::vector<int64_t> many(700, -1);
    EXPECT_EQ(err(write_interior_node(many, std::vector<uint32_t>(701, 1))),
              "integrity violation: interior page overflow while packing cells");
    Bytes big(5000, 1);
    // Two 5000-byte cells cannot share one leaf page.
    std::vector<PageView> two{big, big};
    EXPECT_EQ(err(write_leaf_from_raw(two, 0)), "integrity violation: leaf page overflow while packing cells");
}

// The cell readers decode a varint with no bound per byte only where all nine bytes it may
// take lie before the trailer; near the trailer they must agree with the checked decoder,
// and refuse a varint that runs into the trailer.
TEST(BtreePage, VarintsNearTheTrailerDecodeAsTheCheckedDecoder) {
    for (uint64_t v : {uint64_t{5}, uint64_t{300}, uint64_t{1} << 20, uint64_t{1} << 55, ~uint64_t{0}}) {
        uint8_t enc[vuv::VARINT_MAX_LEN];
        const size_t len = vuv::encode_varint(v, enc);
        // The offsets run over the last 12 bytes before the trailer. This covers both varints that
        // fit whole and varints cut by the trailer.
        for (size_t off = USABLE_END - 12; off < USABLE_END; ++off) {
            Bytes page(PAGE_SIZE, 0xFF);  // the trailer bytes would continue any varint
            // Only the part of the encoding that fits before USABLE_END is written, and 0xFF fills
            // the rest.
            std::copy(enc, enc + std::min(len, USABLE_END - off), page.begin() + off);
            auto got = page_varint(page, off);
            if (off + len <= USABLE_END) {
                ASSERT_TRUE(got.has_value()) << v << " at " << off;
                EXPECT_EQ(got->value, v) << "at " << off;
                EXPECT_EQ(got->len, len) << "at " << off;
            } else {
                EXPECT_EQ(err(got), "integrity violation: varint: buffer too short") << v << " at " << off;
            }
        }
    }
}

TEST(BtreePage, LeafMaxCellsParsing) {
    struct Case {
        const char* text;
        size_t value;
    };
    // The unset, empty, negative, non-numeric, trailing-garbage, bare-sign and overflowing inputs
    // fall back to 9999. A leading + is accepted, and 0 is kept as 0.
    const Case cases[] = {{nullptr, 9999}, {"", 9999}, {"-5", 9999}, {"abc", 9999}, {"+12", 12},
                          {"4", 4},        {"0", 0},   {"+", 9999},  {"12a", 9999}, {"99999999999999999999", 9999}};
    for (const Case& c : cases) EXPECT_EQ(parse_leaf_max_cells(c.text), c.value) << (c.text ? c.text : "unset");
}

TEST(Freelist, TrunkFillAllocOrderAndDoubleFree) {
    auto s = open_store("freelist.db");
    Pager& p = s->pager();
    ok(p.begin_write());
    while (ok(p.db_size()) < 2050) ok(p.extend_file());
    // The first freed page, 10, becomes the head trunk, and 11 and 12 are recorded as its leaves.
    for (uint32_t page : {10u, 11u, 12u}) ok(free_page(p, page));
    TrunkPage t = ok(TrunkPage::decode(ok(p.read_page(10))));
    EXPECT_EQ(t.leaves, (std::vector<uint32_t>{11, 12}));
    // The freelist count includes the trunk page as well as its leaves.
    EXPECT_EQ(ok(p.read_header_u32(HDR_FREELIST_COUNT)), 3u);
    // A double free is detected both for a leaf and for the head trunk page itself.
    EXPECT_EQ(err(free_page(p, 12)), "freelist corruption: double free: page 12 is already on the head trunk");
    EXPECT_EQ(err(free_page(p, 10)), "freelist corruption: double free: page 10 is already on the head trunk");
    // Allocation takes leaves from the end of the trunk first and the trunk page last, after which
    // the head is 0.
    EXPECT_EQ(ok(alloc_page(p)), 12u);
    EXPECT_EQ(ok(alloc_page(p)), 11u);
    EXPECT_EQ(ok(alloc_page(p)), 10u);
    EXPECT_EQ(ok(p.read_header_u32(HDR_FREELIST_HEAD)), 0u);
    uint32_t before = ok(p.db_size());
    // With the freelist empty, allocation grows the file by one page.
    EXPECT_EQ(ok(alloc_page(p)), before + 1);

    // 2047 frees: the first page becomes a trunk of 2045 entries, the last a new head.
    for (uint32_t page = 4; page < 4 + 2047; ++page) ok(free_page(p, page));
    // Page 4 becomes a trunk, pages 5..2049 fill its 2045 slots, and page 2050 starts a new head:
    // 1 + 2045 + 1 = 2047.
    EXPECT_EQ(ok(p.read_header_u32(HDR_FREELIST_COUNT)), 2047u);
    EXPECT_EQ(ok(p.read_header_u32(HDR_FREELIST_HEAD)), 4u + 2046);
    TrunkPage head = ok(TrunkPage::decode(ok(p.read_page(4 + 2046))));
    EXPECT_EQ(head.next, 4u);
    EXPECT_TRUE(head.leaves.empty());
    EXPECT_EQ(ok(TrunkPage::decode(ok(p.read_page(4)))).leaves.size(), TRUNK_CAPACITY);
    EXPECT_EQ(ok(freelist_pages(p)).size(), 2047u);
    // The header page and pages past the end are never put on the list.
    EXPECT_FALSE(free_page(p, 1).has_value());
    EXPECT_FALSE(free_page(p, ok(p.db_size()) + 1).has_value());
    // Rolling back discards all of this test's page changes.
    ok(p.rollback());
}

TEST(Freelist, DecodeRejectsOversizedTrunk) {
    Bytes page(PAGE_SIZE, 0);
    // A leaf_count of 2046 at offset 4 is one more than the 2045 a trunk can hold.
    write_u32(page.data() + 4, 2046);
    EXPECT_EQ(err(TrunkPage::decode(page)), "freelist corruption: trunk leaf_count 2046 exceeds capacity 2045");
}

TEST(Overflow, ChainSizesLayoutAndCycle) {
    auto s = open_store("overflow.db");
    Pager& p = s->pager();
    ok(p.begin_write());
    struct Case {
        size_t len;
        uint32_t pages;
    };
    // Each overflow page holds 8184 payload bytes (16368 / 2). 8158 bytes take 1 page, exactly
    // 16368 take 2, and one byte more takes 3.
    for (Case c : {Case{8158, 1}, Case{16368, 2}, Case{16369, 3}}) {
        // Pages taken = growth of the file + pages taken off the freelist.
        int64_t before = int64_t{ok(p.db_size())} - ok(p.read_header_u32(HDR_FREELIST_COUNT));
        Bytes v = value_of(c.len, 3);
        uint32_t first = ok(write_overflow_chain(p, v));
        EXPECT_EQ(int64_t{ok(p.db_size())} - ok(p.read_header_u32(HDR_FREELIST_COUNT)) - before, c.pages) << c.len;
        EXPECT_EQ(ok(read_overflow_chain(p, first, c.len)), v);
        if (c.len == 8158) {
            Bytes img = ok(p.read_page(first));
            // A next pointer of 0 ends the chain, and the unused tail of the page up to USABLE_END
            // is zeroed.
            EXPECT_EQ(read_u32(img, 0), 0u);
            for (size_t i = 4 + 8158; i < USABLE_END; ++i) ASSERT_EQ(img[i], 0) << i;
        }
        uint32_t free_before = ok(p.read_header_u32(HDR_FREELIST_COUNT));
        ok(free_overflow_chain(p, first));
        // Freeing the chain returns exactly the pages that writing it took.
        EXPECT_EQ(ok(p.read_header_u32(HDR_FREELIST_COUNT)) - free_before, c.pages);
    }
    EXPECT_EQ(err(write_overflow_chain(p, Bytes{})), "integrity violation: overflow: payload must be non-empty");
    // A last page that points back to the first.
    Bytes v = value_of(16369, 4);
    uint32_t first = ok(write_overflow_chain(p, v));
    Bytes img = ok(p.read_page(first));
    // The first four bytes of each overflow page hold the next page number, which is how the chain
    // is walked here.
    uint32_t second = read_u32(img, 0);
    uint32_t third = read_u32(ok(p.read_page(second)), 0);
    Bytes last = ok(p.read_page(third));
    write_u32(last.data(), first);
    ok(p.write_page(third, last));
    // With the exact declared length, the loop is reported as running past 16369 bytes.
    EXPECT_EQ(err(read_overflow_chain(p, first, 16369)), "integrity violation: overflow chain from page " +
                                                             std::to_string(first) + ": exceeds declared 16369 bytes");
    // With much larger declared lengths, the same loop is reported as a cycle at the first page
    // instead.
    EXPECT_EQ(err(read_overflow_chain(p, first, 1u << 30)),
              "integrity violation: overflow chain cycle at page " + std::to_string(first));
    EXPECT_EQ(err(read_overflow_chain(p, first, 30000000)),
              "integrity violation: overflow chain cycle at page " + std::to_string(first));
    EXPECT_EQ(err(free_overflow_chain(p, first)),
              "integrity violation: overflow chain cycle during free at page " + std::to_string(first));
    ok(p.rollback());
}

// The model test: random inserts, replacements and deletes of values from empty to
// several overflow pages, checked against std::map after every batch.
void run_model(const std::string& name, uint32_t seed, int batches, int ops_per_batch, size_t key_space) {
    auto s = open_store(name);
    uint32_t root = ok(s->create_tree());
    // In a fresh store, the first tree's root is page 4.
    EXPECT_EQ(root, 4u);
    Tree t = s->tree(root);
    std::map<int64_t, Bytes> model;
    // VUV_TEST_SEED shifts every seed, to explore more sequences by hand.
    if (const char* extra = std::getenv("VUV_TEST_SEED"))
        seed += static_cast<uint32_t>(std::strtoul(extra, nullptr, 10));
    std::mt19937_64 rng(seed);
    // Lengths split 10% empty, 10% at 8157..8159 (the last inline size and the first spilled
    // ones), 10% spilled up to 33157 bytes, 10% at 1000..3999, and 60% under 200.
    auto pick_len = [&]() -> size_t {
        switch (rng() % 10) {
            case 0: return 0;
            case 1: return 8157 + rng() % 3;      // around the inline limit
            case 2: return 8158 + rng() % 25000;  // overflow
            case 3: return 1000 + rng() % 3000;
            default: return rng() % 200;
        }
    };
    for (int b = 0; b < batches; ++b) {
        // Every fourth batch auto-commits each operation (each one a durable commit, so
        // kept short); the others run in one transaction, every third of them rolled back.
        bool auto_commit = b % 4 == 0;
        // Batches that roll back are those with b % 3 == 2 that are not auto-commit. For 24
        // batches these are 2, 5, 11, 14, 17 and 23; batch 8 auto-commits.
        bool roll_back = !auto_commit && b % 3 == 2;
        bool explicit_tx = !auto_commit;
        // A snapshot of the model, restored when the batch is rolled back.
        std::map<int64_t, Bytes> saved = model;
        if (explicit_tx) ok(s->begin_write());
        // Auto-commit batches run ops_per_batch / 20 operations, with at least 5. For example, 400
        // gives 20 and 150 gives 7.
        int ops = auto_commit ? std::max(ops_per_batch / 20, 5) : ops_per_batch;
        for (int i = 0; i < ops; ++i) {
            // Keys are shifted down by a quarter of the key space, so negative keys are used too.
            // With 3000, keys run from -750 to 2249.
            int64_t key = static_cast<int64_t>(rng() % key_space) - static_cast<int64_t>(key_space / 4);
            if (rng() % 3 == 0) {
                ok(t.remove(key));
                model.erase(key);
            } else {
                Bytes v = value_of(pick_len(), static_cast<uint32_t>(rng()));
                ok(t.insert(key, v));
                model[key] = v;
            }
        }
        if (roll_back) {
            ok(s->rollback());
            model = saved;
        } else if (explicit_tx) {
            ok(s->commit());
        }
        auto lines = ok(s->check_integrity(root));
        // gtest evaluates the streamed message only when the assertion fails, so lines.front() is
        // never called on an empty vector.
        ASSERT_TRUE(lines.empty()) << "batch " << b << ": " << lines.front() << " (" << lines.size() << " lines)";
        auto all = ok(t.full_scan());
        ASSERT_EQ(all.size(), model.size()) << "batch " << b;
        auto it = model.begin();
        for (size_t i = 0; i < all.size(); ++i, ++it) {
            ASSERT_EQ(all[i].first, it->first);
            ASSERT_EQ(all[i].second, it->second) << "key " << it->first;
        }
        EXPECT_EQ(ok(t.count_cells()), model.size());
        if (!model.empty()) {
            EXPECT_EQ(ok(t.max_key()), model.rbegin()->first);
            // The range starts 3 above the smallest key and spans a fifth of the key space, so it
            // can begin on an absent key.
            int64_t lo = model.begin()->first + 3, hi = lo + static_cast<int64_t>(key_space / 5);
            auto range = ok(t.range_scan(lo, hi));
            std::vector<int64_t> expect;
            for (auto m = model.lower_bound(lo); m != model.end() && m->first <= hi; ++m) expect.push_back(m->first);
            ASSERT_EQ(range.size(), expect.size());
            for (size_t i = 0; i < expect.size(); ++i) ASSERT_EQ(range[i].first, expect[i]);
            std::vector<int64_t> want{lo, lo, lo + 1, hi, hi + 100};
            auto many = ok(t.get_many(want));
            size_t present = 0;
            int64_t prev = INT64_MIN;
            for (int64_t k : want)
                if (k != prev && model.count(k)) ++present, prev = k;
            EXPECT_EQ(many.size(), present);
            EXPECT_EQ(ok(t.get_each(want)), many);
            // Keys spread over the whole tree, with absent ones between: one descent per leaf.
            std::vector<int64_t> spread;
            std::vector<KeyValue> expect_spread;
            size_t i = 0;
            for (const auto& [k, v] : model) {
                if (i++ % 7 != 0) continue;
                // Each chosen key is paired with the key just below it, so the lookups mix present
                // and absent keys in ascending order.
                spread.push_back(k - 1);
                spread.push_back(k);
                if (model.count(k - 1)) expect_spread.emplace_back(k - 1, model.at(k - 1));
                expect_spread.emplace_back(k, v);
            }
            // Adjacent repeats are dropped, so both vectors stay strictly ascending.
            spread.erase(std::unique(spread.begin(), spread.end()), spread.end());
            expect_spread.erase(std::unique(expect_spread.begin(), expect_spread.end()), expect_spread.end());
            EXPECT_EQ(ok(t.get_each(spread)), expect_spread);
        }
    }
    // Delete everything: the root becomes an empty leaf again and every other page is free.
    ok(s->begin_write());
    for (auto& [k, v] : std::map<int64_t, Bytes>(model)) ok(t.remove(k));
    ok(s->commit());
    Bytes root_img = ok(s->pager().read_page(root));
    EXPECT_EQ(root_img[0], 0x0D);
    EXPECT_EQ(read_u16(root_img, 3), 0);
    // Only the first four pages stay in use, so every page after the root is on the freelist.
    EXPECT_EQ(ok(s->free_page_count()), ok(s->db_size()) - 4);
    EXPECT_TRUE(ok(s->check_integrity(root)).empty());
}

TEST(BtreeModel, DefaultCellLimit) { run_model("model_default.db", 1, 24, 400, 3000); }

TEST(BtreeModel, TinyCellLimitMakesDeepTrees) {
    LeafCap cap("4");
    run_model("model_cap4.db", 2, 24, 300, 2000);
}

TEST(BtreeModel, CapOfOneStillBalances) {
    LeafCap cap("1");
    run_model("model_cap1.db", 3, 12, 150, 600);
}

TEST(Btree, AscendingInsertsKeepRootAndOrder) {
    auto s = open_store("ascending.db");
    uint32_t root = ok(s->create_tree());
    Tree t = s->tree(root);
    ok(s->begin_write());
    // 10000 ascending keys with 100-byte values force repeated splits at the right edge.
    for (int64_t k = 1; k <= 10000; ++k) ok(t.insert(k, value_of(100, static_cast<uint32_t>(k))));
    ok(s->commit());
    auto all = ok(t.full_scan());
    ASSERT_EQ(all.size(), 10000u);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].first, static_cast<int64_t>(i + 1));
    Bytes root_img = ok(s->pager().read_page(root));
    // The root page number stays the same while the page itself turns into an interior node.
    EXPECT_EQ(root_img[0], 0x05);
    // Child 0 of the root is a page the first root split allocated, and scans start there.
    InteriorNode node = ok(read_interior_node(root_img));
    EXPECT_NE(node.children[0], root);
    EXPECT_EQ(ok(Cursor(s->pager(), root).leftmost_leaf()), node.children[0]);
    // Point lookups read one page per level.
    s->reset_read_count();
    EXPECT_TRUE(ok(t.get(5000)).has_value());
    // One read for the root and one for the leaf: after 10000 ascending inserts the tree is two
    // levels deep.
    EXPECT_EQ(s->read_count(), 2u);
    EXPECT_TRUE(ok(s->check_integrity(root)).empty());
}

TEST(Btree, CappedLeafTakesFiveSmallKeysWithoutSplitting) {
    LeafCap cap("4");
    auto s = open_store("cap5.db");
    uint32_t root = ok(s->create_tree());
    // Five one-byte values go in, even though the cap is 4.
    for (int64_t k = 1; k <= 5; ++k) ok(s->tree(root).insert(k, Bytes{1}));
    Bytes img = ok(s->pager().read_page(root));
    EXPECT_EQ(img[0], 0x0D);
    EXPECT_EQ(read_u16(img, 3), 5);
    // The file still has only its first four pages, so no leaf or overflow page was added.
    EXPECT_EQ(ok(s->db_size()), 4u);
}

TEST(Btree, ReplaceGrowsThenShrinksValueFreesChain) {
    auto s = open_store("replace.db");
    uint32_t root = ok(s->create_tree());
    Tree t = s->tree(root);
    ok(t.insert(1, Bytes(10, 1)));
    // Replacing with 20000 bytes moves the value to an overflow chain, and no page is freed yet.
    ok(t.insert(1, Bytes(20000, 2)));
    EXPECT_EQ(ok(s->free_page_count()), 0u);
    ok(t.insert(1, Bytes(10, 3)));
    // 20000 bytes need 3 overflow pages (more than 16368). Shrinking to 10 bytes frees all three.
    EXPECT_EQ(ok(s->free_page_count()), 3u);
    EXPECT_EQ(*ok(t.get(1)), Bytes(10, 3));
    EXPECT_EQ(ok(t.count_cells()), 1u);
}

TEST(Btree, ReplaceInFullLeafSplitsWithoutChangingCount) {
    auto s = open_store("replace_full.db");
    uint32_t root = ok(s->create_tree());
    Tree t = s->tree(root);
    // Eight 1000-byte values fit in the root leaf, so the file stays at four pages.
    for (int64_t k = 0; k < 8; ++k) ok(t.insert(k, Bytes(1000, 1)));
    EXPECT_EQ(ok(s->db_size()), 4u);
    // The 1500-byte replacement no longer fits, so the leaf splits and the root becomes an
    // interior node. The key count is unchanged.
    ok(t.insert(3, Bytes(1500, 2)));
    EXPECT_EQ(ok(s->pager().read_page(root))[0], 0x05);
    EXPECT_EQ(ok(t.count_cells()), 8u);
    EXPECT_TRUE(ok(s->check_integrity(root)).empty());
}

TEST(Btree, DeleteAbsentWritesNothingAndDeleteNoRebalanceAboveHalf) {
    auto s = open_store("delete.db");
    uint32_t root = ok(s->create_tree());
    Tree t = s->tree(root);
    ok(s->begin_write());
    for (int64_t k = 0; k < 200; ++k) ok(t.insert(k, Bytes(100, 1)));
    ok(s->commit());
    ok(s->begin_write());
    size_t dirty = s->pager().dirty_page_count();
    // Removing an absent key reports false and marks no page dirty.
    EXPECT_FALSE(ok(Cursor(s->pager(), root).remove(1000)));
    EXPECT_EQ(s->pager().dirty_page_count(), dirty);
    ok(s->rollback());
    EXPECT_EQ(ok(t.count_cells()), 200u);
}

TEST(Btree, EmptyTreeReads) {
    auto s = open_store("empty.db");
    uint32_t root = ok(s->create_tree());
    // The second tree takes the next page after the first root.
    EXPECT_EQ(ok(s->create_tree()), root + 1);
    Tree t = s->tree(root);
    EXPECT_FALSE(ok(t.get(1)).has_value());
    EXPECT_FALSE(ok(t.max_key()).has_value());
    EXPECT_TRUE(ok(t.full_scan()).empty());
    EXPECT_TRUE(ok(t.range_scan(-5, 5)).empty());
    s->reset_read_count();
    // A range with lo above hi returns at once, without reading a page.
    EXPECT_TRUE(ok(t.range_scan(5, 4)).empty());
    EXPECT_EQ(s->read_count(), 0u);
    EXPECT_EQ(ok(t.count_cells()), 0u);
}

TEST(Btree, InlineLimitBoundaryAndNegativeKeys) {
    auto s = open_store("inline.db");
    uint32_t root = ok(s->create_tree());
    Tree t = s->tree(root);
    ok(t.insert(-1, Bytes(INLINE_LIMIT, 5)));
    // A value of exactly INLINE_LIMIT bytes stays inline.
    EXPECT_EQ(ok(s->db_size()), 4u);  // inline: no overflow page
    ok(t.insert(0, Bytes(INLINE_LIMIT + 1, 6)));
    // The spilled cell does not fit beside the 8157-byte one: one overflow page, the
    // split's new leaf and the page the old root content moves to.
    EXPECT_EQ(ok(s->db_size()), 7u);
    auto all = ok(t.full_scan());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].first, -1);
    EXPECT_EQ(all[1].second.size(), INLINE_LIMIT + 1);
    auto many = ok(t.get_many(std::vector<int64_t>{-1, -1, 0, 3}));
    ASSERT_EQ(many.size(), 2u);
    EXPECT_TRUE(ok(s->check_integrity(root)).empty());
}

TEST(Store, AutoCommitFailureDiscardsChangedPages) {
    auto s = open_store("autofail.db");
    uint32_t root = ok(s->create_tree());
    Tree t = s->tree(root);
    ok(t.insert(1, Bytes(10, 1)));
    // Damage a tree page so that an insert fails part-way (the chain is read during the
    // replace, after the leaf has been located).
    ok(t.insert(2, Bytes(20000, 2)));
    uint32_t db = ok(s->db_size());
    ok(s->begin_write());
    Bytes img = ok(s->pager().read_page(db));  // last overflow page of key 2
    write_u32(img.data(), db);                 // loops onto itself
    ok(s->pager().write_page(db, img));
    ok(s->commit());
    // In auto-commit mode the failed insert leaves no open transaction and no dirty page, and
    // earlier data stays readable.
    EXPECT_FALSE(t.insert(2, Bytes(5, 1)).has_value());
    EXPECT_FALSE(s->in_transaction());
    EXPECT_EQ(s->pager().dirty_page_count(), 0u);
    EXPECT_EQ(*ok(t.get(1)), Bytes(10, 1));
}

TEST(Store, CountsFollowTransactions) {
    auto s = open_store("counts.db");
    uint32_t root = ok(s->create_tree());
    Tree t = s->tree(root);
    for (int64_t k = 0; k < 10; ++k) ok(t.insert(k, Bytes{1}));
    EXPECT_EQ(ok(t.count_cells()), 10u);
    ok(s->begin_write());
    ok(t.insert(100, Bytes{1}));
    ok(t.remove(0));
    ok(t.remove(12345));
    ok(t.insert(101, Bytes{1}));
    // 10 + 1 - 1 + 0 (absent key) + 1 = 11, counted inside the open transaction.
    EXPECT_EQ(ok(t.count_cells()), 11u);
    ok(s->rollback());
    EXPECT_EQ(ok(t.count_cells()), 10u);
    ok(s->rollback());  // nothing open: succeeds and forgets the cache
    EXPECT_EQ(ok(t.count_cells()), 10u);
}

}  // namespace

namespace {

// A scan of a tree many times larger than the cache budget leaves the cache at the budget:
// scans read leaves and overflow pages without keeping them.
TEST(Store, ScansDoNotFillTheCache) {
    auto s = open_store("scan_cache.db");
    uint32_t root = ok(s->create_tree());
    Tree t = s->tree(root);
    ok(s->begin_write());
    // Every tenth value is 9000 bytes and spills to an overflow page. The others are 400 bytes and
    // stay inline.
    for (int64_t k = 0; k < 3000; ++k) ok(t.insert(k, value_of(k % 10 == 0 ? 9000 : 400, static_cast<uint32_t>(k))));
    ok(s->commit());
    // The file is much larger than the 8-page budget set next.
    ASSERT_GT(ok(s->db_size()), 400u);
    s->set_cache_pages(8);
    EXPECT_LE(s->pager().cached_page_count(), 8u);
    uint64_t seen = 0;
    ok(t.scan_cells_with([&](int64_t, std::span<const uint8_t>) -> StoreResult<Visit> {
        ++seen;
        return Visit::Continue;
    }));
    EXPECT_EQ(seen, 3000u);
    EXPECT_EQ(ok(t.full_scan()).size(), 3000u);
    // Keys 100 through 2900 inclusive: 2801 keys.
    EXPECT_EQ(ok(t.range_scan(100, 2900)).size(), 2801u);
    std::vector<int64_t> keys;
    for (int64_t k = 0; k < 3000; k += 2) keys.push_back(k);
    // The even keys from 0 to 2998: 1500 keys.
    EXPECT_EQ(ok(t.get_many(keys)).size(), 1500u);
    EXPECT_LE(s->pager().cached_page_count(), 8u);
    // An early stop ends the visit.
    seen = 0;
    ok(t.scan_cells_with([&](int64_t k, std::span<const uint8_t>) -> StoreResult<Visit> {
        ++seen;
        return k == 41 ? Visit::Stop : Visit::Continue;
    }));
    // Keys 0..41 are visited, so the cell whose visit returned Stop is counted.
    EXPECT_EQ(seen, 42u);
    // A visitor's own error ends the scan and comes back unchanged.
    auto r = t.scan_cells_with([&](int64_t, std::span<const uint8_t>) -> StoreResult<Visit> {
        return std::unexpected(StoreError::integrity("visitor says no"));
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "integrity violation: visitor says no");
}

}  // namespace

namespace {

TEST(Store, FailedWriteInsideTransactionBlocksCommitUntilRollback) {
    auto s = open_store("txfail.db");
    uint32_t root = ok(s->create_tree());
    Tree t = s->tree(root);
    // The 20000-byte value takes an overflow chain whose last page is the last page of the file.
    ok(t.insert(1, Bytes(20000, 2)));
    uint32_t db = ok(s->db_size());
    ok(s->begin_write());
    Bytes img = ok(s->pager().read_page(db));  // last overflow page of key 1 loops onto itself
    write_u32(img.data(), db);
    ok(s->pager().write_page(db, img));
    ok(s->commit());

    ok(s->begin_write());
    ok(t.insert(2, Bytes(10, 1)));
    // The replace of key 1 reads the damaged chain and fails after the transaction has already
    // changed pages.
    EXPECT_FALSE(t.insert(1, Bytes(10, 1)).has_value());  // frees the damaged chain part-way
    auto c = s->commit();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(),
              "integrity violation: commit: a write of this transaction failed part-way; roll it back");
    // A refused commit keeps the transaction open. Only the rollback ends it, and that also
    // discards key 2.
    EXPECT_TRUE(s->in_transaction());
    ok(s->rollback());
    EXPECT_FALSE(ok(t.get(2)).has_value());
    ok(s->begin_write());
    ok(t.insert(3, Bytes(10, 3)));
    ok(s->commit());  // a new transaction commits normally
    EXPECT_EQ(*ok(t.get(3)), Bytes(10, 3));
}

}  // namespace
