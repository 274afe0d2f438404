#include "common/crc32.hpp"

#include <libdeflate.h>

namespace vuv {

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
    return libdeflate_crc32(crc, data, len);
}

}  // namespace vuv
