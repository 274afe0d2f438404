#include "engine/index/digest_multimap.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "common/worker_pool.hpp"
#include "engine/index/backward_shift.hpp"

namespace vuv::engine {

namespace {

// Slots for this many digests: at most 7/8 full.
size_t slots_for(size_t digests) { return std::max<size_t>(16, digests + digests / 7 + 1); }

// Sorts the pairs by digest, then row: two counting passes, on the top 8 bits of the 31
// and then on the next 8, each writing to 256 places at a time so that its writes stay in
// the cache, then each group of one 16-bit prefix, a handful of pairs, on its own. Both
// passes split the work in two for the worker pool: the first by halves of the pairs
// (each half writing after the other's pairs of the same bucket, so the order is the same
// as in one pass), the second by halves of the buckets, which are independent.
void sort_by_digest(DigestMultimap::Pairs& pairs) {
    constexpr unsigned TOP = 23, NEXT = 15;
    constexpr size_t PARTS = 2;
    // Below this, a second thread costs more than it saves.
    constexpr size_t SPLIT_FROM = size_t{1} << 16;
    using Counts = std::array<size_t, 257>;
    const size_t n = pairs.size();
    const size_t parts = n >= SPLIT_FROM ? PARTS : 1;
    auto part_range = [&](size_t k) { return std::pair{n * k / parts, n * (k + 1) / parts}; };
    DigestMultimap::Pairs by_top(n);
    std::array<Counts, PARTS> count{};
    vuv::parallel_for(parts, [&](size_t k) {
        const auto [from, to] = part_range(k);
        for (size_t i = from; i < to; ++i) ++count[k][pairs[i].first >> TOP];
    });
    // end[b]: where bucket b ends; each part's writes into b begin after the earlier parts'.
    Counts end{};
    std::array<Counts, PARTS> next{};
    for (size_t b = 0, at = 0; b < 256; ++b) {
        for (size_t k = 0; k < parts; ++k) {
            next[k][b] = at;
            at += count[k][b];
        }
        end[b] = at;
    }
    vuv::parallel_for(parts, [&](size_t k) {
        const auto [from, to] = part_range(k);
        for (size_t i = from; i < to; ++i) by_top[next[k][pairs[i].first >> TOP]++] = pairs[i];
    });
    auto at = [&](size_t i) { return pairs.begin() + static_cast<std::ptrdiff_t>(i); };
    vuv::parallel_for(parts, [&](size_t k) {
        const size_t first = 256 * k / parts, last = 256 * (k + 1) / parts;
        for (size_t b = first, from = b == 0 ? 0 : end[b - 1]; b < last; from = end[b++]) {
            Counts sub{};
            for (size_t i = from; i < end[b]; ++i) ++sub[((by_top[i].first >> NEXT) & 0xff) + 1];
            for (size_t g = 1; g < sub.size(); ++g) sub[g] += sub[g - 1];
            for (size_t i = from; i < end[b]; ++i) pairs[from + sub[(by_top[i].first >> NEXT) & 0xff]++] = by_top[i];
            for (size_t g = 0, group = from; g < 256; group = from + sub[g++]) {
                if (from + sub[g] - group > 1) std::sort(at(group), at(from + sub[g]));
            }
        }
    });
}

}  // namespace

DigestMultimap::Digest DigestMultimap::digest_of(std::string_view text) {
    // The library's byte hash, then a final mix so that every bit of it reaches the 31 kept.
    std::uint64_t h = std::hash<std::string_view>{}(text);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    const auto d = static_cast<Digest>(h >> 33);
    return d == 0 ? 1 : d;
}

void DigestMultimap::reserve(size_t n) {
    if (slots_for(n) > tags_.size()) rebuild(slots_for(n));
}

void DigestMultimap::shrink_to_fit() {
    if (slots_for(digests_) * 2 <= tags_.size()) rebuild(slots_for(digests_));
    lists_.shrink_to_fit();
}

void DigestMultimap::rebuild(size_t slot_count) {
    std::vector<Digest> old_tags(slot_count, 0);
    std::vector<RowKey> old_values(slot_count, 0);
    old_tags.swap(tags_);
    old_values.swap(values_);
    for (size_t j = 0; j < old_tags.size(); ++j) {
        if (old_tags[j] == 0) continue;
        size_t i = home_of(old_tags[j]);
        while (tags_[i] != 0) i = next(i);
        tags_[i] = old_tags[j];
        values_[i] = old_values[j];
    }
}

size_t DigestMultimap::find_slot(Digest digest) const {
    if (tags_.empty()) return NONE;
    for (size_t i = home_of(digest); tags_[i] != 0; i = next(i)) {
        if ((tags_[i] & ~LISTED) == digest) return i;
    }
    return NONE;
}

std::span<const DigestMultimap::RowKey> DigestMultimap::rows_at(size_t slot) const {
    if (tags_[slot] & LISTED) return lists_[static_cast<size_t>(values_[slot])];
    return std::span<const RowKey>(&values_[slot], 1);
}

bool DigestMultimap::insert_digest(Digest digest, RowKey row) {
    if (digests_ + 1 + (digests_ + 1) / 7 >= tags_.size()) rebuild(slots_for(digests_ + 1 + digests_ / 2));
    size_t i = home_of(digest);
    for (; tags_[i] != 0; i = next(i)) {
        if ((tags_[i] & ~LISTED) != digest) continue;
        if (!(tags_[i] & LISTED)) {
            const RowKey held = values_[i];
            if (held == row) return false;
            values_[i] = static_cast<RowKey>(
                lists_.add(row < held ? std::vector<RowKey>{row, held} : std::vector<RowKey>{held, row}));
            tags_[i] |= LISTED;
        } else {
            auto& list = lists_[static_cast<size_t>(values_[i])];
            auto at = std::lower_bound(list.begin(), list.end(), row);
            if (at != list.end() && *at == row) return false;
            list.insert(at, row);
        }
        ++size_;
        return true;
    }
    tags_[i] = digest;
    values_[i] = row;
    ++size_;
    ++digests_;
    return true;
}

size_t DigestMultimap::insert_all(Pairs pairs) {
    reserve(digests_ + pairs.size());
    sort_by_digest(pairs);
    size_t added = 0;
    if (digests_ != 0) {
        for (const auto& [digest, row] : pairs) added += insert_digest(digest, row) ? 1 : 0;
        return added;
    }
    // An empty table filled in the order of home slots (the home grows with the digest):
    // each digest goes to its home or to the slot after the one filled last, whichever is
    // further, which is where probing from its home would put it (every slot between is
    // taken), without probing.
    size_t next_free = 0;
    for (size_t j = 0; j < pairs.size(); ++j) {
        const auto [digest, row] = pairs[j];
        const size_t i = std::max(home_of(digest), next_free);
        // A repeated digest joins its slot, and a digest whose run reaches the table's end
        // wraps round to the start: both the usual way (and so does every later digest,
        // whose home is no earlier).
        if (i >= tags_.size() || (j > 0 && pairs[j - 1].first == digest)) {
            added += insert_digest(digest, row) ? 1 : 0;
            continue;
        }
        tags_[i] = digest;
        values_[i] = row;
        ++size_;
        ++digests_;
        ++added;
        next_free = i + 1;
    }
    return added;
}

void DigestMultimap::erase_slot(size_t i) {
    tags_[i] = 0;
    --digests_;
    backward_shift_erase(
        i, tags_.size(), [&](size_t j) { return tags_[j] != 0; }, [&](size_t j) { return home_of(tags_[j]); },
        [&](size_t from, size_t to) {
            tags_[to] = tags_[from];
            values_[to] = values_[from];
            tags_[from] = 0;
        });
    if (digests_ == 0) {
        lists_.clear();
    }
}

bool DigestMultimap::erase(std::string_view text, RowKey row) {
    const size_t i = find_slot(digest_of(text));
    if (i == NONE) return false;
    if (!(tags_[i] & LISTED)) {
        if (values_[i] != row) return false;
        --size_;
        erase_slot(i);
        return true;
    }
    const auto n = static_cast<size_t>(values_[i]);
    auto& list = lists_[n];
    auto at = std::lower_bound(list.begin(), list.end(), row);
    if (at == list.end() || *at != row) return false;
    list.erase(at);
    --size_;
    if (list.size() == 1) {
        values_[i] = list.front();
        tags_[i] &= ~LISTED;
        lists_.release(n);
    }
    return true;
}

size_t DigestMultimap::erase_all(std::string_view text) {
    const size_t i = find_slot(digest_of(text));
    if (i == NONE) return 0;
    size_t removed = 1;
    if (tags_[i] & LISTED) {
        removed = lists_[static_cast<size_t>(values_[i])].size();
        lists_.release(static_cast<size_t>(values_[i]));
    }
    size_ -= removed;
    erase_slot(i);
    return removed;
}

bool DigestMultimap::contains(std::string_view text, RowKey row) const {
    const size_t i = find_slot(digest_of(text));
    if (i == NONE) return false;
    const auto rows = rows_at(i);
    return std::binary_search(rows.begin(), rows.end(), row);
}

std::vector<DigestMultimap::RowKey> DigestMultimap::find_all(std::string_view text) const {
    const size_t i = find_slot(digest_of(text));
    if (i == NONE) return {};
    const auto rows = rows_at(i);
    return std::vector<RowKey>(rows.begin(), rows.end());
}

std::optional<DigestMultimap::RowKey> DigestMultimap::find_max(std::string_view text) const {
    const size_t i = find_slot(digest_of(text));
    if (i == NONE) return std::nullopt;
    return rows_at(i).back();
}

bool DigestMultimap::operator==(const DigestMultimap& other) const {
    if (size_ != other.size_ || digests_ != other.digests_) return false;
    bool same = true;
    for_each_digest([&](Digest d, std::span<const RowKey> rows) {
        if (!same) return;
        const size_t j = other.find_slot(d);
        if (j == NONE) {
            same = false;
            return;
        }
        const auto theirs = other.rows_at(j);
        same = std::equal(rows.begin(), rows.end(), theirs.begin(), theirs.end());
    });
    return same;
}

}  // namespace vuv::engine
