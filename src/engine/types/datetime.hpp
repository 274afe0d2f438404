// The DATETIME family: parsing and normalising date-time texts to
// "YYYY-MM-DD HH:MM:SS" in UTC, Unix-epoch conversion and the few modifiers supported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/types/value.hpp"

namespace vuv::engine {

// The normalised form, or nothing when the text is not a date-time we understand.
std::optional<std::string> parse_datetime(std::string_view text);
std::string datetime_from_unix_epoch(std::int64_t seconds);
// Text or Null.
Value datetime_scalar(const Value& value);
Value datetime_with_modifiers(const Value& value, const std::vector<std::string>& modifiers);

// The clock DATETIME('now') reads; tests may pin it. Whole seconds since the epoch.
std::int64_t datetime_now_seconds();
void set_datetime_clock_for_tests(std::optional<std::int64_t> fixed_seconds);

}  // namespace vuv::engine
