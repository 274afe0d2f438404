/*
 * Parses date-time text, formats it as "YYYY-MM-DD HH:MM:SS" and evaluates the datetime scalar
 * with its modifiers. parse_datetime validates the fields and applies a trailing zone offset
 * through shift_days, and format renders the resulting Fields. datetime_from_unix_epoch turns
 * seconds since 1970 into the same form. The current time comes from datetime_now_seconds, which a
 * test hook can pin through the shared atomic g_fixed_clock. datetime_scalar and
 * datetime_with_modifiers dispatch on the value's kind and treat "now" specially.
 */
#include "engine/types/datetime.hpp"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/ascii.hpp"
#include "engine/types/numeric.hpp"
#include "engine/types/utf8.hpp"

namespace vuv::engine {

namespace {

// Sentinel for "no pinned clock": pinning exactly this value reads as unpinned.
constexpr std::int64_t kNoFixedClock = std::numeric_limits<std::int64_t>::min();
// Relaxed ordering is used because only this one value is shared, and nothing else is published
// along with it.
std::atomic<std::int64_t> g_fixed_clock{kNoFixedClock};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional leading "+", then decimal digits only, within the unsigned range given.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t acc = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Rejects overflow before multiplying. With max 99, acc 10 and digit 0, (99-0)/10 = 9 is
        // less than 10, so the input is rejected.
        if (acc > (max - d) / 10) return std::nullopt;
        acc = acc * 10 + d;
    }
    return acc;
}

// Always returns at least one piece, and adjacent separators give empty pieces: "a--b" gives "a",
// "", "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// Finds the first space, 'T' or 't', which separates the date from the time.
size_t find_separator(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == ' ' || s[i] == 'T' || s[i] == 't') return i;
    return std::string_view::npos;
}

// By this rule 1900 is not a leap year, while 2000 is.
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    switch (m) {
        case 4:
        case 6:
        case 9:
        case 11: return 30;
        case 2: return is_leap(y) ? 29 : 28;
        default: return 31;
    }
}

struct Fields {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

std::string format(const Fields& f) {
    char buf[64];
    // The year is zero-padded to four characters including a sign, as "-001".
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(f.year), f.month,
                          f.day, f.hour, f.minute, f.second);
    // n is the formatted length, and the buffer holds any 64-bit year plus the fixed fields.
    return std::string(buf, static_cast<size_t>(n));
}

// Moves the date by whole days; false when the year would leave the 64-bit range.
bool shift_days(Fields& f, std::int64_t days) {
    // Moves one day per iteration, carrying from day to month to year, so the cost grows with the
    // size of the shift.
    while (days > 0) {
        if (++f.day > days_in_month(f.year, f.month)) {
            f.day = 1;
            if (++f.month > 12) {
                f.month = 1;
                if (f.year == std::numeric_limits<std::int64_t>::max()) return false;
                ++f.year;
            }
        }
        --days;
    }
    while (days < 0) {
        if (--f.day < 1) {
            if (--f.month < 1) {
                f.month = 12;
                if (f.year == std::numeric_limits<std::int64_t>::min()) return false;
                --f.year;
            }
            // After stepping back a month, the day becomes the last day of that month.
            f.day = days_in_month(f.year, f.month);
        }
        ++days;
    }
    return true;
}

bool trimmed_is_now(const Value& v) {
    return kind_of(v) == ValueKind::Text && iequals_ascii(trim_unicode_space(text_of(v)), "now");
}

std::string now_text() { return datetime_from_unix_epoch(datetime_now_seconds()); }

}  // namespace

// Trims the text, strips a Z or a trailing offset, splits off the time, validates every field and
// shifts to UTC. Any malformed part gives nullopt.
std::optional<std::string> parse_datetime(std::string_view text) {
    std::string_view s = trim_unicode_space(text);
    if (s.empty()) return std::nullopt;
    std::int64_t offset = 0;
    // A trailing Z or z means UTC, so it is dropped and no offset is applied.
    if (s.back() == 'Z' || s.back() == 'z') {
        s.remove_suffix(1);
    } else if (size_t sep = find_separator(s); sep != std::string_view::npos) {
        // The offset sign is accepted only after the date/time separator, so the date's own
        // hyphens are never read as one.
        size_t sign = s.find_last_of("+-");
        if (sign != std::string_view::npos && sign > sep) {
            std::string digits;
            for (char c : s.substr(sign + 1))
                if (is_digit(c)) digits.push_back(c);
            // Offset digits are collected while the colon is skipped, so "+05:30" and "+0530" both
            // give 330 minutes.
            if (digits.size() != 2 && digits.size() != 4) return std::nullopt;
            int hours = (digits[0] - '0') * 10 + (digits[1] - '0');
            int minutes = digits.size() == 4 ? (digits[2] - '0') * 10 + (digits[3] - '0') : 0;
            offset = (s[sign] == '-' ? -1 : 1) * (hours * 60 + minutes);
            s = s.substr(0, sign);
        }
    }
    size_t sep = find_separator(s);
    std::string_view date = s.substr(0, sep);
    std::string_view time = sep == std::string_view::npos ? std::string_view() : s.substr(sep + 1);

    auto parts = split(date, '-');
    if (parts.size() != 3) return std::nullopt;
    auto year = parse_unsigned(parts[0], static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    auto month = parse_unsigned(parts[1], 0xFFFFFFFFu);
    auto day = parse_unsigned(parts[2], 0xFFFFFFFFu);
    if (!year || !month || !day) return std::nullopt;
    // The month must lie in 1..12 and the day in 1..31.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    Fields f{static_cast<std::int64_t>(*year), static_cast<unsigned>(*month), static_cast<unsigned>(*day), 0, 0, 0};

    if (!time.empty()) {
        // Fractional seconds are cut off, not rounded.
        time = time.substr(0, time.find('.'));
        auto tparts = split(time, ':');
        if (tparts.size() != 2 && tparts.size() != 3) return std::nullopt;
        auto h = parse_unsigned(tparts[0], 0xFFFFFFFFu);
        auto m = parse_unsigned(tparts[1], 0xFFFFFFFFu);
        auto sec = tparts.size() == 3 ? parse_unsigned(tparts[2], 0xFFFFFFFFu) : std::optional<std::uint64_t>(0);
        // Seconds are optional; the hour must lie in 0..23 and the minute and second in 0..59.
        if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
        f.hour = static_cast<unsigned>(*h);
        f.minute = static_cast<unsigned>(*m);
        f.second = static_cast<unsigned>(*sec);
    }

    if (offset != 0) {
        // Subtracting the offset from local time gives UTC. For "10:00+02:00", 600-120 = 480,
        // which is 08:00 on the same day. For "01:00+02:00", the result is -60, so the carry is
        // -1, minutes becomes 1380, and the time is 23:00 on the previous day.
        std::int64_t minutes = static_cast<std::int64_t>(f.hour) * 60 + f.minute - offset;
        // Uses floor division, so the remaining minutes always fall in 0..1439.
        std::int64_t carry = minutes >= 0 ? minutes / 1440 : -((-minutes + 1439) / 1440);
        minutes -= carry * 1440;
        if (!shift_days(f, carry)) return std::nullopt;
        f.hour = static_cast<unsigned>(minutes / 60);
        f.minute = static_cast<unsigned>(minutes % 60);
    }
    return format(f);
}

std::string datetime_from_unix_epoch(std::int64_t seconds) {
    // Shifts the remainder into 0..86399 seconds. For example, -1 becomes day -1 at 86399, which
    // formats as 1969-12-31 23:59:59.
    std::int64_t days = seconds / 86400;
    std::int64_t sod = seconds % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    // Civil-from-days over 400-year eras (proleptic Gregorian).
    std::int64_t z = days + 719468;
    // Floor-divides into 400-year eras of 146097 days each; the adjustment makes negative z round
    // downward.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // Months counted from March (mp 0) are mapped back to 1..12. January and February close the
    // shifted year, so they belong to the next civil year.
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    Fields f{y,
             static_cast<unsigned>(m),
             static_cast<unsigned>(d),
             static_cast<unsigned>(sod / 3600),
             static_cast<unsigned>(sod % 3600 / 60),
             static_cast<unsigned>(sod % 60)};
    return format(f);
}

std::int64_t datetime_now_seconds() {
    std::int64_t fixed = g_fixed_clock.load(std::memory_order_relaxed);
    if (fixed != kNoFixedClock) return fixed;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // Instants before 1970 read as 0.
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Passing nullopt restores the real clock.
void set_datetime_clock_for_tests(std::optional<std::int64_t> fixed_seconds) {
    g_fixed_clock.store(fixed_seconds.value_or(kNoFixedClock), std::memory_order_relaxed);
}

// Null and Blob give Null. A number is parsed from its text rendering, so integer 2024 fails the
// three-part date check and yields Null. Trimmed "now", in any case, gives the current UTC time.
Value datetime_scalar(const Value& value) {
    std::optional<std::string> parsed;
    switch (kind_of(value)) {
        case ValueKind::Null:
        case ValueKind::Blob: return null_value();
        case ValueKind::Integer: parsed = parse_datetime(std::to_string(int_of(value))); break;
        case ValueKind::Real: parsed = parse_datetime(render_float_text(real_of(value))); break;
        case ValueKind::Text:
            parsed = trimmed_is_now(value) ? std::optional<std::string>(now_text()) : parse_datetime(text_of(value));
            break;
    }
    if (!parsed) return null_value();
    return text_value(std::move(*parsed));
}

// Applies the modifiers in order. unixepoch always reinterprets the original value as seconds.
// localtime and utc only fill current from the value when nothing is set yet, so an existing
// result passes through them unchanged. When no modifier sets current, the scalar result of the
// value is returned.
Value datetime_with_modifiers(const Value& value, const std::vector<std::string>& modifiers) {
    if (modifiers.empty()) return datetime_scalar(value);
    std::optional<std::string> current;
    if (trimmed_is_now(value)) current = now_text();
    for (const auto& raw : modifiers) {
        std::string m = ascii_lower(trim_unicode_space(raw));
        if (m == "unixepoch") {
            std::optional<std::int64_t> secs;
            switch (kind_of(value)) {
                case ValueKind::Integer: secs = int_of(value); break;
                case ValueKind::Real: {
                    double r = real_of(value);
                    // Truncation toward zero; NaN reads as 0 and out-of-range values
                    // saturate instead of overflowing the conversion.
                    secs = r != r ? 0 : saturate_to_i64(std::trunc(r));
                    break;
                }
                // Text must be a strict integer after trimming, so "86400" gives 1970-01-02
                // 00:00:00. Any other kind leaves secs empty.
                case ValueKind::Text: secs = parse_i64_strict(trim_unicode_space(text_of(value))); break;
                default: break;
            }
            // A failed conversion clears any result set by an earlier modifier.
            current = secs ? std::optional<std::string>(datetime_from_unix_epoch(*secs)) : std::nullopt;
        } else if (m == "localtime" || m == "utc") {
            if (!current) {
                Value v = datetime_scalar(value);
                if (kind_of(v) == ValueKind::Text) current = std::string(text_of(v));
            }
        } else {
            // The empty modifier and every unknown one make the whole result Null.
            return null_value();
        }
    }
    if (current) return text_value(std::move(*current));
    return datetime_scalar(value);
}

}  // namespace vuv::engine
