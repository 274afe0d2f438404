// Reads and writes that finish what the system cuts short: read(2) and write(2) may move
// fewer bytes than asked (a signal arriving, a transfer of 2 GiB or more), so each call
// loops until the whole span has moved, retrying EINTR. Only the end of the file stops a
// read early, and only a write the system made of zero bytes stops a write early: the
// caller sees the count and says what a short transfer means for its file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>

namespace vuv {

// Reads len bytes at offset (at the file position when offset is negative). The bytes
// read (fewer than len only at the end of the file), or an errno value.
std::expected<size_t, int> read_full(int fd, void* data, size_t len, off_t offset = -1);

// Writes len bytes at offset (at the file position when offset is negative). The bytes
// written (fewer than len only when the system wrote none), or an errno value.
std::expected<size_t, int> write_full(int fd, const void* data, size_t len, off_t offset = -1);

}  // namespace vuv
