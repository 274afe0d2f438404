/*
 * Renders an engine error as text, prefixing corruption and I/O errors with their storage kind and
 * passing every other kind's message through unchanged.
 */
#include "engine/error.hpp"

#if __has_include("store/store_error.hpp")
#include "store/store_error.hpp"
#define VUV_ENGINE_HAVE_STORE_ERROR 1
#endif

namespace vuv::engine {

std::string EngineError::render() const {
    switch (kind_) {
        case Kind::Corruption: return "storage corruption: " + message_;
        case Kind::Io: return "storage io error: " + message_;
        default: return message_;
    }
}

}  // namespace vuv::engine
