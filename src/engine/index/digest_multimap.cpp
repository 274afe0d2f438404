#include "engine/index/digest_multimap.hpp"

#include <algorithm>
#include <functional>

#include "engine/index/backward_shift.hpp"

namespace vuv::engine {

namespace {

// Slots for this many digests: at most 7/8 full.
size_t slots_for(size_t digests) { return std::max<size_t>(16, digests + digests / 7 + 1); }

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
    // A counting sort on the digest's top 16 bits (stable, so rows of one digest keep
    // their order): the home slot grows with the digest.
    constexpr unsigned SHIFT = 15;
    std::vector<size_t> start((size_t{1} << 16) + 1, 0);
    for (const auto& p : pairs) ++start[(p.first >> SHIFT) + 1];
    for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    Pairs sorted(pairs.size());
    for (const auto& p : pairs) sorted[start[p.first >> SHIFT]++] = p;
    pairs = {};
    size_t added = 0;
    for (const auto& [digest, row] : sorted) added += insert_digest(digest, row) ? 1 : 0;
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
