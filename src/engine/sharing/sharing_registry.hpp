// The process-wide registries through which connections of one process share built
// indexes, and the two settings that pace publication.
//
//   registry             key                       value                       emptied before
//   sidecar cache        sidecar path              stamp + decoded record      >3, key absent
//   row-count cache      (database, table, gen)    counted cells               >63, key absent
//   built-index cache    (database, table, gen)    ColIndex, IdIndex, count    >=32, key absent
//   demand register      (path, table)             time of a reader's demand   >31
//   pending publications (path, table)             -                           >31
//   publish clock        (path, table)             last attempt after commit   >31
//   serve clock          (path, table)             last service of a pending   >31
//
// Bounded by emptying wholesale: an entry that ages out is only a lost shortcut.
//
// The keys whose entries are handed to other connections as indexes or counts name the
// database by its path *and* the identity of the file (device, inode, birth time), so a
// database deleted and created again at the same path never sees the old one's entries.
//
// Thread safety: each registry has its own mutex, taken only inside its own functions;
// none calls out while holding it, so no path ever holds two of them. Callers hold their
// connection's lock, never the other way round. Values are copied in and out: indexes
// share their maps by reference (SharedMap), never deep-copied.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/indexes.hpp"
#include "engine/sharing/sharing_codec.hpp"

namespace vuv::engine::sharing {

using Clock = std::chrono::steady_clock;

struct Settings {
    std::uint64_t publish_min_interval_ms = 250;  // TORVO_INDEX_PUBLISH_MIN_INTERVAL_MS
    std::uint64_t demand_ttl_sec = 900;           // TORVO_INDEX_DEMAND_TTL_SEC
};

// An optional "+" and then only decimal digits fitting 64 bits; anything else (unset, empty,
// a sign "-", blanks) gives the fallback.
std::uint64_t parse_setting(std::optional<std::string_view> text, std::uint64_t fallback);
// Read from the environment once per process, at first use.
const Settings& settings();

// (database, table): the timing registries.
struct TableKey {
    std::string path;
    std::string table;
    auto operator<=>(const TableKey&) const = default;
};

// (database, table, generation): the registries whose values are adopted.
struct GenerationKey {
    std::string database;  // path and file identity
    std::string table;
    std::int64_t generation = 0;
    auto operator<=>(const GenerationKey&) const = default;
};

// What identifies a sidecar's content without reading it: a rename gives a new inode, so a
// rewrite is seen even within one modification-time tick.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

using SharedRecord = std::shared_ptr<const PersistedColIndexes>;

SharedRecord sidecar_cache_find(const std::string& sidecar_path, const FileStamp& stamp);
void sidecar_cache_store(const std::string& sidecar_path, const FileStamp& stamp, SharedRecord record);

std::optional<std::uint64_t> row_count_find(const GenerationKey& key);
void row_count_store(const GenerationKey& key, std::uint64_t count);

struct BuiltEntry {
    ColIndex col;
    IdIndex id;
    std::optional<std::uint64_t> row_count;
};
std::optional<BuiltEntry> built_find(const GenerationKey& key);
// How much of a column index is built: every column (the most), else the number of
// columns built one at a time by probes.
size_t col_progress(const ColIndex& col);
// Keeps an existing entry unless the offer brings a column index built further than the
// entry's, a built IdIndex where the entry has none, or a row count where the entry has
// none; then the offer replaces each part of the entry it does not make worse.
void built_offer(const GenerationKey& key, const ColIndex& col, const IdIndex& id,
                 std::optional<std::uint64_t> row_count);

void demand_record(const TableKey& key, Clock::time_point now);
// A reader recorded demand less than the demand TTL ago.
bool demand_active(const TableKey& key, Clock::time_point now);

void pending_add(const TableKey& key);
void pending_remove(const TableKey& key);
std::vector<std::string> pending_tables(std::string_view path);

enum class PaceClock { Publish, Serve };
// When the clock shows no attempt for the key within the minimum interval, records now and
// returns true; otherwise leaves it and returns false.
bool clock_claim(PaceClock clock, const TableKey& key, Clock::time_point now);

// Empties every registry (the settings stay): tests start from a clean process state.
void reset_registries_for_tests();

}  // namespace vuv::engine::sharing
