/*
 * Orders rows by a ranked sort key and groups rows whose keys compare equal into buckets. Numeric
 * keys of rank 1 are held as (bits, row) slots in a vector of sorted chunks, and each chunk holds
 * a single kind: Int, Float or NaN. Keys of every other rank are held in others_, which maps each
 * key to an ascending vector of rows. Chunks are shared_ptrs that chunk_mut copies on first write.
 * insert, erase, contains and equal_rows all start from lower_bound's position. insert_many and
 * from_sorted rebuild the chunks whole from rec_less-ordered records.
 */
#include "engine/index/ordered_buckets.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace vuv::engine {

namespace {

// A key counts as NaN only when it is a rank-1 double.
bool is_nan_key(const RankedKey& k) {
    const double* f = std::get_if<double>(&k.key.v);
    return k.rank == 1 && f && std::isnan(*f);
}

// Returns the sign of i − d without turning i into a double, which could round it. A d outside the
// int64 range decides the result at once, so the cast below is defined. For i = 3 and d = 3.5, the
// truncations match and the positive fraction gives −1. For i = −3 and d = −3.5, d < t gives 1.
int compare_int_double(std::int64_t i, double d) {
    if (d >= 9223372036854775808.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    const double t = std::trunc(d);
    const auto ti = static_cast<std::int64_t>(t);
    if (i != ti) return i < ti ? -1 : 1;
    if (d > t) return -1;
    if (d < t) return 1;
    return 0;
}

// Used as the probe's row, so that lower_bound lands before every row of a bucket.
constexpr OrderedBuckets::RowKey ROW_MIN = std::numeric_limits<OrderedBuckets::RowKey>::min();

}  // namespace

bool OrderKeyLess::operator()(const RankedKey& a, const RankedKey& b) const {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.rank != 1) return SortKey::compare(a.key, b.key) < 0;
    // Numbers: NaN (equal to everything under SortKey::compare) sits below every other
    // number; then exact numeric order; an Int and a Float of the same value stay two
    // buckets, the Int first.
    const bool a_nan = is_nan_key(a);
    const bool b_nan = is_nan_key(b);
    // NaN against 1.0 gives true, and NaN against NaN gives false, so all NaNs form one key.
    if (a_nan || b_nan) return a_nan && !b_nan;
    const int c = SortKey::compare(a.key, b.key);
    if (c != 0) return c < 0;
    // The variant's alternative index breaks the tie between equal numbers of different types.
    return a.key.v.index() < b.key.v.index();
}

// The key must be rank 1 and hold an int64 or a double. std::get throws for anything else.
OrderedBuckets::Rec OrderedBuckets::rec_of(const RankedKey& key, RowKey row) {
    Rec r;
    r.row = row;
    if (const auto* i = std::get_if<std::int64_t>(&key.key.v)) {
        r.bits = static_cast<std::uint64_t>(*i);
        r.kind = NumKind::Int;
    } else {
        const double d = std::get<double>(key.key.v);
        r.bits = std::bit_cast<std::uint64_t>(d);
        r.kind = std::isnan(d) ? NumKind::NaN : NumKind::Float;
    }
    return r;
}

// The bits go back unchanged, so −0.0 and NaN payloads survive the round trip.
RankedKey OrderedBuckets::key_of(const Rec& r) {
    if (r.kind == NumKind::Int) return RankedKey{1, SortKey{static_cast<std::int64_t>(r.bits)}};
    return RankedKey{1, SortKey{std::bit_cast<double>(r.bits)}};
}

// Three-way bucket order. All NaNs compare equal and lowest, and 0.0 equals −0.0. An Int and a
// Float of the same value differ, with the Int first.
int OrderedBuckets::compare_keys(const Rec& a, const Rec& b) {
    const bool a_nan = a.kind == NumKind::NaN;
    const bool b_nan = b.kind == NumKind::NaN;
    if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? -1 : 1);
    int c = 0;
    if (a.kind == NumKind::Int && b.kind == NumKind::Int) {
        const auto x = static_cast<std::int64_t>(a.bits);
        const auto y = static_cast<std::int64_t>(b.bits);
        c = x < y ? -1 : (x > y ? 1 : 0);
    } else if (a.kind == NumKind::Float && b.kind == NumKind::Float) {
        const double x = std::bit_cast<double>(a.bits);
        const double y = std::bit_cast<double>(b.bits);
        c = x < y ? -1 : (x > y ? 1 : 0);
    } else if (a.kind == NumKind::Int) {
        c = compare_int_double(static_cast<std::int64_t>(a.bits), std::bit_cast<double>(b.bits));
    } else {
        c = -compare_int_double(static_cast<std::int64_t>(b.bits), std::bit_cast<double>(a.bits));
    }
    if (c != 0) return c;
    if (a.kind == b.kind) return 0;
    return a.kind == NumKind::Int ? -1 : 1;
}

// nums must already be in rec_less order. A new chunk starts at each change of kind and after
// MAX_CHUNK slots, so the result holds no empty or mixed chunk and shares nothing.
OrderedBuckets OrderedBuckets::from_sorted(std::span<const Rec> nums, Others others) {
    OrderedBuckets out;
    out.others_ = std::move(others);
    // Chunks are laid down full: a chunk that a later insert reaches splits in two then.
    for (size_t i = 0; i < nums.size();) {
        const NumKind kind = nums[i].kind;
        std::vector<Slot> slots;
        size_t end = i;
        while (end < nums.size() && end - i < MAX_CHUNK && nums[end].kind == kind) ++end;
        slots.reserve(end - i);
        for (size_t j = i; j < end; ++j) slots.push_back(Slot{nums[j].bits, nums[j].row});
        out.chunks_.push_back(make_chunk(kind, std::move(slots)));
        i = end;
    }
    return out;
}

// Counts buckets, not rows: one per run of compare_keys-equal numbers and one per others_ key. It
// walks every number to do so.
size_t OrderedBuckets::size() const {
    size_t n = others_.size();
    std::optional<Rec> last;
    for_each_number([&](const Rec& r) {
        if (!last || compare_keys(*last, r) != 0) ++n;
        last = r;
    });
    return n;
}

size_t OrderedBuckets::number_count() const {
    size_t n = 0;
    for (const auto& c : chunks_) n += c->slots.size();
    return n;
}

size_t OrderedBuckets::row_count() const {
    size_t n = number_count();
    for (const auto& [k, rows] : others_) n += rows.size();
    return n;
}

// Leaving a chunk's last slot moves to slot 0 of the next chunk, so past the last chunk p becomes
// the end position.
void OrderedBuckets::step(Pos& p) const {
    if (++p.at == chunks_[p.chunk]->slots.size()) {
        ++p.chunk;
        p.at = 0;
    }
}

// p must not be at the first slot of the first chunk.
void OrderedBuckets::step_back(Pos& p) const {
    if (p.at == 0) {
        --p.chunk;
        p.at = chunks_[p.chunk]->slots.size();
    }
    --p.at;
}

// The search reads each chunk's back(), so it relies on no chunk ever being empty.
OrderedBuckets::Pos OrderedBuckets::lower_bound(const Rec& r) const {
    auto c = std::partition_point(chunks_.begin(), chunks_.end(), [&](const std::shared_ptr<Chunk>& ch) {
        return rec_less(Rec{ch->slots.back().bits, ch->slots.back().row, ch->kind}, r);
    });
    if (c == chunks_.end()) return end_pos();
    const NumKind kind = (*c)->kind;
    const auto& slots = (*c)->slots;
    const auto at = std::partition_point(slots.begin(), slots.end(), [&](const Slot& s) {
        return rec_less(Rec{s.bits, s.row, kind}, r);
    });
    return Pos{static_cast<size_t>(c - chunks_.begin()), static_cast<size_t>(at - slots.begin())};
}

// A chunk still held by a copy is cloned before the write, so the copy keeps seeing the old slots.
OrderedBuckets::Chunk& OrderedBuckets::chunk_mut(size_t i) {
    if (chunks_[i].use_count() > 1) chunks_[i] = std::make_shared<Chunk>(*chunks_[i]);
    return *chunks_[i];
}

// at must lie inside the chunk and above 0, so both halves stay non-empty. insert calls this only
// with p.at > 0 and a position inside the chunk, or with half of an oversized chunk.
void OrderedBuckets::split_chunk(size_t i, size_t at) {
    Chunk& chunk = chunk_mut(i);
    const auto cut = chunk.slots.begin() + static_cast<std::ptrdiff_t>(at);
    auto upper = make_chunk(chunk.kind, std::vector<Slot>(cut, chunk.slots.end()));
    chunk.slots.erase(cut, chunk.slots.end());
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(upper));
}

bool OrderedBuckets::contains(const RankedKey& key, RowKey row) const {
    if (key.rank != 1) {
        auto it = others_.find(key);
        return it != others_.end() && std::binary_search(it->second.begin(), it->second.end(), row);
    }
    return contains(rec_of(key, row));
}

// Bits are compared as well, so a query for −0.0 with row 5 does not match a stored 0.0 with row
// 5.
bool OrderedBuckets::contains(const Rec& r) const {
    const Pos p = lower_bound(r);
    if (at_end(p)) return false;
    const Rec at = rec(p);
    return compare_keys(at, r) == 0 && at.row == r.row && at.bits == r.bits;
}

// Indexing others_ creates an empty bucket for a new key, and the first row then fills it.
bool OrderedBuckets::insert(const RankedKey& key, RowKey row) {
    if (key.rank != 1) {
        auto& bucket = others_[key];
        auto at = std::lower_bound(bucket.begin(), bucket.end(), row);
        if (at != bucket.end() && *at == row) return false;
        bucket.insert(at, row);
        return true;
    }
    return insert(rec_of(key, row));
}

// One row appears at most once per bucket. After a −0.0 with row 5 is stored, inserting 0.0 with
// row 5 returns false.
bool OrderedBuckets::insert(const Rec& r) {
    const Slot slot{r.bits, r.row};
    Pos p = lower_bound(r);
    if (!at_end(p)) {
        const Rec at = rec(p);
        if (compare_keys(at, r) == 0 && at.row == r.row) return false;
    }
    // Where the slot goes: a chunk of its kind that it can join at p, else a chunk of its
    // own (splitting the chunk it lands inside).
    if (at_end(p)) {
        if (chunks_.empty() || chunks_.back()->kind != r.kind) {
            chunks_.push_back(make_chunk(r.kind, {slot}));
            return true;
        }
        p = Pos{chunks_.size() - 1, chunks_.back()->slots.size()};
    } else if (chunks_[p.chunk]->kind != r.kind) {
        // Inserting Int 3 into a Float chunk [2.5, 3.0, 3.5] lands at index 1. When no Int chunk
        // ends just before, the chunk splits into [2.5] and [3.0, 3.5], and a one-slot Int chunk
        // goes between them.
        if (p.at == 0 && p.chunk > 0 && chunks_[p.chunk - 1]->kind == r.kind) {
            p = Pos{p.chunk - 1, chunks_[p.chunk - 1]->slots.size()};
        } else {
            if (p.at > 0) {
                split_chunk(p.chunk, p.at);
                ++p.chunk;
            }
            chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(p.chunk), make_chunk(r.kind, {slot}));
            return true;
        }
    }
    Chunk& chunk = chunk_mut(p.chunk);
    chunk.slots.insert(chunk.slots.begin() + static_cast<std::ptrdiff_t>(p.at), slot);
    // Halving an oversized chunk keeps later insertions moving at most about half a chunk.
    if (chunk.slots.size() > MAX_CHUNK) split_chunk(p.chunk, chunk.slots.size() / 2);
    return true;
}

// The passes read the key straight from the records: each record's bits are first turned
// into an unsigned pattern whose order is the keys' order, and turned back after the last
// pass. The pattern is one-to-one but for the two zeros, which share one; a -0.0 is marked
// in its kind meanwhile. NaNs, all one key, are moved to the front (in their order) first
// and kept out of the passes, their payloads untouched.
void OrderedBuckets::sort_records(Recs& recs) {
    using Kind = NumKind;
    if (recs.size() < 2) return;
    // When Ints and Floats are mixed, no single bit pattern orders both, so a comparison sort is
    // used.
    const bool ints = std::all_of(recs.begin(), recs.end(), [](const Rec& r) { return r.kind == Kind::Int; });
    const bool reals = !ints && std::all_of(recs.begin(), recs.end(), [](const Rec& r) { return r.kind != Kind::Int; });
    if (!ints && !reals) {
        std::sort(recs.begin(), recs.end(), rec_less);
        return;
    }
    constexpr std::uint64_t SIGN = std::uint64_t{1} << 63;
    constexpr std::uint64_t NEGATIVE_ZERO = SIGN;
    constexpr auto NEGATIVE_ZERO_MARK = static_cast<Kind>(0xff);
    auto first = recs.begin();
    // stable_partition keeps the NaNs in their incoming order.
    if (reals && std::any_of(recs.begin(), recs.end(), [](const Rec& r) { return r.kind == Kind::NaN; })) {
        first = std::stable_partition(recs.begin(), recs.end(), [](const Rec& r) { return r.kind == Kind::NaN; });
    }
    const std::span<Rec> keyed(first, recs.end());
    if (keyed.size() < 2) return;
    std::uint64_t any = 0;
    std::uint64_t every = ~std::uint64_t{0};
    // Every pass's byte counts, taken in the same read as the patterns.
    std::vector<std::array<size_t, 257>> start(8);
    for (Rec& r : keyed) {
        if (ints) {
            // Flipping the sign bit makes unsigned order match signed order: −1 becomes 0x7FFF…FF
            // and 1 becomes 0x8000…01.
            r.bits ^= SIGN;
        } else {
            if (r.bits == NEGATIVE_ZERO) {
                r.bits = 0;
                r.kind = NEGATIVE_ZERO_MARK;
            }
            // Negative doubles have every bit inverted and positive ones gain the sign bit, so
            // larger values give larger unsigned patterns.
            r.bits = (r.bits & SIGN) ? ~r.bits : (r.bits | SIGN);
        }
        any |= r.bits;
        every &= r.bits;
        for (unsigned byte = 0; byte < 8; ++byte) ++start[byte][((r.bits >> (8 * byte)) & 0xff) + 1];
    }
    // A bit set in some patterns but not in all. A byte with no such bit is identical in every
    // record, and its pass is skipped.
    const std::uint64_t varying = any ^ every;
    Recs scratch(keyed.size());
    std::span<Rec> from = keyed;
    std::span<Rec> to(scratch);
    for (unsigned byte = 0; byte < 8; ++byte) {
        const unsigned shift = 8 * byte;
        if (((varying >> shift) & 0xff) == 0) continue;
        std::array<size_t, 257>& at = start[byte];
        // Counts were stored one index up, so this prefix sum leaves at[b] as the first output
        // index for byte value b.
        for (size_t b = 0; b < 256; ++b) at[b + 1] += at[b];
        for (const Rec& r : from) to[at[(r.bits >> shift) & 0xff]++] = r;
        std::swap(from, to);
    }
    // After an odd number of passes the result sits in scratch and must be copied back.
    if (from.data() != keyed.data()) std::copy(from.begin(), from.end(), keyed.begin());
    for (Rec& r : keyed) {
        if (ints) {
            r.bits ^= SIGN;
        } else {
            r.bits = (r.bits & SIGN) ? (r.bits & ~SIGN) : ~r.bits;
            if (r.kind == NEGATIVE_ZERO_MARK) {
                r.bits = NEGATIVE_ZERO;
                r.kind = Kind::Float;
            }
        }
    }
}

size_t OrderedBuckets::insert_many(Recs recs) {
    // A sorted insert moves half a chunk; a merge visits every held record once. Below
    // one new record in this many held ones the inserts cost less.
    constexpr size_t MERGE_FROM_ONE_IN = 16;
    auto same_pair = [](const Rec& a, const Rec& b) { return a.row == b.row && compare_keys(a, b) == 0; };
    // New rows arrive in ascending key order, and then the stable sort by key alone gives
    // rec_less order.
    if (std::is_sorted(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.row < b.row; })) {
        sort_records(recs);
    } else {
        std::sort(recs.begin(), recs.end(), rec_less);
    }
    // The records are sorted, so duplicates of a pair are adjacent, including 0.0 and −0.0 under
    // one row.
    recs.erase(std::unique(recs.begin(), recs.end(), same_pair), recs.end());
    const size_t held = number_count();
    // With 1000 held records, 50 new ones (800 < 1000) go in one by one, while 70 (1120) take the
    // merge.
    if (recs.size() * MERGE_FROM_ONE_IN < held) {
        size_t added = 0;
        for (const Rec& r : recs) added += insert(r) ? 1 : 0;
        return added;
    }
    Recs merged;
    merged.reserve(held + recs.size());
    auto next = recs.begin();
    // Each held record is emitted after the new ones that sort before it. A new record equal to it
    // is dropped, so added counts only real additions.
    for_each_number([&](const Rec& h) {
        while (next != recs.end() && rec_less(*next, h)) merged.push_back(*next++);
        if (next != recs.end() && same_pair(*next, h)) ++next;
        merged.push_back(h);
    });
    merged.insert(merged.end(), next, recs.end());
    const size_t added = merged.size() - held;
    // The new chunks are this object's own; a holder sharing the old ones keeps them.
    chunks_ = from_sorted(merged, {}).chunks_;
    return added;
}

// A bucket is found by key, and then its row by binary search.
bool OrderedBuckets::erase(const RankedKey& key, RowKey row) {
    if (key.rank != 1) {
        auto it = others_.find(key);
        if (it == others_.end()) return false;
        auto& bucket = it->second;
        auto at = std::lower_bound(bucket.begin(), bucket.end(), row);
        if (at == bucket.end() || *at != row) return false;
        bucket.erase(at);
        // An empty bucket would look like a value that exists (MIN, MAX, top-k).
        if (bucket.empty()) others_.erase(it);
        return true;
    }
    return erase(rec_of(key, row));
}

// The bits are not compared, so erasing −0.0 with row 5 removes a stored 0.0 with row 5.
bool OrderedBuckets::erase(const Rec& r) {
    const Pos p = lower_bound(r);
    if (at_end(p)) return false;
    const Rec at = rec(p);
    if (compare_keys(at, r) != 0 || at.row != r.row) return false;
    Chunk& chunk = chunk_mut(p.chunk);
    chunk.slots.erase(chunk.slots.begin() + static_cast<std::ptrdiff_t>(p.at));
    // Dropping an emptied chunk keeps lower_bound's back() reads valid.
    if (chunk.slots.empty()) chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(p.chunk));
    return true;
}

// With 0.0 and −0.0 sharing a bucket, a query for −0.0 returns only the rows stored as −0.0.
std::vector<OrderedBuckets::RowKey> OrderedBuckets::equal_rows(const Rec& r) const {
    std::vector<RowKey> out;
    Rec from = r;
    from.row = ROW_MIN;
    // The bucket holds every value equal in order (0.0 with -0.0, every NaN); equality
    // here is of kind and bits.
    for (Pos p = lower_bound(from); !at_end(p); step(p)) {
        const Rec at = rec(p);
        if (compare_keys(at, r) != 0) break;
        if (at.kind == r.kind && at.bits == r.bits) out.push_back(at.row);
    }
    return out;
}

// fn gets each bucket's key and ascending rows, and returning false stops the walk. A bound of
// rank 0 or no bound starts at the low others, rank 1 starts at the numbers, and rank 2 or above
// starts in the high others.
void OrderedBuckets::visit(bool descending, const std::optional<RankedKey>& bound, const BucketFn& fn) const {
    const int rank = bound ? bound->rank : 0;
    // others_ keys before this probe form the low group, and keys from it onward form the high
    // group.
    const auto high_begin = others_.lower_bound(RankedKey{2, SortKey{std::string()}});
    const bool take_low = rank == 0;
    const bool take_nums = rank <= 1;
    Pos num_from;
    auto high_from = high_begin;
    if (bound && rank == 1) {
        // The smallest key equal to the bound: an integral Real bound also reaches the
        // Integer bucket of the same number, which sorts just before it.
        Rec b = rec_of(*bound, ROW_MIN);
        if (b.kind == NumKind::Float) {
            const double d = std::bit_cast<double>(b.bits);
            if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
                b.kind = NumKind::Int;
                b.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
            }
        }
        // A bound of 3.0 becomes Int 3, whose bucket sorts just before Float 3.0, so both buckets
        // are visited.
        num_from = lower_bound(b);
    } else if (bound && rank >= 2) {
        high_from = others_.lower_bound(*bound);
    }
    // A NaN is equal to every number, so "column >= bound" holds for it whatever the
    // numeric bound: its bucket (the lowest number) is kept for the caller's filter.
    const bool nan_apart = bound && rank == 1 && !chunks_.empty() && rec(Pos{}).kind == NumKind::NaN &&
                           !(num_from.chunk == 0 && num_from.at == 0);

    std::vector<RowKey> keys;
    auto same = [](Pos a, Pos b) { return a.chunk == b.chunk && a.at == b.at; };
    // The bucket starting at p, ascending; p moves past it.
    auto bucket_from = [&](Pos& p) {
        const Rec first = rec(p);
        keys.clear();
        while (!at_end(p) && compare_keys(rec(p), first) == 0) {
            keys.push_back(rec(p).row);
            step(p);
        }
        return fn(key_of(first), keys);
    };
    // The NaN bucket always starts at the first slot of the first chunk.
    auto nan_bucket = [&] {
        Pos p;
        return bucket_from(p);
    };
    auto others_range = [&](auto from, auto to) {
        if (!descending) {
            for (auto it = from; it != to; ++it) {
                if (!fn(it->first, it->second)) return false;
            }
            return true;
        }
        for (auto it = to; it != from;) {
            --it;
            if (!fn(it->first, it->second)) return false;
        }
        return true;
    };
    auto nums = [&] {
        if (!descending) {
            for (Pos p = num_from; !at_end(p);) {
                if (!bucket_from(p)) return false;
            }
            return true;
        }
        // Walks back from the end to gather one bucket's rows, then reverses them so fn still sees
        // them ascending. It stops at num_from, which is a bucket start.
        for (Pos p = end_pos(); !same(p, num_from);) {
            step_back(p);
            const Rec last = rec(p);
            keys.clear();
            keys.push_back(last.row);
            while (!same(p, num_from)) {
                Pos q = p;
                step_back(q);
                if (compare_keys(rec(q), last) != 0) break;
                p = q;
                keys.push_back(rec(p).row);
            }
            std::reverse(keys.begin(), keys.end());
            if (!fn(key_of(rec(p)), keys)) return false;
        }
        return true;
    };

    // Ascending order runs NaN bucket, low others, numbers, high others, and descending runs
    // exactly the reverse.
    if (!descending) {
        if (nan_apart && !nan_bucket()) return;
        if (take_low && !others_range(others_.begin(), high_begin)) return;
        if (take_nums && !nums()) return;
        others_range(high_from, others_.end());
        return;
    }
    if (!others_range(high_from, others_.end())) return;
    if (take_nums && !nums()) return;
    if (take_low && !others_range(others_.begin(), high_begin)) return;
    if (nan_apart) nan_bucket();
}

bool OrderedBuckets::operator==(const OrderedBuckets& other) const {
    if (others_.size() != other.others_.size()) return false;
    for (auto a = others_.begin(), b = other.others_.begin(); a != others_.end(); ++a, ++b) {
        // The alternative index makes an Int key and a Float key of equal value count as
        // different.
        if (compare_ranked(a->first, b->first) != 0 || a->first.key.v.index() != b->first.key.v.index() ||
            a->second != b->second)
            return false;
    }
    Pos a;
    Pos b;
    while (!at_end(a) && !other.at_end(b)) {
        const Rec& x = rec(a);
        const Rec& y = other.rec(b);
        // Numbers are matched by bucket and row only, so 0.0 and −0.0 under the same row compare
        // equal here.
        if (compare_keys(x, y) != 0 || x.row != y.row) return false;
        step(a);
        other.step(b);
    }
    return at_end(a) && other.at_end(b);
}

}  // namespace vuv::engine
