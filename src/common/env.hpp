// Environment lookups. Configuration is by environment variables only; each caller
// decides whether it reads a variable once or on every use.
#pragma once

#include <optional>
#include <string>

namespace vuv {

// The variable's value, or nullopt when it is not set (an empty value is returned as "").
std::optional<std::string> env_get(const char* name);

}  // namespace vuv
