// How a writer knows whether readers in other processes are looking at its database.
//
// Readers take no lock that could stop the writer, but each read-only pager holds a shared
// open-file-description lock (fcntl F_OFD_SETLK) on one byte of the main file far past any
// page, for as long as it is open. A writer closing cleanly copies its write-ahead log into
// the main file only when it can take that byte exclusively: a checkpoint would invalidate
// every reader's snapshot, and a reader's view stays put until it asks to move. While the
// writer holds the byte, a reader opening waits for the copy to end (a bounded wait; past
// it the reader goes on unmarked, and the snapshot fences still keep it consistent).
//
// The lock belongs to the open file description, not the process: a reader and a writer in
// one process see each other, and closing the reader's file drops its mark. The byte lies
// past the largest possible database (2^32 pages of 8192 bytes), so no data is locked, and
// the lock is independent of the writer's whole-file flock. Where the system lacks these
// locks, readers are never seen and the writer never checkpoints at close.
#pragma once

#include <cstdint>

#include "store/file_io.hpp"

namespace vuv::store {

inline constexpr uint64_t READER_MARK_OFFSET = uint64_t{1} << 50;

// A read-only pager's mark; false when it could not be taken (unsupported, or a writer's
// close kept it for longer than the wait).
bool mark_reader(const File& file);

// The writer's exclusive hold on the mark while it copies the log at close.
class ReaderExclusion {
public:
    // Taken only when no reader holds the mark; never waits.
    explicit ReaderExclusion(const File& file);
    ~ReaderExclusion();
    ReaderExclusion(const ReaderExclusion&) = delete;
    ReaderExclusion& operator=(const ReaderExclusion&) = delete;
    explicit operator bool() const { return held_; }

private:
    const File& file_;
    bool held_ = false;
};

}  // namespace vuv::store
