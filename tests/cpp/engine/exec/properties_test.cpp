// Randomised checks against simple reference models: LIKE against a full dynamic-programming
// matcher, exact Int/Float order against 80-bit long double arithmetic (exact for both),
// and float texts against their own reading.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/exec/eval.hpp"
#include "engine/types/numeric.hpp"

using namespace vuv::engine;

namespace {

// Full dynamic-programming matcher: m[i][j] says whether the first i pattern characters match the
// first j subject characters. '%' matches empty (m[i-1][j]) or absorbs one more character
// (m[i][j-1]), and '_' matches any one character. Only ASCII letters fold, which suffices because
// the alphabets are ASCII.
bool reference_like(const std::string& s, const std::string& p) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    std::vector<std::vector<bool>> m(p.size() + 1, std::vector<bool>(s.size() + 1, false));
    m[0][0] = true;
    for (size_t i = 1; i <= p.size(); ++i) {
        for (size_t j = 0; j <= s.size(); ++j) {
            char pc = p[i - 1];
            if (pc == '%') m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
            else if (j > 0) m[i][j] = m[i - 1][j - 1] && (pc == '_' || fold(pc) == fold(s[j - 1]));
        }
    }
    return m[p.size()][s.size()];
}

// Subjects of 0 to 8 characters and patterns of 0 to 6. '%' and '_' appear twice in the alphabet
// so that wildcards are frequent. The fixed seed keeps failures reproducible.
TEST(Properties, LikeAgreesWithAFullMatcher) {
    std::mt19937_64 rng(7);
    const std::string subject_chars = "abAB";
    const std::string pattern_chars = "abAB%%__";
    for (int n = 0; n < 20000; ++n) {
        std::string s, p;
        for (int k = static_cast<int>(rng() % 9); k > 0; --k) s += subject_chars[rng() % subject_chars.size()];
        for (int k = static_cast<int>(rng() % 7); k > 0; --k) p += pattern_chars[rng() % pattern_chars.size()];
        Truth expected = reference_like(s, p) ? Truth::True : Truth::False;
        ASSERT_EQ(like_match(text_value(s), text_value(p)), expected) << "'" << s << "' LIKE '" << p << "'";
    }
}

TEST(Properties, IntFloatOrderIsExact) {
    // A 64-bit significand holds every int64 and every double exactly, so comparing in long double
    // gives the exact answer.
    static_assert(std::numeric_limits<long double>::digits >= 64, "needs 80-bit long double");
    std::mt19937_64 rng(11);
    for (int n = 0; n < 200000; ++n) {
        std::int64_t i = static_cast<std::int64_t>(rng());
        // A third of the draws are shifted right by up to 62 bits for small magnitudes.
        if (n % 3 == 0) i >>= rng() % 63;  // also small magnitudes
        double f;
        switch (n % 4) {
            case 0: f = std::bit_cast<double>(rng()); break;  // any pattern
            case 1: f = static_cast<double>(i); break;        // the rounded neighbour
            // The neighbouring double one step above or below i's rounded value, where an inexact
            // comparison would go wrong.
            case 2: f = std::nextafter(static_cast<double>(i), rng() % 2 ? 1e300 : -1e300); break;
            default: f = static_cast<double>(i) + (static_cast<double>(rng() % 7) - 3) * 0.25; break;
        }
        // NaN expects 1: the integer compares greater because NaN sorts below every number.
        int expected = std::isnan(f)                                               ? 1  // NaN sorts below
                       : static_cast<long double>(i) < static_cast<long double>(f) ? -1
                       : static_cast<long double>(i) > static_cast<long double>(f) ? 1
                                                                                   : 0;
        ASSERT_EQ(compare_int_float(i, f), expected) << i << " vs " << f;
    }
}

// Finite random doubles must render with no exponent and read back bit for bit, so the sign of
// zero is checked as well.
TEST(Properties, FloatTextsReadBackExactly) {
    std::mt19937_64 rng(13);
    for (int n = 0; n < 20000; ++n) {
        double d = std::bit_cast<double>(rng());
        if (!std::isfinite(d)) continue;
        std::string text = render_float_text(d);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        auto back = parse_f64_text(text);
        ASSERT_TRUE(back) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(d)) << text;
    }
}

}  // namespace
