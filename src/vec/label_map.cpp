/*
 * Maps labels to slots in one open-addressed table of {label, slot + 1} entries with linear
 * probing. The capacity is a power of two, so a label's home position is its hash masked by
 * capacity - 1. insert_or_assign grows the table before it would pass half full; reserve sizes it
 * ahead of time. rehash reinserts every entry into a fresh calloc table. erase shifts later
 * entries back into the gap so every probe run stays unbroken.
 */
#include "vec/label_map.hpp"

#include "common/splitmix64.hpp"

#include <bit>
#include <limits>

namespace vuv::vec {

uint64_t LabelMap::hash(int64_t label) {
    // Consecutive labels spread over the whole table.
    return splitmix64_mix(static_cast<uint64_t>(label) + SPLITMIX64_INCREMENT);
}

bool LabelMap::reserve(size_t n) {
    // Load factor at most one half keeps probe sequences short.
    if (n > std::numeric_limits<size_t>::max() / 4) return false;
    // For example, n 100 doubles to 200 and rounds up to 256; any n up to 8 gets the minimum of
    // 16.
    size_t want = std::bit_ceil(std::max<size_t>(n * 2, 16));
    // reserve never shrinks the table.
    if (want <= cap_) return true;
    return rehash(want);
}

bool LabelMap::rehash(size_t new_cap) {
    // Refuses a size whose byte count would overflow, before calloc is called, so the map is
    // unchanged.
    if (new_cap > std::numeric_limits<size_t>::max() / sizeof(Entry)) return false;
    Entry* raw = static_cast<Entry*>(std::calloc(new_cap, sizeof(Entry)));
    if (raw == nullptr) return false;
    std::unique_ptr<Entry[], FreeDeleter> fresh(raw);
    const size_t mask = new_cap - 1;
    for (size_t i = 0; i < cap_; ++i) {
        const Entry& e = table_[i];
        if (e.slot_plus_one == 0) continue;
        size_t pos = hash(e.label) & mask;
        while (fresh[pos].slot_plus_one != 0) pos = (pos + 1) & mask;
        fresh[pos] = e;
    }
    // The old table is freed only here, after every entry has been copied; an earlier failed
    // return leaves it intact.
    table_ = std::move(fresh);
    cap_ = new_cap;
    return true;
}

std::optional<uint64_t> LabelMap::find(int64_t label) const {
    if (cap_ == 0) return std::nullopt;
    const size_t mask = cap_ - 1;
    // The probe always ends, because the half-full limit guarantees an empty entry.
    for (size_t pos = hash(label) & mask;; pos = (pos + 1) & mask) {
        const Entry& e = table_[pos];
        if (e.slot_plus_one == 0) return std::nullopt;
        if (e.label == label) return e.slot_plus_one - 1;
    }
}

bool LabelMap::insert_or_assign(int64_t label, uint64_t slot) {
    // The table grows even when the label is already present. For example, cap 16 with size 8
    // gives 9 * 2 = 18 > 16, so it grows to 32; cap 0 grows to 16.
    if ((size_ + 1) * 2 > cap_ && !rehash(std::max<size_t>(cap_ * 2, 16))) return false;
    const size_t mask = cap_ - 1;
    for (size_t pos = hash(label) & mask;; pos = (pos + 1) & mask) {
        Entry& e = table_[pos];
        if (e.slot_plus_one == 0) {
            e = {label, slot + 1};
            ++size_;
            return true;
        }
        if (e.label == label) {
            e.slot_plus_one = slot + 1;
            return true;
        }
    }
}

void LabelMap::erase(int64_t label) {
    if (cap_ == 0) return;
    const size_t mask = cap_ - 1;
    size_t hole = hash(label) & mask;
    for (;; hole = (hole + 1) & mask) {
        if (table_[hole].slot_plus_one == 0) return;
        if (table_[hole].label == label) break;
    }
    table_[hole] = {};
    --size_;
    // Entries after the hole move into it when their home position does not lie
    // (cyclically) between the hole and their own position.
    for (size_t pos = (hole + 1) & mask; table_[pos].slot_plus_one != 0; pos = (pos + 1) & mask) {
        const size_t home = hash(table_[pos].label) & mask;
        // An entry moves when its home does not lie cyclically in (hole, pos]. With mask 15, hole
        // 3 and an entry at 5 whose home is 4, 1 >= 2 fails and the entry stays. With hole 15 and
        // an entry at 1 whose home is 15, 2 >= 2 holds and the entry moves.
        if (((pos - home) & mask) >= ((pos - hole) & mask)) {
            table_[hole] = table_[pos];
            table_[pos] = {};
            hole = pos;
        }
    }
}

}  // namespace vuv::vec
