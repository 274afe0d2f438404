/*
 * Reads an environment variable into an owned string, or nullopt when unset.
 */
#include "common/env.hpp"

#include <cstdlib>

namespace vuv {

std::optional<std::string> env_get(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace vuv
