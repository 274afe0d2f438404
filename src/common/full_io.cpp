#include "common/full_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vuv {

namespace {

// One call never asks for more than this: Linux moves at most about 2 GiB per call anyway.
constexpr size_t STEP = size_t{1} << 30;

// Runs transfer(at, step, offset) until len bytes have moved or it moves none.
template <class Transfer>
std::expected<size_t, int> transfer_full(size_t len, off_t offset, Transfer&& transfer) {
    size_t done = 0;
    while (done < len) {
        const size_t step = std::min(len - done, STEP);
        const ssize_t n = transfer(done, step, offset < 0 ? offset : offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace

std::expected<size_t, int> read_full(int fd, void* data, size_t len, off_t offset) {
    char* p = static_cast<char*>(data);
    return transfer_full(len, offset, [&](size_t at, size_t step, off_t where) {
        return where < 0 ? ::read(fd, p + at, step) : ::pread(fd, p + at, step, where);
    });
}

std::expected<size_t, int> write_full(int fd, const void* data, size_t len, off_t offset) {
    const char* p = static_cast<const char*>(data);
    return transfer_full(len, offset, [&](size_t at, size_t step, off_t where) {
        return where < 0 ? ::write(fd, p + at, step) : ::pwrite(fd, p + at, step, where);
    });
}

}  // namespace vuv
