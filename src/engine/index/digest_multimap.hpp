// DigestMultimap: the row keys filed under a text, found by a 31-bit digest of the text
// alone. The texts are not kept: the table holds them in its rows, so a lookup gives
// candidates and the caller, who reads the rows anyway, keeps those whose text matches.
// An id index of a million rows costs 12 bytes a slot this way, instead of a copy of every
// id beside its row key.
//
//   slot    u32 tag: 0 = empty, else the digest (never 0) with the top bit set when the
//           rows are in a list;  i64: the row key, or the list's number
//
// Rows whose texts share a digest (the same id held by several rows, or, about once in
// two billion, two ids) share a slot and keep their rows in a sorted list of its own.
// Every table hashes with the same function, so two maps with the same pairs are equal
// slot for slot in content, and the home slot comes from the stored digest, so a table
// grows without the texts.
//
// Invariants: digests in the table are distinct; a list holds at least two row keys,
// ascending, without repeats. Linear probing from the digest's home; a removal shifts
// later entries back (no tombstones). At most 7/8 full. Not thread-safe: the owning index
// serialises every call; a copy shares nothing with the original.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/index/row_lists.hpp"
#include "engine/index/scratch_vector.hpp"

namespace vuv::engine {

class DigestMultimap {
public:
    using RowKey = std::int64_t;
    using Digest = std::uint32_t;

    DigestMultimap() = default;
    DigestMultimap(std::initializer_list<std::pair<std::string_view, RowKey>> pairs) {
        for (const auto& [k, r] : pairs) insert(k, r);
    }

    using Pairs = ScratchVector<std::pair<Digest, RowKey>>;

    static Digest digest_of(std::string_view text);

    // (digest, row key) pairs.
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Pairs beyond the first of their digest: 0 when no two rows share a digest (so no two
    // rows share a text).
    size_t repeats() const { return size_ - digests_; }

    // Room for n distinct digests without regrowing.
    void reserve(size_t n);
    void shrink_to_fit();
    // Adds the pair; false (and nothing changes) when it was already there.
    bool insert(std::string_view text, RowKey row) { return insert_digest(digest_of(text), row); }
    bool insert_digest(Digest digest, RowKey row);
    // Adds every pair (a table built from a scan or a file): sized once, and filed in the
    // order of their home slots, so the table is written front to back instead of at
    // random. Pairs already there are skipped; how many were added.
    size_t insert_all(Pairs pairs);
    // Removes the pair; false when it was not there.
    bool erase(std::string_view text, RowKey row);
    // Removes every row filed under text's digest; how many there were.
    size_t erase_all(std::string_view text);

    bool contains(std::string_view text) const { return find_slot(digest_of(text)) != NONE; }
    bool contains(std::string_view text, RowKey row) const;
    // The candidates for text: every row holding it (and any row whose text shares its
    // digest), ascending; and the greatest of them.
    std::vector<RowKey> find_all(std::string_view text) const;
    std::optional<RowKey> find_max(std::string_view text) const;

    // fn(digest, row keys ascending) once per digest, in table order.
    template <class Fn>
    void for_each_digest(Fn&& fn) const {
        for (size_t i = 0; i < tags_.size(); ++i) {
            if (tags_[i] == 0) continue;
            if (tags_[i] & LISTED) {
                fn(tags_[i] & ~LISTED, std::span<const RowKey>(lists_[static_cast<size_t>(values_[i])]));
            } else {
                fn(tags_[i], std::span<const RowKey>(&values_[i], 1));
            }
        }
    }

    bool operator==(const DigestMultimap& other) const;

private:
    static constexpr Digest LISTED = Digest{1} << 31;
    static constexpr size_t NONE = ~size_t{0};

    size_t home_of(Digest digest) const {
        return static_cast<size_t>((static_cast<std::uint64_t>(digest & ~LISTED) * tags_.size()) >> 31);
    }
    size_t next(size_t i) const { return i + 1 == tags_.size() ? 0 : i + 1; }
    size_t find_slot(Digest digest) const;
    std::span<const RowKey> rows_at(size_t slot) const;
    void rebuild(size_t slot_count);
    void erase_slot(size_t i);

    std::vector<Digest> tags_;
    std::vector<RowKey> values_;
    RowLists lists_;
    size_t size_ = 0;
    size_t digests_ = 0;
};

}  // namespace vuv::engine
