// Removal from a linear-probing table without tombstones: after the slot at the hole is
// emptied, every later entry of its run that may sit in the hole moves back into it, so a
// lookup that stops at the first empty slot still finds every key. The hash maps of the
// indexes lay out their slots differently (one word per slot, or a tag and a value apart),
// so the table is reached through three small callables.
#pragma once

#include <cstddef>

namespace vuv::engine {

// The slot at hole must already be empty. occupied(j) says whether slot j holds an entry,
// home_of(j) gives that entry's home slot, and move(from, to) moves the entry of slot from
// into slot to and leaves from empty. An entry stays when its home is cyclically within
// (hole, its slot]: moving it before its home would hide it from its own lookups.
template <class Occupied, class HomeOf, class Move>
void backward_shift_erase(size_t hole, size_t slot_count, Occupied&& occupied, HomeOf&& home_of, Move&& move) {
    auto next = [slot_count](size_t i) { return i + 1 == slot_count ? 0 : i + 1; };
    for (size_t j = next(hole); occupied(j); j = next(j)) {
        const size_t home = home_of(j);
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        move(j, hole);
        hole = j;
    }
}

}  // namespace vuv::engine
