// Named points inside the commit, checkpoint and recovery sequences where the crash tests
// kill the process. With no hook installed (always, outside those tests) a point costs one
// relaxed atomic load.
#pragma once

#include <atomic>

namespace vuv::store {

enum class CrashPoint : int {
    JournalRecordsWritten,      // records and checksum written, not yet flushed
    JournalRecordsSynced,       // first journal flush done, count not yet written
    JournalCountWritten,        // count written, second flush not done
    JournalHot,                 // second journal flush done, database untouched
    DbPagesHalfWritten,         // part of the new images are in the database file
    DbPagesWritten,             // all new images written, database not flushed
    DbSynced,                   // database flushed, journal still present
    JournalCleared,             // zero count written over the journal header, not flushed
    WalFramesHalfWritten,       // some frames of a commit written (no commit frame yet)
    WalFramesWritten,           // every frame written, log not flushed
    WalSynced,                  // log flushed, bookkeeping not yet updated
    CheckpointHalfCopied,       // part of the logged pages copied into the database
    CheckpointCopied,           // all copied, database not flushed
    CheckpointSynced,           // database flushed, log not yet reset
    CheckpointHeaderRewritten,  // new log header written over the old, old frames not cut off
    RecoveryHalfWritten,        // recovery has written part of its images
};

using CrashHook = void (*)(CrashPoint);

namespace detail {
inline std::atomic<CrashHook> g_crash_hook{nullptr};
}

inline void set_crash_hook(CrashHook hook) { detail::g_crash_hook.store(hook, std::memory_order_relaxed); }

// True while the crash tests have a hook installed: a sequence that would otherwise do
// in one step what a point divides (a commit's frames written with one call) splits it.
inline bool crash_hook_installed() { return detail::g_crash_hook.load(std::memory_order_relaxed) != nullptr; }

inline void crash_point(CrashPoint p) {
    if (CrashHook h = detail::g_crash_hook.load(std::memory_order_relaxed)) h(p);
}

}  // namespace vuv::store
