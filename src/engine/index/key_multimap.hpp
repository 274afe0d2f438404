// KeyMultimap: key bytes -> the row keys filed under them. The id index files each row
// under its id text; the column index files it under its column value's bytes.
//
// One open-addressing table of 8-byte slots over one byte arena, one arena entry per
// distinct key:
//
//   arena entry   u32 length (top bit: the rows are in a list) | i64 row key or list number
//                 | the key's bytes                                   (native byte order)
//   slot          0 = empty, else (arena offset + 1) in the low 40 bits and the top 24
//                 bits of the key's hash in the high 24 bits, which also give its home slot
//
// A key held by one row (every id, most values of a score or a time) costs its entry and
// a slot, with no allocation of its own; a key held by several rows (a kind, a repeated
// id) keeps them in a sorted list of its own, so rows of one value are found, added and
// removed by binary search. The slot's hash bits settle almost every mismatch without
// reading the arena.
//
// Each table hashes with a seed of its own (copies keep it): a table filled in another
// table's iteration order (a decoded sidecar, written in hash order) would otherwise see
// its keys arrive sorted by home slot, crowd into one end of the table while it is still
// small, and make every insert probe a long run.
//
// Invariants: keys are distinct; a list holds at least two row keys, ascending, without
// repeats. Linear probing from the slot the hash picks; a removal shifts later entries
// back (no tombstones), so a probe may stop at the first empty slot. The table stays at
// most 7/8 full; the arena's dead bytes (of removed keys) are dropped when they reach half
// of it. Not thread-safe: the owning index serialises every call; a copy shares nothing
// with the original.
#pragma once

#include "engine/index/row_lists.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vuv::engine {

class KeyMultimap {
public:
    using RowKey = std::int64_t;

    KeyMultimap() = default;
    KeyMultimap(std::initializer_list<std::pair<std::string_view, RowKey>> pairs) {
        for (const auto& [k, r] : pairs) insert(k, r);
    }

    // (key, row key) pairs.
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Distinct keys.
    size_t key_count() const { return keys_; }
    // Pairs beyond the first of their key: 0 when every key is held by one row.
    size_t repeats() const { return size_ - keys_; }

    // An arena entry takes this many bytes besides its key's.
    static constexpr size_t ENTRY_OVERHEAD = sizeof(std::uint32_t) + sizeof(RowKey);
    // Room for n distinct keys without regrowing the table, and arena_bytes more in the
    // arena.
    void reserve(size_t n, size_t arena_bytes = 0);
    // Adds the pair; false (and nothing changes) when it was already there.
    bool insert(std::string_view key, RowKey row);
    // Files a key that is not there yet with its rows (strictly ascending, at least one):
    // one probe for the whole list. False, and nothing changes, otherwise.
    bool insert_new(std::string_view key, std::span<const RowKey> rows);
    // Removes the pair; false when it was not there.
    bool erase(std::string_view key, RowKey row);
    // Removes every pair of key; how many there were.
    size_t erase_all(std::string_view key);
    void clear() { *this = KeyMultimap(); }
    // Gives back the room a reserve made for keys that never came.
    void shrink_to_fit();

    bool contains(std::string_view key) const { return find_slot(key) != NONE; }
    bool contains(std::string_view key, RowKey row) const;
    // The greatest row key filed under key.
    std::optional<RowKey> find_max(std::string_view key) const;
    // Every row key filed under key, ascending.
    std::vector<RowKey> find_all(std::string_view key) const;

    // fn(key, row keys ascending) once per key, in table order.
    template <class Fn>
    void for_each_key(Fn&& fn) const {
        for (std::uint64_t slot : slots_) {
            if (slot == 0) continue;
            const Entry e = entry_at(slot);
            if (e.listed) {
                fn(e.key, std::span<const RowKey>(lists_[static_cast<size_t>(e.value)]));
            } else {
                fn(e.key, std::span<const RowKey>(&e.value, 1));
            }
        }
    }
    // fn(key, row key) for every pair.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for_each_key([&](std::string_view k, std::span<const RowKey> rows) {
            for (RowKey r : rows) fn(k, r);
        });
    }

    bool operator==(const KeyMultimap& other) const;

private:
    static constexpr unsigned OFFSET_BITS = 40;
    static constexpr std::uint64_t OFFSET_MASK = (std::uint64_t{1} << OFFSET_BITS) - 1;
    static constexpr std::uint32_t LISTED = std::uint32_t{1} << 31;
    static constexpr size_t NONE = ~size_t{0};

    struct Entry {
        std::string_view key;
        RowKey value = 0;  // the row key, or the list's number when listed
        bool listed = false;
    };

    std::uint64_t hash_of(std::string_view key) const;
    static std::uint64_t tag_of(std::uint64_t hash) { return hash >> OFFSET_BITS << OFFSET_BITS; }
    // The home slot of a hash, or of a slot value: both give it by their top 24 bits, so a
    // table regrown or shifted after an erase places its slots without reading the arena.
    // (Homes stay distinct up to 2^24 slots; past that, neighbouring slots share them.)
    size_t home_of(std::uint64_t hash_or_slot) const {
        return static_cast<size_t>((static_cast<unsigned __int128>(tag_of(hash_or_slot)) * slots_.size()) >> 64);
    }
    size_t next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
    static size_t offset_of(std::uint64_t slot) { return static_cast<size_t>((slot & OFFSET_MASK) - 1); }

    static std::uint64_t next_seed();
    Entry entry_at(std::uint64_t slot) const;
    void set_value(std::uint64_t slot, RowKey value, bool listed);
    // The slot holding key, or NONE.
    size_t find_slot(std::string_view key) const;
    // Appends an arena entry; the slot value that names it.
    std::uint64_t append(std::string_view key, RowKey value, bool listed, std::uint64_t hash);
    // Re-places every entry into a table of the given size, dropping dead arena bytes.
    void rebuild(size_t slot_count);
    void erase_slot(size_t i);

    std::uint64_t seed_ = next_seed();
    std::vector<std::uint64_t> slots_;
    std::string arena_;
    RowLists lists_;
    size_t size_ = 0;
    size_t keys_ = 0;
    size_t dead_bytes_ = 0;
};

}  // namespace vuv::engine
