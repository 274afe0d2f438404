/*
 * Builds each HvError variant by pairing its kind with a message formatted from the arguments, so
 * callers get both a switchable kind and ready text.
 */
#include "hd/error.hpp"

#include "common/quoted.hpp"
#include "common/u128.hpp"

namespace vuv::hd {

HvError HvError::length_mismatch(unsigned __int128 expected, uint64_t got) {
    // expected goes through u128_to_string because std::to_string has no overload for unsigned
    // __int128.
    return HvError(Kind::LengthMismatch,
                   "length mismatch: expected " + u128_to_string(expected) + ", got " + std::to_string(got));
}

HvError HvError::operand_lengths(uint64_t a, uint64_t b) {
    return HvError(Kind::OperandLengths,
                   "operands differ in length: " + std::to_string(a) + " vs " + std::to_string(b));
}

HvError HvError::non_finite() { return HvError(Kind::NonFinite, "input contains a non-finite value"); }

HvError HvError::unknown_role(std::string_view role) {
    return HvError(Kind::UnknownRole, "unknown role " + vuv::quoted(role));
}

HvError HvError::no_role_codebook(uint64_t dimension) {
    return HvError(Kind::NoRoleCodebook, "no role codebook for dimension " + std::to_string(dimension));
}

}  // namespace vuv::hd
