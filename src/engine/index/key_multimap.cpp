/*
 * Maps key bytes to ascending row keys through one open-addressing slot table over one byte arena.
 * A key with one row keeps that row inline in its arena entry; a key with more rows keeps a
 * RowLists list number there instead. insert and insert_new first grow the table, then probe from
 * the hash's home slot, testing the slot's tag bits before reading any arena bytes. Every removal
 * of a key goes through erase_slot, which closes the gap by backward shifting and then either
 * empties all storage or compacts the arena through rebuild.
 */
#include "engine/index/key_multimap.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "engine/index/backward_shift.hpp"

namespace vuv::engine {

namespace {

// Slots for this many keys: at most 7/8 full.
size_t slots_for(size_t keys) { return std::max<size_t>(16, keys + keys / 7 + 1); }

}  // namespace

// Each call yields counter × an odd constant modulo 2^64. That product is a bijection, so the
// seeds of up to 2^64 tables are all distinct. Relaxed ordering is enough because only the
// uniqueness of fetch_add's results matters.
std::uint64_t KeyMultimap::next_seed() {
    static std::atomic<std::uint64_t> counter{0};
    return (counter.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9e3779b97f4a7c15ULL;
}

std::uint64_t KeyMultimap::hash_of(std::string_view key) const {
    // The library's byte hash and the table's seed, then a final mix: the home slot comes
    // from the high bits (a multiply by the table size) and the tag from the top 24.
    std::uint64_t h = std::hash<std::string_view>{}(key) ^ seed_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

// The returned key view points into arena_, so any later append or rebuild can leave it dangling.
// The LISTED flag is cleared from the length before the key is sized.
KeyMultimap::Entry KeyMultimap::entry_at(std::uint64_t slot) const {
    const char* at = arena_.data() + offset_of(slot);
    std::uint32_t len = 0;
    std::memcpy(&len, at, sizeof len);
    Entry e;
    std::memcpy(&e.value, at + sizeof len, sizeof e.value);
    e.listed = (len & LISTED) != 0;
    e.key = std::string_view(at + ENTRY_OVERHEAD, len & ~LISTED);
    return e;
}

// Only the flag bit and the value are rewritten. The key and its length stay in place, so the slot
// value that names this entry stays valid.
void KeyMultimap::set_value(std::uint64_t slot, RowKey value, bool listed) {
    char* at = arena_.data() + offset_of(slot);
    std::uint32_t len = 0;
    std::memcpy(&len, at, sizeof len);
    len = listed ? (len | LISTED) : (len & ~LISTED);
    std::memcpy(at, &len, sizeof len);
    std::memcpy(at + sizeof len, &value, sizeof value);
}

// The new entry always goes at the arena's end. The returned slot stores offset + 1, so an entry
// at offset 0 is stored as 1 and never reads as the empty slot value 0, even when the hash's tag
// bits are all zero.
std::uint64_t KeyMultimap::append(std::string_view key, RowKey value, bool listed, std::uint64_t hash) {
    // A length at or above LISTED would overlap the flag bit in the length word.
    if (key.size() >= LISTED) throw std::length_error("key multimap: key of 2 GiB or more");
    const size_t at = arena_.size();
    // The stored offset + 1 must fit the low 40 bits, since the tag owns the bits above them.
    if (at + ENTRY_OVERHEAD + key.size() >= OFFSET_MASK) throw std::length_error("key multimap: arena full");
    const std::uint32_t len = static_cast<std::uint32_t>(key.size()) | (listed ? LISTED : 0);
    arena_.resize(at + ENTRY_OVERHEAD + key.size());
    std::memcpy(arena_.data() + at, &len, sizeof len);
    std::memcpy(arena_.data() + at + sizeof len, &value, sizeof value);
    if (!key.empty()) std::memcpy(arena_.data() + at + ENTRY_OVERHEAD, key.data(), key.size());
    return tag_of(hash) | (static_cast<std::uint64_t>(at) + 1);
}

// This only grows the table. The arena's reservation is counted on top of the bytes it already
// holds.
void KeyMultimap::reserve(size_t n, size_t arena_bytes) {
    if (slots_for(n) > slots_.size()) rebuild(slots_for(n));
    if (arena_bytes > 0) arena_.reserve(arena_.size() + arena_bytes);
}

// For 100 keys, slots_for gives 115, so the table is rebuilt only when it holds 230 slots or more.
void KeyMultimap::shrink_to_fit() {
    if (slots_for(keys_) * 2 <= slots_.size()) {
        rebuild(slots_for(keys_));
    }
    arena_.shrink_to_fit();
    // Lists grown one row at a time hold up to twice their rows.
    lists_.shrink_to_fit();
}

// slot_count must exceed keys_, or place would never find an empty slot. Every caller passes a
// slots_for value or the current size.
void KeyMultimap::rebuild(size_t slot_count) {
    std::vector<std::uint64_t> old_slots(slot_count, 0);
    old_slots.swap(slots_);
    // A slot's home comes from its own tag bits, so placing it again needs neither its
    // key nor its hash.
    auto place = [&](std::uint64_t slot) {
        size_t i = home_of(slot);
        while (slots_[i] != 0) i = next(i);
        slots_[i] = slot;
    };
    // With no dead bytes, each old slot value is reused unchanged, because its offset still names
    // the same entry.
    if (dead_bytes_ == 0) {
        // Growth alone (the first insert after a build always lands here): every arena
        // entry is live and stays where it is.
        for (std::uint64_t old : old_slots) {
            if (old != 0) place(old);
        }
        return;
    }
    // The fresh arena is reserved for the live bytes only and swapped in. old_arena keeps the old
    // bytes, which the key views below read while append writes into the new arena.
    std::string old_arena;
    old_arena.reserve(arena_.size() - dead_bytes_);
    old_arena.swap(arena_);
    dead_bytes_ = 0;
    for (std::uint64_t old : old_slots) {
        if (old == 0) continue;
        const char* at = old_arena.data() + offset_of(old);
        std::uint32_t len = 0;
        RowKey value = 0;
        std::memcpy(&len, at, sizeof len);
        std::memcpy(&value, at + sizeof len, sizeof value);
        const std::string_view key(at + ENTRY_OVERHEAD, len & ~LISTED);
        // Passing the old slot as the hash keeps its tag, because tag_of keeps only the top 24
        // bits. Entries get new offsets in table order.
        place(append(key, value, (len & LISTED) != 0, old));
    }
}

size_t KeyMultimap::find_slot(std::string_view key) const {
    // A default-constructed table has no slots until its first insert, and home_of would then
    // index an empty vector.
    if (slots_.empty()) return NONE;
    const std::uint64_t hash = hash_of(key);
    const std::uint64_t tag = tag_of(hash);
    // The probe may stop at the first empty slot because erase shifts entries back instead of
    // leaving tombstones.
    for (size_t i = home_of(hash); slots_[i] != 0; i = next(i)) {
        if (tag_of(slots_[i]) == tag && entry_at(slots_[i]).key == key) return i;
    }
    return NONE;
}

bool KeyMultimap::insert(std::string_view key, RowKey row) {
    // The first insert into an empty table gets 16 slots. With 16 slots and 13 keys, 14 + 14/7 =
    // 16 triggers growth to slots_for(20) = 23 slots, which is about 1.5 times the keys.
    if (keys_ + 1 + (keys_ + 1) / 7 >= slots_.size()) rebuild(slots_for(keys_ + 1 + keys_ / 2));
    const std::uint64_t hash = hash_of(key);
    const std::uint64_t tag = tag_of(hash);
    size_t i = home_of(hash);
    for (; slots_[i] != 0; i = next(i)) {
        if (tag_of(slots_[i]) != tag) continue;
        const Entry e = entry_at(slots_[i]);
        if (e.key != key) continue;
        // A second row moves the key from inline storage into a new two-row list, smallest row
        // first. The list's number then replaces the row in the entry.
        if (!e.listed) {
            if (e.value == row) return false;
            const size_t n = lists_.add(row < e.value ? std::vector<RowKey>{row, e.value}
                                                      : std::vector<RowKey>{e.value, row});
            set_value(slots_[i], static_cast<RowKey>(n), true);
        } else {
            auto& list = lists_[static_cast<size_t>(e.value)];
            // A build files rows in ascending key order: each goes to the end.
            if (list.back() < row) {
                list.push_back(row);
            } else {
                // Binary search keeps the list ascending and catches a repeated row before
                // anything changes.
                auto at = std::lower_bound(list.begin(), list.end(), row);
                if (at != list.end() && *at == row) return false;
                list.insert(at, row);
            }
        }
        ++size_;
        return true;
    }
    // The key is absent, so i is the empty slot that ended the probe.
    slots_[i] = append(key, row, false, hash);
    ++size_;
    ++keys_;
    return true;
}

bool KeyMultimap::insert_new(std::string_view key, std::span<const RowKey> rows) {
    // greater_equal finds any neighbouring pair that is not strictly ascending, so both {3, 3} and
    // {5, 2} are rejected.
    if (rows.empty() || std::adjacent_find(rows.begin(), rows.end(), std::greater_equal<>()) != rows.end())
        return false;
    if (keys_ + 1 + (keys_ + 1) / 7 >= slots_.size()) rebuild(slots_for(keys_ + 1 + keys_ / 2));
    const std::uint64_t hash = hash_of(key);
    const std::uint64_t tag = tag_of(hash);
    size_t i = home_of(hash);
    for (; slots_[i] != 0; i = next(i)) {
        if (tag_of(slots_[i]) == tag && entry_at(slots_[i]).key == key) return false;
    }
    // A single row stays inline, keeping the rule that a list holds at least two rows.
    if (rows.size() == 1) {
        slots_[i] = append(key, rows.front(), false, hash);
    } else {
        const size_t n = lists_.add(std::vector<RowKey>(rows.begin(), rows.end()));
        slots_[i] = append(key, static_cast<RowKey>(n), true, hash);
    }
    size_ += rows.size();
    ++keys_;
    return true;
}

// The entry's bytes are counted dead before its slot is cleared, while entry_at can still read it.
// backward_shift_erase is handed an occupancy test, each slot's home, and a move.
void KeyMultimap::erase_slot(size_t i) {
    dead_bytes_ += ENTRY_OVERHEAD + entry_at(slots_[i]).key.size();
    slots_[i] = 0;
    --keys_;
    backward_shift_erase(
        i, slots_.size(), [&](size_t j) { return slots_[j] != 0; }, [&](size_t j) { return home_of(slots_[j]); },
        [&](size_t from, size_t to) {
            slots_[to] = slots_[from];
            slots_[from] = 0;
        });
    // When the last key leaves, the whole arena and every list are dropped at once, without any
    // rebuild.
    if (keys_ == 0) {
        arena_.clear();
        lists_.clear();
        dead_bytes_ = 0;
    } else if (dead_bytes_ > arena_.size() / 2) {
        // A rebuild at the same size copies only the live entries into a fresh arena.
        rebuild(slots_.size());
    }
}

bool KeyMultimap::erase(std::string_view key, RowKey row) {
    const size_t i = find_slot(key);
    if (i == NONE) return false;
    const Entry e = entry_at(slots_[i]);
    if (!e.listed) {
        if (e.value != row) return false;
        --size_;
        erase_slot(i);
        return true;
    }
    auto& list = lists_[static_cast<size_t>(e.value)];
    auto at = std::lower_bound(list.begin(), list.end(), row);
    if (at == list.end() || *at != row) return false;
    list.erase(at);
    --size_;
    // A list left with one row is released and its row goes back inline, keeping every list at two
    // rows or more.
    if (list.size() == 1) {
        const RowKey last = list.front();
        lists_.release(static_cast<size_t>(e.value));
        set_value(slots_[i], last, false);
    }
    return true;
}

// For an inline key the count is 1. For a listed key it is the list's length, read before the list
// is released.
size_t KeyMultimap::erase_all(std::string_view key) {
    const size_t i = find_slot(key);
    if (i == NONE) return 0;
    const Entry e = entry_at(slots_[i]);
    size_t removed = 1;
    if (e.listed) {
        removed = lists_[static_cast<size_t>(e.value)].size();
        lists_.release(static_cast<size_t>(e.value));
    }
    size_ -= removed;
    erase_slot(i);
    return removed;
}

bool KeyMultimap::contains(std::string_view key, RowKey row) const {
    const size_t i = find_slot(key);
    if (i == NONE) return false;
    const Entry e = entry_at(slots_[i]);
    if (!e.listed) return e.value == row;
    const auto& list = lists_[static_cast<size_t>(e.value)];
    return std::binary_search(list.begin(), list.end(), row);
}

// Lists are ascending, so their last element is the greatest row key.
std::optional<KeyMultimap::RowKey> KeyMultimap::find_max(std::string_view key) const {
    const size_t i = find_slot(key);
    if (i == NONE) return std::nullopt;
    const Entry e = entry_at(slots_[i]);
    if (!e.listed) return e.value;
    return lists_[static_cast<size_t>(e.value)].back();
}

std::vector<KeyMultimap::RowKey> KeyMultimap::find_all(std::string_view key) const {
    const size_t i = find_slot(key);
    if (i == NONE) return {};
    const Entry e = entry_at(slots_[i]);
    if (!e.listed) return {e.value};
    return lists_[static_cast<size_t>(e.value)];
}

// The table order and seed play no part, so two tables with different layouts compare equal. A key
// missing from other yields an empty find_all, which fails std::equal.
bool KeyMultimap::operator==(const KeyMultimap& other) const {
    if (size_ != other.size_ || keys_ != other.keys_) return false;
    bool same = true;
    for_each_key([&](std::string_view k, std::span<const RowKey> rows) {
        if (!same) return;
        const auto theirs = other.find_all(k);
        same = std::equal(rows.begin(), rows.end(), theirs.begin(), theirs.end());
    });
    return same;
}

}  // namespace vuv::engine
