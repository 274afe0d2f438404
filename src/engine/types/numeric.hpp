// Number reading and writing shared by the lexer, the evaluator and the catalog, and the
// exact comparison of integers with floats that every ordering in the engine relies on.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vuv::engine {

// Optional single "+" or "-", then one or more ASCII digits, nothing else, within 64 bits.
std::optional<std::int64_t> parse_i64_strict(std::string_view text);

// Optional sign; digits with an optional point and fraction (digits may be missing on one
// side of the point but not both); optional exponent; or inf, infinity, nan in any letter
// case. No white space. Rounds to nearest.
std::optional<double> parse_f64_text(std::string_view text);

// Shortest decimal text that reads back to the same double, in plain notation (never an
// exponent). Integral values have no fractional part ("2"), so callers add ".0" if needed.
std::string shortest_plain_decimal(double value);

// NaN "0.0", infinities "Inf"/"-Inf", otherwise the shortest plain decimal with ".0" added
// when it has no point.
std::string render_float_text(double value);

// Exact three-way comparison of an integer with a double (no rounding through double):
// The order of numbers for sorting (ORDER BY, MIN, MAX, GROUP BY output): NaN has one
// place, below every other number (after NULL), and all NaNs sort together; a total
// order, so a sort never sees "NaN equals 1 and 2 but 1 < 2". Whether two values are
// equal in SQL is decided elsewhere (sql_compare): a NaN equals nothing there.
// -1 when i < f, 0 when equal, 1 when i > f or f is NaN.
int compare_int_float(std::int64_t i, double f);
inline int compare_float(double a, double b) {
    const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
    if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? -1 : 1);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Saturating conversion of an integral double to int64 (1e300 -> INT64_MAX, NaN -> 0).
std::int64_t saturate_to_i64(double integral);

}  // namespace vuv::engine
