// Label -> slot map of the vector index: open addressing with linear probing over one
// zero-initialised table; a zero entry means "empty" because slots are kept plus one.
// Deleting a label only sets a flag in the index; a label leaves the map only when an
// interrupted batch of additions is taken back, and erase shifts the entries after it
// back into place, so the table needs no tombstones.
// The table comes from calloc, so reserving room for many labels costs address space,
// not touched memory, until labels arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace vuv::vec {

class LabelMap {
public:
    LabelMap() = default;

    // Makes room for n labels without rehashing. Returns false when the table cannot be
    // allocated (the map is unchanged).
    [[nodiscard]] bool reserve(size_t n);

    std::optional<uint64_t> find(int64_t label) const;

    // Maps label to slot (replacing an existing mapping). Returns false when growing the
    // table fails (the map is unchanged).
    [[nodiscard]] bool insert_or_assign(int64_t label, uint64_t slot);

    // Removes label if present (backward-shift deletion: every probe sequence stays
    // unbroken).
    void erase(int64_t label);

    size_t size() const { return size_; }

private:
    struct Entry {
        int64_t label;
        uint64_t slot_plus_one;  // 0: empty
    };
    struct FreeDeleter {
        void operator()(Entry* p) const { std::free(p); }
    };

    static uint64_t hash(int64_t label);
    [[nodiscard]] bool rehash(size_t new_cap);

    std::unique_ptr<Entry[], FreeDeleter> table_;
    size_t cap_ = 0;  // a power of two, or 0
    size_t size_ = 0;
};

}  // namespace vuv::vec
