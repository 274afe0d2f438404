#include "common/crc32.hpp"

#include <libdeflate.h>

namespace vuv {

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
    // libdeflate answers a null buffer with the initial value 0, whatever crc was: an empty
    // piece (an empty std::vector has no buffer) would otherwise restart the checksum.
    if (len == 0) return crc;
    return libdeflate_crc32(crc, data, len);
}

}  // namespace vuv
