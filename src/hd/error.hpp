// HvError: the one error type of the hypervector service. Every variant formats its own
// message; the Python binding raises them as ValueError with the text unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vuv::hd {

class HvError {
public:
    // Variant order is part of the contract (callers may switch on it).
    enum class Kind {
        LengthMismatch,  // "length mismatch: expected {expected}, got {got}"
        OperandLengths,  // "operands differ in length: {a} vs {b}"
        NonFinite,       // "input contains a non-finite value"
        UnknownRole,     // "unknown role {role}" (role in quoted form)
        NoRoleCodebook,  // "no role codebook for dimension {dimension}"
    };

    // expected is 128-bit wide because bsc_bundle reports the multiple of 8 above a d that
    // may be as large as 2^64 - 1.
    static HvError length_mismatch(unsigned __int128 expected, uint64_t got);
    static HvError operand_lengths(uint64_t a, uint64_t b);
    static HvError non_finite();
    // The role variants belong to the role codebook, of which only the seed function
    // survives; nothing in this module raises them.
    static HvError unknown_role(std::string_view role);
    static HvError no_role_codebook(uint64_t dimension);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    HvError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

}  // namespace vuv::hd
