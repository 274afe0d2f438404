/*
 * Holds every process-wide registry in one never-freed Registries struct, each map guarded by its
 * own mutex that only its own functions take. Each function locks one map, looks up, inserts or
 * erases, and keeps the map bounded by emptying it wholesale once it passes a fixed size. The
 * settings are parsed once from the environment. within() provides the age test shared by the
 * demand TTL and the two pacing clocks.
 */
#include "engine/sharing/sharing_registry.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "common/env.hpp"

namespace vuv::engine::sharing {

std::uint64_t parse_setting(std::optional<std::string_view> text, std::uint64_t fallback) {
    if (!text) return fallback;
    std::string_view s = *text;
    // A lone "+" leaves the text empty, so the next check gives the fallback.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return fallback;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return fallback;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks for overflow before multiplying. For "18446744073709551616" the last step has v =
        // 1844674407370955161 and digit 6, against (UINT64_MAX - 6) / 10 = 1844674407370955160, so
        // it falls back. "18446744073709551615" still passes.
        if (v > (UINT64_MAX - digit) / 10) return fallback;
        v = v * 10 + digit;
    }
    return v;
}

const Settings& settings() {
    // A function-local static is initialised once, even under concurrent first calls, so later
    // changes to the environment are not seen.
    static const Settings s = [] {
        Settings d;
        auto read = [](const char* name, std::uint64_t fallback) {
            auto v = vuv::env_get(name);
            return parse_setting(v ? std::optional<std::string_view>(*v) : std::nullopt, fallback);
        };
        d.publish_min_interval_ms = read("TORVO_INDEX_PUBLISH_MIN_INTERVAL_MS", d.publish_min_interval_ms);
        d.demand_ttl_sec = read("TORVO_INDEX_DEMAND_TTL_SEC", d.demand_ttl_sec);
        return d;
    }();
    return s;
}

namespace {

// "less than limit has passed since then"; a limit beyond the clock's range never expires.
bool within(Clock::time_point then, Clock::time_point now, std::uint64_t limit, std::uint64_t unit_ns) {
    // A time stamped by a caller whose clock reading was later than ours counts as recent, not as
    // expired.
    if (now < then) return true;
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - then).count());
    // Here limit * unit_ns would overflow, for example a demand TTL above about 18.4e9 seconds, so
    // the limit is treated as never reached.
    if (limit > UINT64_MAX / unit_ns) return true;
    return elapsed < limit * unit_ns;
}

template <class Map>
void insert_bounded(Map& map, const typename Map::key_type& key, typename Map::mapped_type value, size_t empty_above) {
    // The map is emptied only when a new key arrives: replacing an existing key never clears it.
    // With empty_above 3, a fifth distinct path empties the four before it is stored.
    if (map.size() > empty_above && !map.contains(key)) map.clear();
    map.insert_or_assign(key, std::move(value));
}

struct SidecarEntry {
    FileStamp stamp;
    SharedRecord record;
};

struct Registries {
    std::mutex sidecar_mu;
    std::map<std::string, SidecarEntry> sidecar;

    std::mutex row_count_mu;
    std::map<GenerationKey, std::uint64_t> row_count;

    std::mutex built_mu;
    std::map<GenerationKey, BuiltEntry> built;

    std::mutex demand_mu;
    std::map<TableKey, Clock::time_point> demand;

    std::mutex pending_mu;
    std::set<TableKey> pending;

    std::mutex publish_clock_mu;
    std::map<TableKey, Clock::time_point> publish_clock;

    std::mutex serve_clock_mu;
    std::map<TableKey, Clock::time_point> serve_clock;
};

// Never destroyed: connections may still be closed by other threads while the process exits.
Registries& reg() {
    static Registries* r = new Registries();
    return *r;
}

}  // namespace

SharedRecord sidecar_cache_find(const std::string& sidecar_path, const FileStamp& stamp) {
    auto& r = reg();
    std::lock_guard lock(r.sidecar_mu);
    auto it = r.sidecar.find(sidecar_path);
    // On a stamp mismatch the stale entry is left in place until a store under the same path
    // replaces it.
    if (it == r.sidecar.end() || it->second.stamp != stamp) return nullptr;
    return it->second.record;
}

void sidecar_cache_store(const std::string& sidecar_path, const FileStamp& stamp, SharedRecord record) {
    auto& r = reg();
    std::lock_guard lock(r.sidecar_mu);
    insert_bounded(r.sidecar, sidecar_path, SidecarEntry{stamp, std::move(record)}, 3);
}

std::optional<std::uint64_t> row_count_find(const GenerationKey& key) {
    auto& r = reg();
    std::lock_guard lock(r.row_count_mu);
    auto it = r.row_count.find(key);
    if (it == r.row_count.end()) return std::nullopt;
    return it->second;
}

void row_count_store(const GenerationKey& key, std::uint64_t count) {
    auto& r = reg();
    std::lock_guard lock(r.row_count_mu);
    insert_bounded(r.row_count, key, count, 63);
}

std::optional<BuiltEntry> built_find(const GenerationKey& key) {
    auto& r = reg();
    std::lock_guard lock(r.built_mu);
    auto it = r.built.find(key);
    if (it == r.built.end()) return std::nullopt;
    return it->second;
}

size_t col_progress(const ColIndex& col) {
    // built() first: an adopted index's map is decoded only when a statement needs it.
    if (col.built()) return std::numeric_limits<size_t>::max();
    return col.map()->columns().size();
}

void built_offer(const GenerationKey& key, const ColIndex& col, const IdIndex& id,
                 std::optional<std::uint64_t> row_count) {
    auto& r = reg();
    std::lock_guard lock(r.built_mu);
    auto it = r.built.find(key);
    if (it != r.built.end()) {
        BuiltEntry& have = it->second;
        // For example, an entry holding an index with two probed columns loses to a fully built
        // one, but not to one with a single column.
        const bool better_col = col_progress(col) > col_progress(have.col);
        const bool better_id = id.built() && !have.id.built();
        const bool better_count = row_count.has_value() && !have.row_count.has_value();
        if (!better_col && !better_id && !better_count) return;
        // Every part describes the same rows (one database, table and generation), so what
        // the entry has and the offer lacks stays: a reader that built only the id index
        // must not take away the column index another published.
        have = BuiltEntry{col_progress(col) >= col_progress(have.col) ? col : have.col,
                          id.built() || !have.id.built() ? id : have.id, row_count ? row_count : have.row_count};
        return;
    }
    // Unlike insert_bounded, this branch is reached only for an absent key, so emptying at 32
    // entries never drops the key being offered.
    if (r.built.size() >= 32) r.built.clear();
    r.built.emplace(key, BuiltEntry{col, id, row_count});
}

void demand_record(const TableKey& key, Clock::time_point now) {
    auto& r = reg();
    std::lock_guard lock(r.demand_mu);
    // The map is emptied even when the key is already present, so refreshing one table's demand
    // can drop every other table's demand.
    if (r.demand.size() > 31) r.demand.clear();
    r.demand.insert_or_assign(key, now);
}

bool demand_active(const TableKey& key, Clock::time_point now) {
    auto& r = reg();
    std::lock_guard lock(r.demand_mu);
    auto it = r.demand.find(key);
    // The TTL is in seconds, so the unit is 1e9 ns.
    return it != r.demand.end() && within(it->second, now, settings().demand_ttl_sec, 1'000'000'000);
}

void pending_add(const TableKey& key) {
    auto& r = reg();
    std::lock_guard lock(r.pending_mu);
    if (r.pending.size() > 31) r.pending.clear();
    r.pending.insert(key);
}

void pending_remove(const TableKey& key) {
    auto& r = reg();
    std::lock_guard lock(r.pending_mu);
    r.pending.erase(key);
}

std::vector<std::string> pending_tables(std::string_view path) {
    auto& r = reg();
    std::lock_guard lock(r.pending_mu);
    std::vector<std::string> out;
    // Keys are compared with the exact path string, so another spelling of the same database's
    // path finds nothing.
    for (const auto& k : r.pending) {
        if (k.path == path) out.push_back(k.table);
    }
    return out;
}

bool clock_claim(PaceClock clock, const TableKey& key, Clock::time_point now) {
    auto& r = reg();
    // The mutex and the map are picked from the same clock, so each map is only touched under its
    // own lock.
    auto& mu = clock == PaceClock::Publish ? r.publish_clock_mu : r.serve_clock_mu;
    auto& map = clock == PaceClock::Publish ? r.publish_clock : r.serve_clock;
    std::lock_guard lock(mu);
    auto it = map.find(key);
    // A refused claim leaves the stored time alone, so the interval runs from the last successful
    // claim. With 250 ms, claims at 0, 100 and 260 ms give true, false and true.
    if (it != map.end() && within(it->second, now, settings().publish_min_interval_ms, 1'000'000)) return false;
    if (map.size() > 31) map.clear();
    map.insert_or_assign(key, now);
    return true;
}

void reset_registries_for_tests() {
    auto& r = reg();
    // Each registry under its own lock, one at a time, as every other caller takes them.
    auto clear = [](auto& mu, auto& registry) {
        std::lock_guard lock(mu);
        registry.clear();
    };
    clear(r.sidecar_mu, r.sidecar);
    clear(r.row_count_mu, r.row_count);
    clear(r.built_mu, r.built);
    clear(r.demand_mu, r.demand);
    clear(r.pending_mu, r.pending);
    clear(r.publish_clock_mu, r.publish_clock);
    clear(r.serve_clock_mu, r.serve_clock);
}

}  // namespace vuv::engine::sharing
