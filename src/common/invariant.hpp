// Checks of the invariants a reader of the code relies on (a B-tree node's fill and order,
// the pager's state, what an index holds after an upkeep step).
//
// They run in debug builds and in the sanitizer build (VUV_CHECK_INVARIANTS), where the test
// suites exercise them, and cost nothing in the shipped build: the condition is not even
// evaluated there, so it must have no side effect. A failed check is a broken invariant, so
// it throws; the Python boundary turns that into the internal-fault exception, which names
// the file, line and condition that failed, close to the cause instead of as an integrity
// error much later.
#pragma once

#include <stdexcept>
#include <string>

#if !defined(NDEBUG) || defined(VUV_CHECK_INVARIANTS)
#define VUV_INVARIANTS_CHECKED 1
#else
#define VUV_INVARIANTS_CHECKED 0
#endif

namespace vuv {

[[noreturn]] inline void invariant_failed(const char* file, int line, const char* condition, const char* why) {
    std::string text = std::string("invariant broken at ") + file + ":" + std::to_string(line) + ": " + condition;
    if (why != nullptr && *why != '\0') text += std::string(" (") + why + ")";
    throw std::logic_error(text);
}

}  // namespace vuv

// VUV_ASSERT(condition, "why it must hold"): the second argument says what the condition
// protects, in words a reader of a failure report can act on.
#if VUV_INVARIANTS_CHECKED
#define VUV_ASSERT(condition, why)                                                      \
    do {                                                                                \
        if (!(condition)) ::vuv::invariant_failed(__FILE__, __LINE__, #condition, why); \
    } while (false)
#else
#define VUV_ASSERT(condition, why) \
    do {                           \
        if (false) {               \
            (void)(condition);     \
        }                          \
    } while (false)
#endif
