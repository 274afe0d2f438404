// One owned POSIX file descriptor, closed when its holder goes out of scope, so every
// early return on an error path closes it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vuv {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes ownership of fd; a negative value (a failed open) holds nothing.
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.release();
        }
        return *this;
    }
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const noexcept { return fd_; }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes now and returns 0 or the errno close() gave: a writer must check it, since
    // deferred write errors show here. The descriptor is gone either way (it is not
    // retried after EINTR: on Linux it is already closed and its number may be reused).
    int close() noexcept {
        int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

}  // namespace vuv
