#include "engine/index/indexes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "common/worker_pool.hpp"
#include "engine/index/run_build.hpp"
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

// Records gathered run by run, each run's sorted (OrderedBuckets::sort_records) in its own thread, as one
// array: the array one sort of them all gives, since the key order with the row key after it
// is total and the runs' rows never repeat.
OrderedBuckets::Recs merge_sorted_runs(std::vector<OrderedBuckets::Recs>& runs) {
    OrderedBuckets::Recs out = std::move(runs[0]);
    for (size_t i = 1; i < runs.size(); ++i) {
        OrderedBuckets::Recs merged(out.size() + runs[i].size());
        std::merge(out.begin(), out.end(), runs[i].begin(), runs[i].end(), merged.begin(), OrderedBuckets::rec_less);
        out = std::move(merged);
        runs[i] = {};
    }
    return out;
}

// The rows of a later run's buckets after those of an earlier run's: every bucket stays
// ascending.
void append_others(OrderedBuckets::Others& into, OrderedBuckets::Others&& later) {
    for (auto& [key, rows] : later) {
        std::vector<RowKey>& dst = into[key];
        dst.insert(dst.end(), rows.begin(), rows.end());
    }
}

}  // namespace

std::optional<std::string> scalar_index_tag(const Value& v) { return value_tag(v); }

// ---- IdIndex ----

EngineResult<void> IdIndex::ensure_built(vuv::store::Store& store, std::uint32_t root,
                                         const std::vector<std::string>& table_columns) {
    resolve();
    if (built_) return {};
    auto pos = column_position(table_columns, "id");
    Map map;
    if (pos) {
        // The scan only gathers (digest, row) pairs, run by run; the table is then sized
        // for all of them and laid out once. Counting the rows first would read every leaf
        // twice.
        auto runs = VUV_TRY(
            read_in_runs<DigestMultimap::Pairs>(store, root, [&](DigestMultimap::Pairs& pairs, LeafRun run) {
                return visit_column_batches(
                    store, root, run, *pos, [&](std::span<const RowKey> keys, std::span<const Value> ids) {
                        for (size_t i = 0; i < keys.size(); ++i) {
                            if (!ids[i].is_text()) continue;
                            pairs.emplace_back(DigestMultimap::digest_of(ids[i].as_text()), keys[i]);
                        }
                    });
            }));
        for (size_t i = 1; i < runs.size(); ++i) runs[0].insert(runs[0].end(), runs[i].begin(), runs[i].end());
        map.insert_all(std::move(runs[0]));
        map.shrink_to_fit();
    }
    map_.reset(std::move(map));
    built_ = true;
    return {};
}

EngineResult<IdIndex::Entries> IdIndex::entries(vuv::store::Store& store, std::uint32_t root,
                                                const std::vector<std::string>& table_columns) {
    Entries out;
    auto pos = column_position(table_columns, "id");
    if (!pos) return out;
    VUV_CHECK(visit_column_batches(store, root, LeafRun{}, *pos,
                                   [&](std::span<const RowKey> keys, std::span<const Value> ids) {
                                       for (size_t i = 0; i < keys.size(); ++i) {
                                           if (ids[i].is_text()) out.emplace_back(ids[i].as_text(), keys[i]);
                                       }
                                   }));
    return out;
}

std::optional<RowKey> IdIndex::lookup(std::string_view id) const { return map()->find_max(id); }

std::vector<RowKey> IdIndex::lookup_all(std::string_view id) const { return map()->find_all(id); }

void IdIndex::insert(std::string_view id, RowKey key) {
    resolve();
    if (!built_) return;
    // Only write (and so copy a shared map) when the pair is really missing.
    if (map()->contains(id, key)) return;
    map_mut().insert(id, key);
}

void IdIndex::remove(std::string_view id) {
    resolve();
    if (!built_ || !map()->contains(id)) return;
    map_mut().erase_all(id);
}

void IdIndex::remove(std::string_view id, RowKey key) {
    resolve();
    if (!built_) return;
    if (!map()->contains(id, key)) return;
    map_mut().erase(id, key);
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
            // Only the one spelling a value gives ("i7", never "i+7", "i07" or "i-0"): an
            // optional minus (Integers only), then digits without a leading zero. A sidecar
            // holds one such tag per distinct number, so this is checked without printing.
            const bool negative = tag[0] == 'i' && !rest.empty() && rest[0] == '-';
            const std::string_view digits = rest.substr(negative ? 1 : 0);
            if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || negative))) return std::nullopt;
            std::uint64_t bits = 0;
            if (tag[0] == 'i') {
                std::int64_t n = 0;
                auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
                if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
                bits = static_cast<std::uint64_t>(n);
            } else {
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
                if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
            }
            out.append(reinterpret_cast<const char*>(&bits), sizeof bits);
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

namespace {

// The record of a number (its exact bits), or none for any other value.
std::optional<OrderedBuckets::Rec> number_rec(const Value& v, RowKey key) {
    using Kind = OrderedBuckets::NumKind;
    if (v.is_integer()) return OrderedBuckets::Rec{static_cast<std::uint64_t>(v.as_integer()), key, Kind::Int};
    if (!v.is_real()) return std::nullopt;
    const double d = v.as_real();
    return OrderedBuckets::Rec{std::bit_cast<std::uint64_t>(d), key, std::isnan(d) ? Kind::NaN : Kind::Float};
}

}  // namespace

std::optional<OrderedBuckets::Rec> number_rec_of_posting(std::string_view bytes, RowKey key) {
    using Kind = OrderedBuckets::NumKind;
    std::uint64_t bits = 0;
    if (bytes.size() != 1 + sizeof bits || (bytes[0] != 'i' && bytes[0] != 'f')) return std::nullopt;
    std::memcpy(&bits, bytes.data() + 1, sizeof bits);
    if (bytes[0] == 'i') return OrderedBuckets::Rec{bits, key, Kind::Int};
    return OrderedBuckets::Rec{bits, key, std::isnan(std::bit_cast<double>(bits)) ? Kind::NaN : Kind::Float};
}

namespace {

void append_number_bytes(const OrderedBuckets::Rec& r, std::string& out) {
    out.clear();
    out.push_back(r.kind == OrderedBuckets::NumKind::Int ? 'i' : 'f');
    out.append(reinterpret_cast<const char*>(&r.bits), sizeof r.bits);
}

const RankedKey NULL_KEY{0, SortKey{SortKey::Null{}}};

}  // namespace

const ColPostings::Column* ColPostings::column(std::string_view name) const {
    for (const Column& c : columns_) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

ColPostings::Column& ColPostings::column_mut(std::string_view name) {
    for (Column& c : columns_) {
        if (c.name == name) return c;
    }
    columns_.push_back(Column{std::string(name), KeyMultimap(), OrderedBuckets(), true});
    return columns_.back();
}

bool ColPostings::empty() const { return size() == 0; }

size_t ColPostings::size() const {
    size_t n = 0;
    for (const Column& c : columns_) {
        n += c.texts.key_count();
        for_each_number_posting(c.numbers, [&](std::string_view, const std::vector<RowKey>&) { ++n; });
    }
    return n;
}

size_t ColPostings::count(const PostingKey& key) const {
    auto bytes = posting_key_of_tag(key.tag);
    return bytes && has_posting(key.column, *bytes) ? 1 : 0;
}

std::vector<RowKey> ColPostings::find(std::string_view column, const Value& v) const {
    const Column* c = this->column(column);
    if (!c || v.is_null()) return {};
    if (auto r = number_rec(v, 0)) return c->numbers.equal_rows(*r);
    std::string bytes;
    posting_key_bytes(v, bytes);
    return c->texts.find_all(bytes);
}

bool ColPostings::contains(std::string_view column, const Value& v, RowKey key) const {
    const Column* c = this->column(column);
    if (!c) return false;
    if (v.is_null()) return c->numbers.contains(NULL_KEY, key);
    if (auto r = number_rec(v, key)) return c->numbers.contains(*r);
    std::string bytes;
    posting_key_bytes(v, bytes);
    return c->texts.contains(bytes, key);
}

bool ColPostings::insert(std::string_view column, const Value& v, RowKey key) {
    Column& c = column_mut(column);
    if (v.is_null()) return c.numbers.insert(NULL_KEY, key);
    if (auto r = number_rec(v, key)) return c.numbers.insert(*r);
    std::string bytes;
    posting_key_bytes(v, bytes);
    return c.texts.insert(bytes, key);
}

bool ColPostings::erase(std::string_view column, const Value& v, RowKey key) {
    Column& c = column_mut(column);
    if (v.is_null()) return c.numbers.erase(NULL_KEY, key);
    if (auto r = number_rec(v, key)) return c.numbers.erase(*r);
    std::string bytes;
    posting_key_bytes(v, bytes);
    return c.texts.erase(bytes, key);
}

bool ColPostings::insert_text_posting(std::string_view column, std::string_view bytes, std::span<const RowKey> rows) {
    if (bytes.empty() || (bytes[0] != 't' && bytes[0] != 'b')) return false;
    return column_mut(column).texts.insert_new(bytes, rows);
}

bool ColPostings::has_posting(std::string_view column, std::string_view bytes) const {
    const Column* c = this->column(column);
    if (!c) return false;
    if (auto r = number_rec_of_posting(bytes, 0)) return !c->numbers.equal_rows(*r).empty();
    return c->texts.contains(bytes);
}

bool ColPostings::load_numbers(std::string_view column, OrderedBuckets::Recs recs, size_t values) {
    using Rec = OrderedBuckets::Rec;
    // A sidecar lists a column's numbers in order already.
    const bool in_order = std::is_sorted(
        recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return OrderedBuckets::compare_keys(a, b) < 0; });
    if (!in_order) OrderedBuckets::sort_records(recs);
    auto by_row = [](const Rec& a, const Rec& b) { return a.row < b.row; };
    auto same_value = [](const Rec& a, const Rec& b) { return a.kind == b.kind && a.bits == b.bits; };
    size_t distinct = 0;
    std::vector<std::pair<int, std::uint64_t>> seen;
    for (size_t i = 0; i < recs.size();) {
        size_t j = i + 1;
        while (j < recs.size() && OrderedBuckets::compare_keys(recs[i], recs[j]) == 0) ++j;
        const auto from = recs.begin() + static_cast<std::ptrdiff_t>(i);
        const auto to = recs.begin() + static_cast<std::ptrdiff_t>(j);
        // Rows of one posting arrive ascending; a bucket of several postings (0.0 and
        // -0.0) is merged by row.
        if (!std::is_sorted(from, to, by_row)) std::sort(from, to, by_row);
        if (std::adjacent_find(from, to, [](const Rec& a, const Rec& b) { return a.row == b.row; }) != to) return false;
        if (std::all_of(from, to, [&](const Rec& r) { return same_value(r, *from); })) {
            ++distinct;
        } else {
            seen.clear();
            for (auto it = from; it != to; ++it) seen.emplace_back(static_cast<int>(it->kind), it->bits);
            std::sort(seen.begin(), seen.end());
            distinct += static_cast<size_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
        }
        i = j;
    }
    if (distinct != values) return false;
    Column& c = column_mut(column);
    c.numbers = OrderedBuckets::from_sorted(recs, std::move(c.numbers.others_mut()));
    return true;
}

void ColPostings::for_each_number_posting(const OrderedBuckets& numbers,
                                          const std::function<void(std::string_view, const std::vector<RowKey>&)>& fn) {
    using Rec = OrderedBuckets::Rec;
    std::vector<Rec> bucket;
    std::vector<RowKey> rows;
    std::string bytes;
    auto same_value = [](const Rec& a, const Rec& b) { return a.kind == b.kind && a.bits == b.bits; };
    auto flush = [&] {
        if (bucket.empty()) return;
        // A bucket nearly always holds one value; 0.0 with -0.0, or NaNs of several
        // payloads, are split by value keeping each one's rows ascending.
        const bool one = std::all_of(bucket.begin(), bucket.end(),
                                     [&](const Rec& r) { return same_value(r, bucket[0]); });
        if (!one) {
            std::stable_sort(bucket.begin(), bucket.end(), [](const Rec& a, const Rec& b) {
                return a.kind != b.kind ? a.kind < b.kind : a.bits < b.bits;
            });
        }
        for (size_t i = 0; i < bucket.size();) {
            rows.clear();
            size_t j = i;
            while (j < bucket.size() && same_value(bucket[j], bucket[i])) rows.push_back(bucket[j++].row);
            append_number_bytes(bucket[i], bytes);
            fn(bytes, rows);
            i = j;
        }
        bucket.clear();
    };
    numbers.for_each_number([&](const Rec& r) {
        if (!bucket.empty() && OrderedBuckets::compare_keys(bucket.back(), r) != 0) flush();
        bucket.push_back(r);
    });
    flush();
}

bool ColPostings::operator==(const ColPostings& other) const {
    auto postings_of = [](const ColPostings& m) {
        std::map<std::pair<std::string, std::string>, std::vector<RowKey>> out;
        m.for_each_posting([&](const std::string& column, const std::string& tag, const std::vector<RowKey>& keys) {
            out[{column, tag}] = keys;
        });
        return out;
    };
    return postings_of(*this) == postings_of(other);
}

EngineResult<void> ColIndex::ensure_built(vuv::store::Store& store, std::uint32_t root,
                                          const std::vector<std::string>& table_columns) {
    return ensure_columns_built(store, root, table_columns, columns_);
}

EngineResult<void> ColIndex::ensure_columns_built(vuv::store::Store& store, std::uint32_t root,
                                                  const std::vector<std::string>& table_columns,
                                                  const std::vector<std::string>& wanted) {
    // An adopted index still waiting for its map takes the wanted columns from its source
    // one by one, and stays waiting for the rest.
    if (auto* source = dynamic_cast<ColPostingsSource*>(pending_.get())) {
        for (const std::string& c : wanted) {
            if (std::find(columns_.begin(), columns_.end(), c) == columns_.end() || map_->column(c)) continue;
            auto column = source->column(c);
            if (!column) {
                resolve();  // the whole map then fails as well, and the index is built below
                break;
            }
            map_.mut().column_mut(c) = std::move(*column);
        }
        if (pending_) return {};
    }
    resolve();
    if (built_) return {};
    // The indexed columns asked for that the table has and that are not built yet.
    std::vector<std::string> missing;
    for (const std::string& c : wanted) {
        if (std::find(columns_.begin(), columns_.end(), c) != columns_.end() && !map()->column(c) &&
            std::find(missing.begin(), missing.end(), c) == missing.end())
            missing.push_back(c);
    }
    bool any = false;
    const std::vector<bool> mask = mask_for(table_columns, missing, &any);
    if (any) {
        // What each run gathers for each column: its numbers as records (sorted at the end
        // of the run, in its thread), its Null rows (ascending, as the run goes), its texts
        // straight into a map of the run's own. The runs are then merged in key order, and
        // the columns are filed into the index only once every run has succeeded, so a
        // failed scan leaves it as it was.
        struct Target {
            size_t at;
            ColPostings::Column column;
            OrderedBuckets::Recs nums;
            ScratchVector<RowKey> nulls;
        };
        auto targets_of_mask = [&] {
            std::vector<Target> targets;
            for (size_t i = 0; i < mask.size(); ++i) {
                if (!mask[i]) continue;
                targets.push_back(Target{i, ColPostings::Column{table_columns[i], {}, {}, true}, {}, {}});
            }
            return targets;
        };
        using Part = std::vector<Target>;
        auto parts = VUV_TRY(read_in_runs<Part>(store, root, [&](Part& targets, LeafRun run) -> EngineResult<bool> {
            targets = targets_of_mask();
            std::string bytes;
            const bool met = VUV_TRY(visit_row_batches(
                store, root, run, mask, [&](std::span<const RowKey> keys, std::span<std::vector<Value>> rows) {
                    for (size_t i = 0; i < keys.size(); ++i) {
                        for (Target& t : targets) {
                            const Value& v = rows[i][t.at];
                            if (v.is_null()) {
                                t.nulls.push_back(keys[i]);
                            } else if (auto r = number_rec(v, keys[i])) {
                                t.nums.push_back(*r);
                            } else {
                                posting_key_bytes(v, bytes);
                                t.column.texts.insert(bytes, keys[i]);
                            }
                        }
                    }
                }));
            for (Target& t : targets) OrderedBuckets::sort_records(t.nums);
            return met;
        }));
        std::vector<Target>& targets = parts[0];
        for (size_t k = 0; k < targets.size(); ++k) {
            Target& t = targets[k];
            std::vector<OrderedBuckets::Recs> nums;
            nums.push_back(std::move(t.nums));
            for (size_t p = 1; p < parts.size(); ++p) {
                Target& later = parts[p][k];
                nums.push_back(std::move(later.nums));
                t.nulls.insert(t.nulls.end(), later.nulls.begin(), later.nulls.end());
                // A later run's rows of a value come after the earlier run's: a value both
                // runs hold is filed again with its rows joined, in one probe per value
                // rather than one per row.
                std::vector<RowKey> joined;
                later.column.texts.for_each_key([&](std::string_view key, std::span<const RowKey> rows) {
                    if (t.column.texts.insert_new(key, rows)) return;
                    joined = t.column.texts.find_all(key);
                    joined.insert(joined.end(), rows.begin(), rows.end());
                    t.column.texts.erase_all(key);
                    t.column.texts.insert_new(key, joined);
                });
                later.column.texts.clear();
            }
            t.nums = merge_sorted_runs(nums);
        }
        // The columns are finished independently, on both cores when there are several.
        vuv::parallel_for(targets.size(), [&](size_t k) {
            Target& t = targets[k];
            t.column.texts.shrink_to_fit();
            OrderedBuckets::Others others;
            if (!t.nulls.empty()) others.emplace(NULL_KEY, std::vector<RowKey>(t.nulls.begin(), t.nulls.end()));
            t.column.numbers = OrderedBuckets::from_sorted(t.nums, std::move(others));
        });
        ColPostings& map = map_mut();
        for (Target& t : targets) map.column_mut(t.column.name) = std::move(t.column);
    }
    // Built once every indexed column the table has is in.
    built_ = std::all_of(columns_.begin(), columns_.end(), [&](const std::string& c) {
        return map()->column(c) != nullptr ||
               std::find(table_columns.begin(), table_columns.end(), c) == table_columns.end();
    });
    return {};
}

std::vector<RowKey> ColIndex::probe(std::string_view column, const Value& value) const {
    // A column taken from the source on its own answers without decoding the others.
    if (pending_ && map_->column(column)) return map_->find(column, value);
    return map()->find(column, value);
}

void ColIndex::insert_row(const Row& row, RowKey key) {
    resolve();
    if (!any_built()) return;
    for (const std::string& column : columns_) {
        const Value& v = row.get_or_null(column);
        // Only write (and so copy a shared map) when the key is really missing. A column
        // the table lacks has no entry and gets none.
        if (!map()->column(column) || map()->contains(column, v, key)) continue;
        map_mut().insert(column, v, key);
    }
}

void ColIndex::remove_row(const Row& row, RowKey key) {
    resolve();
    if (!any_built()) return;
    for (const std::string& column : columns_) {
        const Value& v = row.get_or_null(column);
        if (!map()->contains(column, v, key)) continue;
        map_mut().erase(column, v, key);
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
    resolve();
    if (built_) return {};
    Map map;
    if (auto pos = column_position(table_columns, column_)) {
        // Numbers become records, sorted at the end of each run in its own thread and then
        // merged; the rare Null, Text and Blob keys go to their buckets directly. Runs are
        // read in ascending key order, so every bucket comes out ascending. Only the
        // indexed column's body is read.
        struct Part {
            OrderedBuckets::Recs nums;
            OrderedBuckets::Others others;
        };
        auto parts = VUV_TRY(read_in_runs<Part>(store, root, [&](Part& p, LeafRun run) -> EngineResult<bool> {
            const bool met = VUV_TRY(visit_column_batches(
                store, root, run, *pos, [&](std::span<const RowKey> keys, std::span<const Value> values) {
                    for (size_t i = 0; i < keys.size(); ++i) {
                        if (auto r = number_rec(values[i], keys[i])) {
                            p.nums.push_back(*r);
                        } else {
                            p.others[order_key(values[i])].push_back(keys[i]);
                        }
                    }
                }));
            OrderedBuckets::sort_records(p.nums);
            return met;
        }));
        std::vector<OrderedBuckets::Recs> nums;
        for (Part& p : parts) {
            nums.push_back(std::move(p.nums));
            if (&p != &parts[0]) append_others(parts[0].others, std::move(p.others));
        }
        map = OrderedBuckets::from_sorted(merge_sorted_runs(nums), std::move(parts[0].others));
    }
    map_.reset(std::move(map));
    built_ = true;
    return {};
}

void OrderedColIndex::insert_row(const Row& row, RowKey key) {
    resolve();
    if (!built_) return;
    const RankedKey ok = order_key(row.get_or_null(column_));
    // Only write (and so copy a shared chunk) when the key is really missing.
    if (map()->contains(ok, key)) return;
    map_mut().insert(ok, key);
}

void OrderedColIndex::remove_row(const Row& row, RowKey key) {
    resolve();
    if (!built_) return;
    const RankedKey ok = order_key(row.get_or_null(column_));
    if (!map()->contains(ok, key)) return;
    map_mut().erase(ok, key);
}

OrderedColIndex OrderedColIndex::private_copy() const {
    OrderedColIndex copy(column_);
    copy.copy_state_from(*this);
    return copy;
}

bool OrderedColIndex::take_from(const ColIndex& col) {
    if (built_) return false;
    // A column of the index is built exactly when its postings exist.
    const ColPostings::Column* c = col.map()->column(column_);
    if (!c || !c->nulls_known || !c->texts.empty()) return false;
    // A copy of the buckets shares their chunks: whichever index writes one first copies it.
    map_.reset(c->numbers);
    built_ = true;
    return true;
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
        if (bin->op == BinaryOp::And) {
            pending.push_back(&*bin->right);
            pending.push_back(&*bin->left);
            continue;
        }
        if (bin->op != BinaryOp::Greater && bin->op != BinaryOp::GreaterEqual) continue;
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
