/*
 * Strict text-to-number parsing for 64-bit integers and doubles, plain-notation float rendering,
 * and exact integer-versus-double comparison and saturation; the parsers report bad input with an
 * empty optional.
 */
#include "engine/types/numeric.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/ascii.hpp"

namespace vuv::engine {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::int64_t> parse_i64_strict(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN is reachable.
    std::int64_t acc = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        int d = text[i] - '0';
        // Checked before multiplying, since acc * 10 would pass below INT64_MIN.
        if (acc < kMin / 10) return std::nullopt;
        acc *= 10;
        // After the multiply, subtracting d must stay at or above INT64_MIN; for
        // "-9223372036854775808" the last step goes from -9223372036854775800 to exactly
        // INT64_MIN.
        if (acc < kMin + d) return std::nullopt;
        acc -= d;
    }
    if (negative) return acc;
    // INT64_MIN has no positive counterpart, so "9223372036854775808" is rejected while its
    // negative is accepted.
    if (acc == kMin) return std::nullopt;
    return -acc;
}

std::optional<double> parse_f64_text(std::string_view text) {
    if (text.empty()) return std::nullopt;
    size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    std::string_view body = text.substr(i);
    if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // The sign is ignored for NaN: "-nan" also yields a quiet NaN.
    if (iequals_ascii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // Validate the grammar ourselves: from_chars alone would accept "nan(...)" and
    // hexadecimal forms we do not want.
    size_t j = 0;
    size_t int_digits = 0, frac_digits = 0;
    while (j < body.size() && is_digit(body[j])) ++j, ++int_digits;
    if (j < body.size() && body[j] == '.') {
        ++j;
        while (j < body.size() && is_digit(body[j])) ++j, ++frac_digits;
    }
    // Forms like "5." and ".5" pass; a lone "." or an empty body after the sign fails here.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
        ++j;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        size_t exp_digits = 0;
        while (j < body.size() && is_digit(body[j])) ++j, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (j != body.size()) return std::nullopt;
    double value = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Overflow to infinity or underflow to zero: strtod rounds these correctly.
        std::string copy(body);
        // strtod needs a terminated string, hence the copy; for example "1e400" becomes infinity
        // and "1e-400" becomes zero.
        value = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::string shortest_plain_decimal(double value) {
    // Fixed notation of the shortest round-trip digits: at most 309 integer digits or
    // 324 fraction digits, plus sign and point.
    char buf[400];
    // Fixed format without a precision gives the shortest digits that read back exactly, with no
    // exponent, so 1e20 becomes "100000000000000000000".
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, ptr);
}

std::string render_float_text(double value) {
    if (std::isnan(value)) return "0.0";
    if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
    std::string text = shortest_plain_decimal(value);
    // For example 2.0 renders "2" and becomes "2.0", while 0.5 stays "0.5".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

int compare_int_float(std::int64_t i, double f) {
    // NaN ranks below every integer, so the integer side is greater.
    if (std::isnan(f)) return 1;
    constexpr double kTwo63 = 9223372036854775808.0;
    // Doubles beyond the int64 range on either side are larger or smaller than every integer
    // without any conversion.
    if (f < -kTwo63) return 1;
    if (f >= kTwo63) return -1;
    double whole = std::trunc(f);
    // |whole| < 2^63 here (or exactly -2^63), so the conversion is exact.
    auto t = static_cast<std::int64_t>(whole);
    if (i < t) return -1;
    if (i > t) return 1;
    // With equal whole parts the fraction decides: i = 3, f = 3.5 leaves 0.5, so i is smaller; i =
    // -3, f = -3.5 leaves -0.5, so i is larger.
    double frac = f - whole;
    if (frac > 0) return -1;
    if (frac < 0) return 1;
    return 0;
}

std::int64_t saturate_to_i64(double integral) {
    constexpr double kTwo63 = 9223372036854775808.0;
    if (std::isnan(integral)) return 0;
    if (integral >= kTwo63) return std::numeric_limits<std::int64_t>::max();
    if (integral < -kTwo63) return std::numeric_limits<std::int64_t>::min();
    // Within range, a non-integral input is truncated toward zero by the cast.
    return static_cast<std::int64_t>(integral);
}

}  // namespace vuv::engine
