#include "store/reader_mark.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace vuv::store {

namespace {

#ifdef F_OFD_SETLK
bool set_mark_lock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(READER_MARK_OFFSET);
    fl.l_len = 1;
    fl.l_pid = 0;  // required for open-file-description locks
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}
#else
bool set_mark_lock(int, short) { return false; }
#endif

}  // namespace

bool mark_reader(const File& file) {
    // A writer holds the byte only while it copies its log at close: wait that out, up to
    // about two seconds in doubling steps.
    for (int wait_ms = 1;; wait_ms *= 2) {
        if (set_mark_lock(file.fd(), F_RDLCK)) return true;
        if ((errno != EAGAIN && errno != EACCES) || wait_ms > 1024) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
}

ReaderExclusion::ReaderExclusion(const File& file) : file_(file), held_(set_mark_lock(file.fd(), F_WRLCK)) {}

ReaderExclusion::~ReaderExclusion() {
    if (held_) (void)set_mark_lock(file_.fd(), F_UNLCK);
}

}  // namespace vuv::store
