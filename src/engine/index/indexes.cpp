#include "engine/index/indexes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/types/numeric.hpp"
#include "store/store.hpp"

namespace vuv::engine {

namespace {

// A mask over the table's columns with the named ones set, and whether any was found.
std::vector<bool> mask_for(const std::vector<std::string>& table_columns, const std::vector<std::string>& wanted,
                           bool* any) {
    std::vector<bool> mask(table_columns.size(), false);
    *any = false;
    for (size_t i = 0; i < table_columns.size(); ++i) {
        if (std::find(wanted.begin(), wanted.end(), table_columns[i]) != wanted.end()) {
            mask[i] = true;
            *any = true;
        }
    }
    return mask;
}

std::optional<size_t> column_position(const std::vector<std::string>& table_columns, std::string_view name) {
    auto it = std::find(table_columns.begin(), table_columns.end(), name);
    if (it == table_columns.end()) return std::nullopt;
    return static_cast<size_t>(it - table_columns.begin());
}

// Sorts numeric records by key alone, keeping the order of equal keys (so records collected
// in ascending row-key order stay ascending within a key), when every record is of one
// kind: least significant byte first, over only the bytes in which the keys differ, so a
// column of small numbers takes two counting passes instead of a comparison sort. Mixed
// Integers and Reals take the comparison sort. NaN keys come first; 0.0 and -0.0 are one
// key.
void sort_records(std::vector<OrderedBuckets::Rec>& recs) {
    using Rec = OrderedBuckets::Rec;
    using Kind = OrderedBuckets::NumKind;
    if (recs.size() < 2) return;
    const bool ints = std::all_of(recs.begin(), recs.end(), [](const Rec& r) { return r.kind == Kind::Int; });
    const bool reals = !ints && std::all_of(recs.begin(), recs.end(), [](const Rec& r) { return r.kind != Kind::Int; });
    if (!ints && !reals) {
        std::sort(recs.begin(), recs.end(), OrderedBuckets::rec_less);
        return;
    }
    constexpr std::uint64_t SIGN = std::uint64_t{1} << 63;
    // An unsigned pattern whose order is the keys' order.
    auto bits = [&](const Rec& r) -> std::uint64_t {
        if (ints) return r.bits ^ SIGN;
        if (r.kind == Kind::NaN) return 0;
        const double d = std::bit_cast<double>(r.bits);
        const std::uint64_t u = std::bit_cast<std::uint64_t>(d == 0.0 ? 0.0 : d);
        return (u & SIGN) ? ~u : (u | SIGN);
    };
    std::uint64_t any = 0;
    std::uint64_t every = ~std::uint64_t{0};
    for (const auto& r : recs) {
        any |= bits(r);
        every &= bits(r);
    }
    const std::uint64_t varying = any ^ every;
    std::vector<Rec> scratch(recs.size());
    for (unsigned shift = 0; shift < 64; shift += 8) {
        if (((varying >> shift) & 0xff) == 0) continue;
        std::array<size_t, 257> start{};
        for (const auto& r : recs) ++start[((bits(r) >> shift) & 0xff) + 1];
        for (size_t b = 0; b < 256; ++b) start[b + 1] += start[b];
        for (const auto& r : recs) scratch[start[(bits(r) >> shift) & 0xff]++] = r;
        recs.swap(scratch);
    }
}

}  // namespace

std::optional<std::string> scalar_index_tag(const Value& v) { return value_tag(v); }

// ---- IdIndex ----

EngineResult<void> IdIndex::ensure_built(vuv::store::Store& store, std::uint32_t root,
                                         const std::vector<std::string>& table_columns) {
    if (built_) return {};
    auto pos = column_position(table_columns, "id");
    Map map;
    if (pos) {
        // Sized from the leaves' cell counts (no record is decoded for it), so the table
        // is laid out once instead of regrown as the scan goes.
        auto cells = store.tree(root).count_cells();
        if (!cells) return fail(EngineError::from_store(cells.error()));
        const auto n = static_cast<size_t>(*cells);
        map.reserve(n, n * (KeyMultimap::ENTRY_OVERHEAD + 12));
        std::vector<bool> mask(table_columns.size(), false);
        mask[*pos] = true;
        VUV_CHECK(visit_row_columns(store, root, mask, [&](RowKey key, std::vector<Value>& values) {
            const Value& id = values[*pos];
            if (id.is_text()) map.insert(id.as_text(), key);
            return true;
        }));
        map.shrink_to_fit();
    }
    map_.reset(std::move(map));
    built_ = true;
    return {};
}

std::optional<RowKey> IdIndex::lookup(std::string_view id) const { return map_->find_max(id); }

std::vector<RowKey> IdIndex::lookup_all(std::string_view id) const { return map_->find_all(id); }

void IdIndex::insert(std::string_view id, RowKey key) {
    if (!built_) return;
    // Only write (and so copy a shared map) when the pair is really missing.
    if (map_->contains(id, key)) return;
    map_.mut().insert(id, key);
}

void IdIndex::remove(std::string_view id) {
    if (!built_ || !map_->contains(id)) return;
    map_.mut().erase_all(id);
}

void IdIndex::remove(std::string_view id, RowKey key) {
    if (!built_) return;
    if (!map_->contains(id, key)) return;
    map_.mut().erase(id, key);
}

IdIndex IdIndex::private_copy() const {
    IdIndex copy;
    copy.copy_state_from(*this);
    return copy;
}

// ---- ColIndex ----

bool posting_key_bytes(const Value& v, std::string& out) {
    out.clear();
    auto eight = [&](char letter, std::uint64_t bits) {
        out.push_back(letter);
        out.append(reinterpret_cast<const char*>(&bits), sizeof bits);
    };
    switch (kind_of(v)) {
        case ValueKind::Null: return false;
        case ValueKind::Integer: eight('i', static_cast<std::uint64_t>(int_of(v))); return true;
        // The bit pattern, so 0.0 and -0.0 (and every NaN payload) stay apart, as in the tag.
        case ValueKind::Real: eight('f', std::bit_cast<std::uint64_t>(real_of(v))); return true;
        case ValueKind::Text:
            out.push_back('t');
            out += text_of(v);
            return true;
        case ValueKind::Blob: {
            const auto& b = blob_of(v);
            out.push_back('b');
            out.append(reinterpret_cast<const char*>(b.data()), b.size());
            return true;
        }
    }
    return false;
}

std::optional<std::string> tag_of_posting_key(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    const std::string_view rest = bytes.substr(1);
    std::uint64_t bits = 0;
    switch (bytes[0]) {
        case 'i':
        case 'f':
            if (rest.size() != sizeof bits) return std::nullopt;
            std::memcpy(&bits, rest.data(), sizeof bits);
            if (bytes[0] == 'i') return "i" + std::to_string(static_cast<std::int64_t>(bits));
            return "f" + std::to_string(bits);
        case 't': return std::string(bytes);
        case 'b': {
            static constexpr char DIGITS[] = "0123456789abcdef";
            std::string out = "b";
            for (unsigned char c : rest) {
                out.push_back(DIGITS[c >> 4]);
                out.push_back(DIGITS[c & 0x0f]);
            }
            return out;
        }
        default: return std::nullopt;
    }
}

std::optional<std::string> posting_key_of_tag(std::string_view tag) {
    if (tag.empty()) return std::nullopt;
    const std::string_view rest = tag.substr(1);
    std::string out(1, tag[0]);
    switch (tag[0]) {
        case 'i':
        case 'f': {
            std::uint64_t bits = 0;
            if (tag[0] == 'i') {
                auto n = parse_i64_strict(rest);
                if (!n) return std::nullopt;
                bits = static_cast<std::uint64_t>(*n);
            } else {
                auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), bits);
                if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
            }
            out.append(reinterpret_cast<const char*>(&bits), sizeof bits);
            // Only the one spelling a value gives ("i7", never "i+7" or "i07").
            if (tag_of_posting_key(out) != tag) return std::nullopt;
            return out;
        }
        case 't': return std::string(tag);
        case 'b': {
            if (rest.size() % 2 != 0) return std::nullopt;
            auto digit = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                return -1;
            };
            for (size_t i = 0; i < rest.size(); i += 2) {
                const int hi = digit(rest[i]);
                const int lo = digit(rest[i + 1]);
                if (hi < 0 || lo < 0) return std::nullopt;
                out.push_back(static_cast<char>(hi << 4 | lo));
            }
            return out;
        }
        default: return std::nullopt;
    }
}

const KeyMultimap* ColPostings::column(std::string_view name) const {
    for (const Column& c : columns_) {
        if (c.name == name) return &c.rows;
    }
    return nullptr;
}

KeyMultimap& ColPostings::column_mut(std::string_view name) {
    for (Column& c : columns_) {
        if (c.name == name) return c.rows;
    }
    columns_.push_back(Column{std::string(name), KeyMultimap()});
    return columns_.back().rows;
}

bool ColPostings::empty() const {
    return std::all_of(columns_.begin(), columns_.end(), [](const Column& c) { return c.rows.empty(); });
}

size_t ColPostings::size() const {
    size_t n = 0;
    for_each_posting([&](const std::string&, const std::string&, const std::vector<RowKey>&) { ++n; });
    return n;
}

size_t ColPostings::count(const PostingKey& key) const {
    const KeyMultimap* rows = column(key.column);
    auto bytes = posting_key_of_tag(key.tag);
    return rows && bytes && rows->contains(*bytes) ? 1 : 0;
}

EngineResult<void> ColIndex::ensure_built(vuv::store::Store& store, std::uint32_t root,
                                          const std::vector<std::string>& table_columns) {
    if (built_) return {};
    bool any = false;
    const std::vector<bool> mask = mask_for(table_columns, columns_, &any);
    Map map;
    if (any) {
        auto cells = store.tree(root).count_cells();
        if (!cells) return fail(EngineError::from_store(cells.error()));
        const auto n = static_cast<size_t>(*cells);
        // The table column each built column reads, and its rows in the map.
        std::vector<std::pair<size_t, KeyMultimap*>> targets;
        for (size_t i = 0; i < mask.size(); ++i) {
            if (!mask[i]) continue;
            map.column_mut(table_columns[i]);
            targets.emplace_back(i, nullptr);
        }
        // Pointers only once every column is in (adding one moves the others).
        for (auto& [i, rows] : targets) {
            rows = &map.column_mut(table_columns[i]);
            rows->reserve(n, n * (KeyMultimap::ENTRY_OVERHEAD + 9));
        }
        std::string bytes;
        VUV_CHECK(visit_row_columns(store, root, mask, [&](RowKey key, std::vector<Value>& values) {
            for (auto& [i, rows] : targets) {
                if (posting_key_bytes(values[i], bytes)) rows->insert(bytes, key);
            }
            return true;
        }));
        for (auto& [i, rows] : targets) rows->shrink_to_fit();
    }
    map_.reset(std::move(map));
    built_ = true;
    return {};
}

std::vector<RowKey> ColIndex::probe(std::string_view column, const Value& value) const {
    std::string bytes;
    if (!posting_key_bytes(value, bytes)) return {};
    const KeyMultimap* rows = map_->column(column);
    if (!rows) return {};
    return rows->find_all(bytes);
}

namespace {

// Whether the row's value in column is filed under key in m; and its key bytes in bytes.
bool posted(const ColPostings& m, const std::string& column, const Row& row, RowKey key, std::string& bytes,
            bool* has_value) {
    *has_value = posting_key_bytes(row.get_or_null(column), bytes);
    if (!*has_value) return false;
    const KeyMultimap* rows = m.column(column);
    return rows && rows->contains(bytes, key);
}

}  // namespace

void ColIndex::insert_row(const Row& row, RowKey key) {
    if (!built_) return;
    std::string bytes;
    for (const std::string& column : columns_) {
        bool has_value = false;
        // Only write (and so copy a shared map) when the key is really missing.
        if (posted(map_.get(), column, row, key, bytes, &has_value) || !has_value) continue;
        map_.mut().column_mut(column).insert(bytes, key);
    }
}

void ColIndex::remove_row(const Row& row, RowKey key) {
    if (!built_) return;
    std::string bytes;
    for (const std::string& column : columns_) {
        bool has_value = false;
        if (!posted(map_.get(), column, row, key, bytes, &has_value)) continue;
        map_.mut().column_mut(column).erase(bytes, key);
    }
}

ColIndex ColIndex::private_copy() const {
    ColIndex copy(columns_);
    copy.copy_state_from(*this);
    return copy;
}

// ---- OrderedColIndex ----

EngineResult<void> OrderedColIndex::ensure_built(vuv::store::Store& store, std::uint32_t root,
                                                 const std::vector<std::string>& table_columns) {
    if (built_) return {};
    Map map;
    if (auto pos = column_position(table_columns, column_)) {
        std::vector<bool> mask(table_columns.size(), false);
        mask[*pos] = true;
        auto cells = store.tree(root).count_cells();
        if (!cells) return fail(EngineError::from_store(cells.error()));
        // Numbers become records, sorted once at the end; the rare Null, Text and Blob
        // keys go to their buckets directly. The scan is in ascending key order, so every
        // bucket comes out ascending.
        std::vector<OrderedBuckets::Rec> nums;
        nums.reserve(static_cast<size_t>(*cells));
        OrderedBuckets::Others others;
        VUV_CHECK(visit_row_columns(store, root, mask, [&](RowKey key, std::vector<Value>& values) {
            const Value& v = values[*pos];
            if (v.is_integer()) {
                nums.push_back(
                    OrderedBuckets::Rec{static_cast<std::uint64_t>(v.as_integer()), key, OrderedBuckets::NumKind::Int});
            } else if (v.is_real()) {
                const double d = v.as_real();
                nums.push_back(
                    OrderedBuckets::Rec{std::bit_cast<std::uint64_t>(d), key,
                                        std::isnan(d) ? OrderedBuckets::NumKind::NaN : OrderedBuckets::NumKind::Float});
            } else {
                others[order_key(v)].push_back(key);
            }
            return true;
        }));
        sort_records(nums);
        map = OrderedBuckets::from_sorted(std::move(nums), std::move(others));
    }
    map_.reset(std::move(map));
    built_ = true;
    return {};
}

void OrderedColIndex::insert_row(const Row& row, RowKey key) {
    if (!built_) return;
    last_walk_.reset();
    const RankedKey ok = order_key(row.get_or_null(column_));
    // Only write (and so copy a shared chunk) when the key is really missing.
    if (map_->contains(ok, key)) return;
    map_.mut().insert(ok, key);
}

void OrderedColIndex::remove_row(const Row& row, RowKey key) {
    if (!built_) return;
    last_walk_.reset();
    const RankedKey ok = order_key(row.get_or_null(column_));
    if (!map_->contains(ok, key)) return;
    map_.mut().erase(ok, key);
}

std::vector<RowKey> OrderedColIndex::candidates_desc(size_t limit, const std::optional<std::string>& bound) const {
    if (!bound) return candidates_desc_from(limit, std::nullopt);
    return candidates_desc_from(limit, order_key(text_value(*bound)));
}

std::vector<RowKey> OrderedColIndex::candidates_desc_from(size_t limit, const std::optional<RankedKey>& bound) const {
    std::vector<RowKey> out;
    if (limit == 0) return out;
    map_->visit(true, bound, [&](const RankedKey&, std::span<const RowKey> keys) {
        out.insert(out.end(), keys.begin(), keys.end());
        return out.size() < limit;
    });
    return out;
}

OrderedColIndex::BucketList OrderedColIndex::walk_buckets(bool descending,
                                                          const std::optional<RankedKey>& bound) const {
    BucketList out;
    map_->visit(descending, bound, [&](const RankedKey& key, std::span<const RowKey> keys) {
        out.add(key, keys);
        return true;
    });
    return out;
}

OrderedColIndex OrderedColIndex::private_copy() const {
    OrderedColIndex copy(column_);
    copy.copy_state_from(*this);
    return copy;
}

// ---- ConflictIndex ----

EngineResult<void> ConflictIndex::ensure_built(vuv::store::Store& store, std::uint32_t root,
                                               const std::vector<std::string>& table_columns,
                                               const std::vector<std::string>& conflict_columns) {
    if (built_for(conflict_columns)) return {};
    bool any = false;
    const std::vector<bool> mask = mask_for(table_columns, conflict_columns, &any);
    Map map;
    VUV_CHECK(visit_row_columns(store, root, mask, [&](RowKey key, std::vector<Value>& values) {
        ValueMap by_name;
        for (size_t i = 0; i < mask.size(); ++i) {
            if (mask[i]) by_name.insert_or_assign(table_columns[i], std::move(values[i]));
        }
        // Rows without a key (a Null or a missing column) never conflict.
        if (auto ck = conflict_key_string(conflict_columns, by_name)) map.insert(*ck, key);
        return true;
    }));
    map_ = std::move(map);
    columns_ = conflict_columns;
    built_ = true;
    return {};
}

void ConflictIndex::mark_built_for(std::vector<std::string> columns) {
    columns_ = std::move(columns);
    built_ = true;
}

// ---- range bounds ----

std::optional<RankedKey> ordered_walk_lower_bound(const Expr* where, std::string_view column) {
    if (!where) return std::nullopt;
    std::optional<RankedKey> best;
    auto consider = [&](RankedKey k) {
        if (!best || compare_ranked(*best, k) < 0) best = std::move(k);
    };
    // Iterative over the AND spine (left operand first): chains can be long.
    std::vector<const Expr*> pending{where};
    while (!pending.empty()) {
        const Expr* e = pending.back();
        pending.pop_back();
        const auto* bin = e->as<expr::Binary>();
        if (!bin) continue;
        if (bin->op == "AND") {
            pending.push_back(&*bin->right);
            pending.push_back(&*bin->left);
            continue;
        }
        if (bin->op != ">" && bin->op != ">=") continue;
        const auto* col = bin->left->as<expr::Column>();
        const auto* lit = bin->right->as<expr::Literal>();
        if (!col || !lit || col->name != column) continue;
        const Value& v = lit->value;
        if (v.is_integer() || v.is_real()) {
            consider(order_key(v));
        } else if (v.is_text()) {
            if (auto i = parse_i64_strict(v.as_text())) {
                consider(order_key(int_value(*i)));
            } else if (auto f = parse_f64_text(v.as_text())) {
                consider(order_key(real_value(*f)));
            } else {
                consider(order_key(v));
            }
        }
    }
    return best;
}

}  // namespace vuv::engine
