/*
 * Keeps the schema history and per-table counters in a B-tree rooted at MetaTable::ROOT_PAGE. Each
 * record holds three values, the first a text kind: "ddl" (sequence, statement text), "root"
 * (table, page), "colgen" (table, generation) or "hwm" (table, label mark). open makes sure the
 * tree exists, and replay reads every record to rebuild the Catalog and the root map and to fill
 * the caches. Later writes add or overwrite records through in_write, which joins the caller's
 * transaction or runs its own. The caches (next DDL sequence, generations, label marks and their
 * records' tree keys) have to match the tree, and forget_cached_rows drops them so the next call
 * rereads.
 */
#include "engine/schema/meta.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "common/quoted.hpp"
#include "engine/sql/parser.hpp"
#include "engine/schema/txn_guard.hpp"
#include "store/btree/cursor.hpp"
#include "store/btree/page.hpp"
#include "store/codec.hpp"
#include "store/store.hpp"

namespace vuv::engine {

namespace {

using vuv::store::Store;
using vuv::store::StoreError;

// is_kind recognises a record only when it has exactly three values and the first is one of these
// texts.
constexpr std::string_view KIND_DDL = "ddl";
constexpr std::string_view KIND_ROOT = "root";
constexpr std::string_view KIND_COLGEN = "colgen";
constexpr std::string_view KIND_HWM = "hwm";

// Storage failures of the metadata table carry its own prefix. Damaged bytes (a checksum,
// freelist, structure or bounds failure) keep their kind, so they raise the corruption
// error like damage anywhere else in the file; a snapshot-fence failure keeps its kind too:
// a reader has to be able to tell "refresh and retry" from damage.
EngineError meta_error(const StoreError& e) {
    switch (e.kind()) {
        case StoreError::Kind::SnapshotFence:
        case StoreError::Kind::CrcMismatch:
        case StoreError::Kind::FreelistCorruption:
        case StoreError::Kind::Integrity:
        case StoreError::Kind::PageOutOfBounds: return EngineError::from_store(e);
        // Every other kind becomes a general error carrying the store's message after the prefix.
        default: return EngineError::general("meta-table storage error: " + e.message());
    }
}

// A limit of the metadata table reached: no damage, so not the corruption error.
EngineError meta_limit(std::string_view what) {
    // Carries the same prefix as meta_error but stays a general error.
    return EngineError::general("meta-table storage error: integrity violation: " + std::string(what));
}

template <class T>
EngineResult<T> meta_try(vuv::store::StoreResult<T> r) {
    return from_store(std::move(r), meta_error);
}

bool is_kind(const std::vector<Value>& row, std::string_view kind) {
    return row.size() == 3 && row[0].is_text() && row[0].as_text() == kind;
}

// A metadata row of one of the four known shapes, with its tree key.
struct MetaRow {
    // The record's tree key, needed to overwrite or remove that record later.
    std::int64_t key;
    std::vector<Value> values;
};

// One ascending walk of the tree; every record is decoded (a damaged one is an error).
EngineResult<std::vector<MetaRow>> read_keyed_rows(Store& store) {
    std::vector<MetaRow> rows;
    std::optional<StoreError> bad_record;
    auto scanned = store.tree(MetaTable::ROOT_PAGE)
                       .scan_cells_with(
                           [&](std::int64_t key,
                               std::span<const std::uint8_t> value) -> vuv::store::StoreResult<vuv::store::Visit> {
                               auto decoded = vuv::store::decode_record(value, 0);
                               if (!decoded) {
                                   bad_record = decoded.error();
                                   return vuv::store::Visit::Stop;
                               }
                               rows.push_back(MetaRow{key, std::move(decoded->values)});
                               return vuv::store::Visit::Continue;
                           });
    if (!scanned) return fail(meta_error(scanned.error()));
    if (bad_record) return fail(meta_error(*bad_record));
    // Rows come in ascending key order.
    return rows;
}

// The key and value of the table's row of the given kind (the last one when several).
EngineResult<std::optional<std::pair<std::int64_t, std::int64_t>>> find_table_row(Store& store, std::string_view kind,
                                                                                  std::string_view table) {
    // Reads the whole tree on each call, so its cost grows with the history. A record whose third
    // value is not an integer is skipped, and since the scan ascends, the highest key wins.
    auto rows = VUV_TRY(read_keyed_rows(store));
    std::optional<std::pair<std::int64_t, std::int64_t>> found;
    for (const auto& r : rows) {
        if (!is_kind(r.values, kind)) continue;
        if (!r.values[1].is_text() || r.values[1].as_text() != table || !r.values[2].is_integer()) continue;
        found = std::pair{r.key, r.values[2].as_integer()};
    }
    return found;
}

// One past the highest integer sequence among "ddl" records, or 0 when there is none; records with
// a non-integer sequence are ignored. For example, sequences 0, 1 and 4 give 5.
std::int64_t next_ddl_seq(const std::vector<MetaRow>& rows) {
    std::optional<std::int64_t> max;
    for (const auto& r : rows) {
        if (!is_kind(r.values, KIND_DDL) || !r.values[1].is_integer()) continue;
        max = std::max(max.value_or(std::numeric_limits<std::int64_t>::min()), r.values[1].as_integer());
    }
    return max ? *max + 1 : 0;
}

// Runs work in the caller's transaction, or in one of its own that it commits, rolling
// it back when anything fails; store errors of begin and commit carry the table's prefix.
template <class Work>
EngineResult<void> in_write(Store& store, bool in_transaction, Work&& work) {
    // meta_error maps the store errors of begin and commit.
    return TxnGuard::run(store, in_transaction, std::forward<Work>(work), meta_error);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

EngineResult<MetaTable> MetaTable::open(Store& store) {
    MetaTable meta;
    auto page = store.pager().read_page(ROOT_PAGE);
    if (page) {
        // A recognised page kind means the tree already exists.
        if (vuv::store::btree::page_kind(*page)) return meta;
        // Only a page that was never written is made a tree. Any other content is damage,
        // and overwriting it would silently throw away the database's whole schema.
        if (!all_zero(std::span(*page).first(vuv::store::btree::USABLE_END))) {
            return fail(meta_error(StoreError::integrity("page 3 is neither a tree page nor uninitialised (type byte " +
                                                         std::to_string((*page)[0]) + ")")));
        }
    } else if (page.error().kind() != StoreError::Kind::PageOutOfBounds) {
        return fail(meta_error(page.error()));
    }
    // Reached only when the page lies beyond the file or is blank.
    if (store.pager().is_read_only()) {
        // A reader cannot create the tree; until a writer does, the database is empty.
        meta.uninitialised_ = true;
        return meta;
    }
    // false makes in_write run its own transaction, committed before open returns.
    VUV_CHECK(in_write(store, false, [&]() -> EngineResult<void> {
        // A file whose reserved pages were never allocated grows to hold page 3.
        while (VUV_TRY(meta_try(store.db_size())) < ROOT_PAGE) VUV_CHECK(meta_try(store.pager().extend_file()));
        return meta_try(vuv::store::btree::init_root_leaf(store.pager(), ROOT_PAGE));
    }));
    return meta;
}

// Returns the highest key plus one, never less than 1. An empty or uninitialised tree gives 1, and
// max key 7 gives 8. A maximum of INT64_MAX fails instead of wrapping.
EngineResult<std::int64_t> MetaTable::next_key(Store& store) {
    if (uninitialised_) return std::int64_t{1};
    auto max = VUV_TRY(meta_try(store.tree(ROOT_PAGE).max_key()));
    if (!max) return std::int64_t{1};
    if (*max == std::numeric_limits<std::int64_t>::max()) {
        return fail(meta_limit("meta-table keys exhausted"));
    }
    return std::max<std::int64_t>(*max + 1, 1);
}

EngineResult<std::vector<std::vector<Value>>> MetaTable::read_rows(Store& store) {
    if (uninitialised_) return std::vector<std::vector<Value>>{};
    auto keyed = VUV_TRY(read_keyed_rows(store));
    std::vector<std::vector<Value>> rows;
    rows.reserve(keyed.size());
    // Keys are dropped; values stay in ascending key order.
    for (auto& r : keyed) rows.push_back(std::move(r.values));
    return rows;
}

// bump_col_generation, write_label and carry_table_rows pass the key of an existing record here to
// rewrite it in place.
EngineResult<void> MetaTable::write_row_at(Store& store, std::int64_t key, Value a, Value b, Value c) {
    const std::vector<Value> values{std::move(a), std::move(b), std::move(c)};
    const auto bytes = vuv::store::encode_record(values);
    return meta_try(store.tree(ROOT_PAGE).insert(key, bytes));
}

EngineResult<void> MetaTable::append_row(Store& store, Value a, Value b, Value c, bool in_transaction) {
    return in_write(store, in_transaction, [&]() -> EngineResult<void> {
        // The key is chosen inside the transaction, so it accounts for records written earlier in
        // the same transaction.
        const std::int64_t key = VUV_TRY(next_key(store));
        return write_row_at(store, key, std::move(a), std::move(b), std::move(c));
    });
}

EngineResult<std::int64_t> MetaTable::next_ddl_sequence(Store& store) {
    // A miss reads the whole tree once. The value is cached without being advanced; callers
    // advance it only after their write succeeds, so a failed write leaves the number free.
    if (next_ddl_seq_) return *next_ddl_seq_;
    const auto rows = uninitialised_ ? std::vector<MetaRow>{} : VUV_TRY(read_keyed_rows(store));
    const std::int64_t seq = next_ddl_seq(rows);
    next_ddl_seq_ = seq;
    return seq;
}

EngineResult<void> MetaTable::record_ddl(Store& store, std::string_view text, bool in_transaction) {
    std::int64_t seq = 0;
    // seq is captured inside the lambda, and next_ddl_seq_ moves past it only once in_write has
    // succeeded.
    VUV_CHECK(in_write(store, in_transaction, [&]() -> EngineResult<void> {
        seq = VUV_TRY(next_ddl_sequence(store));
        // true: already inside in_write, so no second transaction is opened.
        return append_row(store, text_value(std::string(KIND_DDL)), int_value(seq), text_value(std::string(text)),
                          true);
    }));
    next_ddl_seq_ = seq + 1;
    return {};
}

EngineResult<void> MetaTable::record_root(Store& store, std::string_view table, std::uint32_t page,
                                          bool in_transaction) {
    // Adds a new record each time; replay keeps the last one per table, in key order.
    return append_row(store, text_value(std::string(KIND_ROOT)), text_value(std::string(table)), int_value(page),
                      in_transaction);
}

EngineResult<void> MetaTable::replay(Store& store, Catalog& catalog, RootsMap& roots) {
    const auto rows = uninitialised_ ? std::vector<MetaRow>{} : VUV_TRY(read_keyed_rows(store));
    // The sequence cache is reset from the rows being replayed.
    next_ddl_seq_ = next_ddl_seq(rows);

    struct Ddl {
        std::int64_t seq;
        std::string text;
    };
    std::vector<Ddl> history;
    std::vector<std::pair<std::string, std::int64_t>> root_rows;
    for (const auto& r : rows) {
        const auto& v = r.values;
        if (is_kind(v, KIND_DDL)) {
            // A "ddl" record whose text is not text is skipped; a non-integer sequence sorts as 0.
            if (!v[2].is_text()) continue;
            history.push_back(Ddl{v[1].is_integer() ? v[1].as_integer() : 0, v[2].as_text()});
        } else if (is_kind(v, KIND_ROOT)) {
            if (v[1].is_text() && v[2].is_integer()) root_rows.emplace_back(v[1].as_text(), v[2].as_integer());
        } else if (is_kind(v, KIND_COLGEN)) {
            if (!v[1].is_text() || !v[2].is_integer()) continue;
            // Later records overwrite earlier ones in the caches, together with the key needed to
            // rewrite them.
            generations_.insert_or_assign(v[1].as_text(), v[2].as_integer());
            generation_keys_.insert_or_assign(v[1].as_text(), r.key);
        } else if (is_kind(v, KIND_HWM)) {
            if (!v[1].is_text() || !v[2].is_integer()) continue;
            label_marks_.insert_or_assign(v[1].as_text(), v[2].as_integer());
            label_keys_.insert_or_assign(v[1].as_text(), r.key);
        }
    }
    // Stable, so records with equal sequences keep their key order.
    std::stable_sort(history.begin(), history.end(), [](const Ddl& a, const Ddl& b) { return a.seq < b.seq; });

    const bool destructive = std::any_of(history.begin(), history.end(),
                                         [](const Ddl& d) { return ddl_is_destructive(d.text); });
    std::set<std::string, std::less<>> applied;
    for (const auto& d : history) {
        // Without DROP or RENAME in the history, a repeated text is redundant and is replayed
        // once; for example, "CREATE TABLE t(a)" recorded twice is applied once. With one, a
        // CREATE after a DROP must run again, so every record is replayed.
        if (!destructive && !applied.insert(d.text).second) continue;
        // A text that fails to parse stops the replay with the parse error.
        const Stmt stmt = VUV_TRY(parse(d.text));
        auto r = catalog.apply_ddl(stmt);
        // Duplicate-column failures, such as an ADD COLUMN replayed twice, are tolerated by
        // matching the message prefix; any other failure aborts the replay.
        if (!r && r.error().message().rfind("duplicate column name", 0) != 0) return fail(r.error());
    }

    for (const auto& [table, page] : root_rows) {
        // A page number that no tree can have is a row of an unknown shape.
        if (page < 1 || page > std::numeric_limits<std::uint32_t>::max()) continue;
        // The last root record per table, in key order, wins.
        roots.insert_or_assign(table, static_cast<std::uint32_t>(page));
        if (catalog.has_table(table)) catalog.set_rootpage(table, static_cast<std::uint64_t>(page));
        // Generation 0 is set only where no "colgen" record was read.
        generations_.try_emplace(table, 0);
    }
    // Root entries of tables the replayed catalog lacks, such as dropped ones, are removed from
    // roots.
    std::erase_if(roots, [&](const auto& entry) { return !catalog.has_table(entry.first); });
    return {};
}

EngineResult<std::uint32_t> MetaTable::create_table_scoped(Store& store, Catalog& catalog, RootsMap& roots,
                                                           const DdlStmt& ddl, std::string_view text,
                                                           bool in_transaction) {
    const std::optional<CreateTarget>& target = ddl.target;
    if (ddl.kind != DdlKind::CreateTable || !target)
        return fail(EngineError::general("cannot extract table name from DDL: " + vuv::quoted(text)));
    // roots, not the catalog, decides whether the table exists. For example, IF NOT EXISTS for a
    // table at page 7 returns 7 and writes nothing.
    if (auto it = roots.find(target->name); it != roots.end()) {
        if (target->if_not_exists) return it->second;
        return fail(EngineError::general("table " + target->name + " already exists"));
    }

    // The statement is applied to the catalog before anything is written: a text the
    // catalog refuses (which leaves it unchanged) must never reach the history, where every
    // later open would replay it and fail. Should the write fail, the table's entry is put
    // back as it was. Only that entry is saved, and the sequence number comes from a cached
    // mark, so a CREATE TABLE costs the same however long the history already is.
    const Catalog::TableSnapshot before = catalog.snapshot_table(target->name);
    VUV_CHECK(catalog.apply_ddl(ddl));

    std::uint32_t page = 0;
    std::int64_t seq = 0;
    auto written = in_write(store, in_transaction, [&]() -> EngineResult<void> {
        seq = VUV_TRY(next_ddl_sequence(store));
        page = VUV_TRY(meta_try(store.create_tree()));
        VUV_CHECK(
            append_row(store, text_value(std::string(KIND_DDL)), int_value(seq), text_value(std::string(text)), true));
        // The DDL record is written before the root record, both inside the same in_write call.
        return record_root(store, target->name, page, true);
    });
    if (!written) {
        // The catalog goes back to its snapshot, and next_ddl_seq_ is not advanced, so a retry
        // reuses the number.
        catalog.restore_table(before);
        return fail(std::move(written).error());
    }
    next_ddl_seq_ = seq + 1;

    // The catalog root page and roots change only after the write has succeeded.
    catalog.set_rootpage(target->name, page);
    roots.insert_or_assign(target->name, page);
    return page;
}

// Removes the later copies of identical DDL texts, keeping the first by sequence, and returns how
// many it removed. For example, texts A, B, A remove the third. Any destructive text makes it a
// no-op returning 0, for the reason replay gives.
EngineResult<std::uint64_t> MetaTable::compact_ddl_history(Store& store) {
    if (uninitialised_) return std::uint64_t{0};
    const auto rows = VUV_TRY(read_keyed_rows(store));
    struct Ddl {
        std::int64_t seq;
        std::int64_t key;
        // Points into rows, which lives until the function returns.
        const std::string* text;
    };
    std::vector<Ddl> history;
    for (const auto& r : rows) {
        if (is_kind(r.values, KIND_DDL) && r.values[1].is_integer() && r.values[2].is_text())
            history.push_back(Ddl{r.values[1].as_integer(), r.key, &r.values[2].as_text()});
    }
    if (std::any_of(history.begin(), history.end(), [](const Ddl& d) { return ddl_is_destructive(*d.text); }))
        return std::uint64_t{0};
    std::stable_sort(history.begin(), history.end(), [](const Ddl& a, const Ddl& b) { return a.seq < b.seq; });
    std::set<std::string_view> seen;
    std::vector<std::int64_t> repeated;
    for (const auto& d : history) {
        if (!seen.insert(*d.text).second) repeated.push_back(d.key);
    }
    if (repeated.empty()) return std::uint64_t{0};
    // The highest sequence may be among those removed, so the cache is dropped and recounted on
    // the next call.
    next_ddl_seq_.reset();
    // Always runs in a transaction of its own.
    VUV_CHECK(in_write(store, false, [&]() -> EngineResult<void> {
        for (std::int64_t key : repeated) VUV_CHECK(meta_try(store.tree(ROOT_PAGE).remove(key)));
        return {};
    }));
    return static_cast<std::uint64_t>(repeated.size());
}

EngineResult<std::int64_t> MetaTable::col_generation(Store& store, std::string_view table) {
    if (auto it = generations_.find(table); it != generations_.end()) return it->second;
    if (uninitialised_) return std::int64_t{0};
    const auto row = VUV_TRY(find_table_row(store, KIND_COLGEN, table));
    // An absent record gives 0 and is not cached, so the next call scans again.
    if (!row) return std::int64_t{0};
    generations_.insert_or_assign(std::string(table), row->second);
    generation_keys_.insert_or_assign(std::string(table), row->first);
    return row->second;
}

// Adds one to the generation and fails at INT64_MAX. Reusing the record's key keeps a single
// "colgen" record per table.
EngineResult<void> MetaTable::bump_col_generation(Store& store, std::string_view table) {
    const std::int64_t current = VUV_TRY(col_generation(store, table));
    if (current == std::numeric_limits<std::int64_t>::max()) {
        return fail(meta_limit("column generation of a table exhausted"));
    }
    const std::int64_t next = current + 1;
    auto key_it = generation_keys_.find(table);
    const std::int64_t key = key_it != generation_keys_.end() ? key_it->second : VUV_TRY(next_key(store));
    VUV_CHECK(write_row_at(store, key, text_value(std::string(KIND_COLGEN)), text_value(std::string(table)),
                           int_value(next)));
    generations_.insert_or_assign(std::string(table), next);
    generation_keys_.insert_or_assign(std::string(table), key);
    return {};
}

// Always rereads the tree. An absent record erases the cached entries, so the cache matches the
// tree.
EngineResult<void> MetaTable::load_label(Store& store, std::string_view table) {
    const auto row = VUV_TRY(find_table_row(store, KIND_HWM, table));
    if (!row) {
        label_marks_.erase(std::string(table));
        label_keys_.erase(std::string(table));
        return {};
    }
    label_marks_.insert_or_assign(std::string(table), row->second);
    label_keys_.insert_or_assign(std::string(table), row->first);
    return {};
}

// Overwrites the table's existing record, or takes a new key. The cache changes only after
// in_write has succeeded.
EngineResult<void> MetaTable::write_label(Store& store, std::string_view table, std::int64_t value,
                                          bool in_transaction) {
    std::int64_t key = 0;
    VUV_CHECK(in_write(store, in_transaction, [&]() -> EngineResult<void> {
        auto key_it = label_keys_.find(table);
        key = key_it != label_keys_.end() ? key_it->second : VUV_TRY(next_key(store));
        return write_row_at(store, key, text_value(std::string(KIND_HWM)), text_value(std::string(table)),
                            int_value(value));
    }));
    label_marks_.insert_or_assign(std::string(table), value);
    label_keys_.insert_or_assign(std::string(table), key);
    return {};
}

// Stores the next label as the new mark and returns it; for example, mark 41 gives 42.
// own_transaction is inverted into in_write's in_transaction flag.
EngineResult<std::int64_t> MetaTable::bump_vec_label(Store& store, std::string_view table, bool own_transaction) {
    const std::int64_t label = VUV_TRY(peek_vec_label(store, table));
    VUV_CHECK(write_label(store, table, label, !own_transaction));
    return label;
}

EngineResult<std::int64_t> MetaTable::peek_vec_label(Store& store, std::string_view table) {
    // Loaded on a miss as well, so a table whose mark this object has not seen yet (or
    // whose caches were dropped) never starts over at 1 and repeats a label.
    if (!label_marks_.contains(table) && !uninitialised_) VUV_CHECK(load_label(store, table));
    auto it = label_marks_.find(table);
    const std::int64_t current = it != label_marks_.end() ? it->second : 0;
    if (current == std::numeric_limits<std::int64_t>::max()) {
        return fail(EngineError::general("vec_label overflow: the label mark of table " + std::string(table) + " is " +
                                         std::to_string(current) + ", so no new label can be assigned"));
    }
    // A table with no mark counts as 0, so its first label is 1. Nothing is written here.
    return current + 1;
}

// Always reloads the mark from the tree and only ever raises it. For example, with 10 stored,
// value 5 writes nothing and value 12 writes 12, in a transaction of its own.
EngineResult<void> MetaTable::set_vec_label_hwm(Store& store, std::string_view table, std::int64_t value) {
    if (!uninitialised_) VUV_CHECK(load_label(store, table));
    auto it = label_marks_.find(table);
    const std::int64_t stored = it != label_marks_.end() ? it->second : 0;
    if (stored >= value) return {};
    return write_label(store, table, value, false);
}

EngineResult<void> MetaTable::raise_vec_label_hwm(Store& store, std::string_view table, std::int64_t value,
                                                  bool in_transaction) {
    // Reads the cache first and loads only on a miss.
    if (!label_marks_.contains(table) && !uninitialised_) VUV_CHECK(load_label(store, table));
    auto it = label_marks_.find(table);
    const std::int64_t current = it != label_marks_.end() ? it->second : 0;
    if (current >= value) return {};
    return write_label(store, table, value, in_transaction);
}

// Makes to's mark the larger of both tables' marks. to's generation is raised to at least from's
// and then bumped once, so it ends above both. For example, from 3 and to 1 give 4; from 1 and to
// 5 give 6.
EngineResult<void> MetaTable::carry_table_rows(Store& store, std::string_view from, std::string_view to) {
    if (from == to) return {};
    if (!uninitialised_) {
        VUV_CHECK(load_label(store, from));
        VUV_CHECK(load_label(store, to));
    }
    auto mark_of = [&](std::string_view table) {
        auto it = label_marks_.find(table);
        return it != label_marks_.end() ? it->second : 0;
    };
    const std::int64_t mark = std::max(mark_of(from), mark_of(to));
    // true: the label is written inside the caller's transaction.
    if (mark > mark_of(to)) VUV_CHECK(write_label(store, to, mark, true));
    const std::int64_t from_gen = VUV_TRY(col_generation(store, from));
    const std::int64_t to_gen = VUV_TRY(col_generation(store, to));
    if (from_gen > to_gen) {
        // Raised to from_gen first, then bumped once more below.
        auto key_it = generation_keys_.find(to);
        const std::int64_t key = key_it != generation_keys_.end() ? key_it->second : VUV_TRY(next_key(store));
        VUV_CHECK(write_row_at(store, key, text_value(std::string(KIND_COLGEN)), text_value(std::string(to)),
                               int_value(from_gen)));
        generations_.insert_or_assign(std::string(to), from_gen);
        generation_keys_.insert_or_assign(std::string(to), key);
    }
    return bump_col_generation(store, to);
}

// uninitialised_ is kept; every other cache is refilled from the tree on its next use.
void MetaTable::forget_cached_rows() {
    next_ddl_seq_.reset();
    label_marks_.clear();
    label_keys_.clear();
    generations_.clear();
    generation_keys_.clear();
}

// Skips leading ASCII white space, collapses runs of it into one space and uppercases ASCII
// letters. For example, "  alter  table t\nrename to u" becomes "ALTER TABLE T RENAME TO U" and
// counts as destructive. Any DROP statement counts. ALTER TABLE counts when " DROP " or " RENAME "
// appears anywhere in its text.
bool ddl_is_destructive(std::string_view text) {
    std::string norm;
    norm.reserve(text.size());
    size_t i = 0;
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    for (; i < text.size(); ++i) {
        if (is_ascii_space(text[i])) {
            if (norm.empty() || norm.back() != ' ') norm.push_back(' ');
        } else {
            char c = text[i];
            norm.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        }
    }
    if (norm.starts_with("DROP ")) return true;
    return norm.size() >= 11 && norm.starts_with("ALTER TABLE") &&
           (norm.find(" DROP ") != std::string::npos || norm.find(" RENAME ") != std::string::npos);
}

}  // namespace vuv::engine
