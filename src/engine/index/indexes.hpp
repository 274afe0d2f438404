// The in-memory indexes a connection keeps per table; tables have no index trees in the
// store. Each is created empty, built by one scan of the table's tree on first use, kept
// in step by the executor after every successful commit, and dropped wholesale by the
// connection whenever it might be stale. Maps are SharedMaps, so handing a built index to
// another connection or a process-wide registry shares it until someone writes.
//
//   IdIndex          digest of the column "id" -> every row key holding it (DigestMultimap;
//                    the ids stay in the rows, which settle a lookup's candidates)
//   ColIndex         (column, value) -> row keys, for the table's indexed columns: per
//                    column, numbers as ordered records and texts in a KeyMultimap
//   OrderedColIndex  order key of one column -> ascending row keys (one bucket per key;
//                    numbers as records in shared chunks, see OrderedBuckets)
//   ConflictIndex    conflict key -> every row key holding it, for INSERT conflict handling
//
// Builds read a table a leaf at a time, a large table in two runs on both cores (see
// run_build.hpp), decode only the columns they index, and count every visited cell in the
// store's cells-visited counter; what they build is the same, row key for row key, as one
// scan would give. Maintenance calls on an index that is not built do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/sql/ast.hpp"
#include "engine/index/digest_multimap.hpp"
#include "engine/types/error.hpp"
#include "engine/index/key_multimap.hpp"
#include "engine/index/ordered_buckets.hpp"
#include "engine/types/row.hpp"
#include "engine/schema/rowcodec.hpp"
#include "engine/index/shared_map.hpp"
#include "engine/types/sort_key.hpp"
#include "engine/types/value.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

// The key under which a value is posted: "i<n>", "f<bits>", "t<text>", "b<hex>"; none for
// Null. Equality through a ColIndex is equality of type and bits.
std::optional<std::string> scalar_index_tag(const Value& v);

// Where a built index's map comes from when it is decoded on first use instead of when it
// is adopted (a sidecar's section): one source is shared by every holder of the index, in
// any connection and thread, and decodes at most once.
template <class MapT>
class MapSource {
public:
    virtual ~MapSource() = default;
    // The decoded map, the same one for every caller, or nullopt when the bytes do not hold
    // one (then the holder is not built and builds from the table as usual). Thread-safe.
    virtual std::optional<SharedMap<MapT>> decoded() = 0;
};

// The state every lazily built index shares: its map (shared until written), whether it
// has been built, and, for an index adopted built but not decoded yet, the source its map
// comes from. Reading or writing the map decodes it first; built() alone does not, so an
// adopted index reads as built without paying for its map until a statement uses it.
// Handing the map to another holder or dropping it is the same for all.
template <class MapT>
class BuiltMap {
public:
    using Map = MapT;

    bool built() const { return built_; }
    // Whether the map still waits for its source (adopted and not used yet).
    bool deferred() const { return pending_ != nullptr; }
    const SharedMap<Map>& map() const {
        resolve();
        return map_;
    }
    // Installs an adopted map (sharing it) with the given built flag.
    void install(SharedMap<Map> map, bool built) {
        map_ = std::move(map);
        built_ = built;
        pending_.reset();
    }
    // Installs a built index whose map is decoded from source on first use.
    void install_deferred(std::shared_ptr<MapSource<Map>> source) {
        map_.clear();
        built_ = true;
        pending_ = std::move(source);
    }
    // The map for upkeep that files many rows at once (copied first when shared), built or
    // not: the caller checks built() (or, for a column index, which columns are).
    Map& map_for_upkeep() { return map_mut(); }
    // Empties the map and clears built.
    void invalidate() {
        map_.clear();
        built_ = false;
        pending_.reset();
    }

protected:
    // For private_copy: this index's map, no longer shared with other's, and its flag. A
    // map still waiting for its source stays waiting: the decoded map is shared with the
    // source, so the first write copies it.
    void copy_state_from(const BuiltMap& other) {
        map_ = other.map_.private_copy();
        built_ = other.built_;
        pending_ = other.pending_;
    }
    // Takes the map from its source, once; a source that fails leaves the index not built.
    void resolve() const {
        if (!pending_) return;
        auto source = std::move(pending_);
        pending_.reset();
        if (auto m = source->decoded()) {
            map_ = std::move(*m);
        } else {
            map_.clear();
            built_ = false;
        }
    }
    Map& map_mut() {
        resolve();
        return map_.mut();
    }

    // Mutable only for resolve(), which turns a deferred map into the same map decoded.
    mutable SharedMap<Map> map_;
    mutable bool built_ = false;
    mutable std::shared_ptr<MapSource<Map>> pending_;
};

// Every row whose "id" is Text is found: a repeated id keeps one entry per row holding it.
// The ids themselves stay in the rows (the map keeps a digest of each), so lookups name
// candidates: every holder of the id, and, once in a long while, a row whose id shares its
// digest. Callers read the rows they find and keep those whose id matches.
class IdIndex : public BuiltMap<DigestMultimap> {
public:
    using Entries = std::vector<std::pair<std::string, RowKey>>;

    EngineResult<void> ensure_built(vuv::store::Store& store, std::uint32_t root,
                                    const std::vector<std::string>& table_columns);
    // The greatest candidate for id.
    std::optional<RowKey> lookup(std::string_view id) const;
    // Every candidate for id, ascending.
    std::vector<RowKey> lookup_all(std::string_view id) const;
    // Rows beyond the first of their digest: 0 means no id is held twice.
    size_t repeats() const { return map()->repeats(); }
    // The (id, row key) pairs of the table, read from its rows in key order (every cell
    // counted as visited): what a file of the index holds.
    static EngineResult<Entries> entries(vuv::store::Store& store, std::uint32_t root,
                                         const std::vector<std::string>& table_columns);
    void insert(std::string_view id, RowKey key);  // only when built; adds the holder
    void remove(std::string_view id);              // only when built; every holder of id
    void remove(std::string_view id, RowKey key);  // only when built; that holder alone

    IdIndex private_copy() const;
};

struct PostingKey {
    std::string column;
    std::string tag;
    bool operator==(const PostingKey&) const = default;
};

// The bytes under which a ColIndex files a value: its tag's letter and then the value's
// exact contents (8 bytes of an Integer or of a Real's bit pattern, the text, the blob).
// One-to-one with the tag, and with no decimal or hex rendering on the hot paths. False
// (out left empty) for Null, which is never posted.
bool posting_key_bytes(const Value& v, std::string& out);
// The number record (row key given) of a number's key bytes; nullopt for any other bytes.
std::optional<OrderedBuckets::Rec> number_rec_of_posting(std::string_view bytes, RowKey key);
// The tag of such bytes, and back; nullopt for bytes or tags no value gives.
std::optional<std::string> tag_of_posting_key(std::string_view bytes);
std::optional<std::string> posting_key_of_tag(std::string_view tag);

// A ColIndex's postings: for each indexed column, its rows filed under their values.
// Numbers go to an OrderedBuckets (16-byte records, exact bits kept, equality by kind and
// bits), Text and Blob values to a KeyMultimap under their key bytes, and rows whose value
// is Null to the OrderedBuckets' Null bucket, where no probe looks. A column that holds no
// Text or Blob therefore carries exactly what the ordered index of that column holds, and
// hands it over by sharing its chunks (OrderedColIndex::take_from). Columns are found by
// name, so holders that list the indexed columns in another order share one map.
class ColPostings {
public:
    struct Column {
        std::string name;
        KeyMultimap texts;
        OrderedBuckets numbers;
        // Whether the Null bucket lists every Null row: not for postings read from a file,
        // which keeps no Null rows.
        bool nulls_known = true;
    };

    const Column* column(std::string_view name) const;
    Column& column_mut(std::string_view name);  // added empty when missing
    const std::vector<Column>& columns() const { return columns_; }
    bool empty() const;
    // Distinct (column, value) postings.
    size_t size() const;
    size_t count(const PostingKey& key) const;

    // The rows filed under v in column, ascending; empty for Null.
    std::vector<RowKey> find(std::string_view column, const Value& v) const;
    bool contains(std::string_view column, const Value& v, RowKey key) const;
    // Files the row under v (Null: the Null bucket); false when it was there.
    bool insert(std::string_view column, const Value& v, RowKey key);
    bool erase(std::string_view column, const Value& v, RowKey key);
    // Whether a posting of these key bytes (never Null) exists.
    bool has_posting(std::string_view column, std::string_view bytes) const;
    // A Text or Blob posting not filed yet, with its rows (strictly ascending); false,
    // and nothing changes, for anything else.
    bool insert_text_posting(std::string_view column, std::string_view bytes, std::span<const RowKey> rows);
    // Sets the column's numbers to these records, gathered in any order from `values`
    // distinct (kind, bits) postings; false (nothing changed) when a row is listed twice in
    // one bucket or two postings name the same value.
    bool load_numbers(std::string_view column, OrderedBuckets::Recs recs, size_t values);

    // fn(column, tag, row keys ascending) once per posting, columns in map order.
    template <class Fn>
    void for_each_posting(Fn&& fn) const {
        std::vector<RowKey> keys;
        for (const Column& c : columns_) {
            c.texts.for_each_key([&](std::string_view k, std::span<const RowKey> rows) {
                keys.assign(rows.begin(), rows.end());
                if (auto tag = tag_of_posting_key(k)) fn(c.name, *tag, keys);
            });
            for_each_number_posting(c.numbers, [&](std::string_view k, const std::vector<RowKey>& rows) {
                if (auto tag = tag_of_posting_key(k)) fn(c.name, *tag, rows);
            });
        }
    }
    // Equal postings column by column (the Null rows are no posting and do not count).
    bool operator==(const ColPostings& other) const;

private:
    // fn(key bytes, rows ascending) once per distinct (kind, bits) among the numbers.
    static void for_each_number_posting(const OrderedBuckets& numbers,
                                        const std::function<void(std::string_view, const std::vector<RowKey>&)>& fn);

    std::vector<Column> columns_;
};

// The source of an adopted ColIndex can also hand out one column at a time, so that a
// probe of one column decodes that column alone.
class ColPostingsSource : public MapSource<ColPostings> {
public:
    // The column's postings (empty when the source lists none for it), or nullopt when they
    // cannot be decoded. Thread-safe; decodes each column at most once.
    virtual std::optional<ColPostings::Column> column(std::string_view name) = 0;
};

class ColIndex : public BuiltMap<ColPostings> {
public:
    ColIndex() = default;
    explicit ColIndex(std::vector<std::string> columns) : columns_(std::move(columns)) {}

    // Every indexed column built; built() is true afterwards.
    EngineResult<void> ensure_built(vuv::store::Store& store, std::uint32_t root,
                                    const std::vector<std::string>& table_columns);
    // Only the named indexed columns built, those still missing in one pass over the table:
    // a statement that probes one column does not pay for the others. built() turns true
    // once every indexed column is. Names outside the index are ignored.
    EngineResult<void> ensure_columns_built(vuv::store::Store& store, std::uint32_t root,
                                            const std::vector<std::string>& table_columns,
                                            const std::vector<std::string>& wanted);
    // Whether probes of the column are answered: the index is built, or that column of it
    // is. A column the table lacks is answered once the index is built.
    bool column_built(std::string_view column) const { return built_ || map_->column(column) != nullptr; }
    // Whether any column is built, so that writes must keep the index in step.
    bool any_built() const { return built_ || !map_->columns().empty(); }
    // The row keys posted under (column, tag of value), ascending; empty for Null or no
    // entry. Only meaningful for a built column.
    std::vector<RowKey> probe(std::string_view column, const Value& value) const;
    void insert_row(const Row& row, RowKey key);
    void remove_row(const Row& row, RowKey key);

    const std::vector<std::string>& columns() const { return columns_; }
    // The same index (map, flag and any pending source shared) under another ordering of
    // its columns, as the connection lists them.
    ColIndex with_columns(std::vector<std::string> columns) const {
        ColIndex out(*this);
        out.columns_ = std::move(columns);
        return out;
    }
    ColIndex private_copy() const;

private:
    std::vector<std::string> columns_;
};

class OrderedColIndex : public BuiltMap<OrderedBuckets> {
public:
    OrderedColIndex() = default;
    explicit OrderedColIndex(std::string column) : column_(std::move(column)) {}

    EngineResult<void> ensure_built(vuv::store::Store& store, std::uint32_t root,
                                    const std::vector<std::string>& table_columns);
    void insert_row(const Row& row, RowKey key);
    void remove_row(const Row& row, RowKey key);

    const std::string& column() const { return column_; }
    OrderedColIndex private_copy() const;
    // Unless built: when col is built and its postings of this column hold every row in
    // the buckets an ordered index needs (numbers and Null, no Text or Blob), becomes a
    // built index sharing their records instead of scanning the table. Whether it did.
    bool take_from(const ColIndex& col);

private:
    std::string column_;
};

// Keys are only comparable when formed over the same conflict columns, so the index
// remembers the columns it was built for; asked for other columns it is rebuilt. Like the
// id index it files every row holding a key, so a row that goes or changes key leaves the
// other holders in place; the latest row (the greatest row key) owns a key.
class ConflictIndex {
public:
    using Map = KeyMultimap;

    // The row that owns the key: its greatest holder.
    std::optional<RowKey> lookup(std::string_view key) const { return map_.find_max(key); }
    // Every holder of the key, ascending.
    std::vector<RowKey> lookup_all(std::string_view key) const { return map_.find_all(key); }
    void add(std::string_view key, RowKey row_key) { map_.insert(key, row_key); }
    void remove(std::string_view key) { map_.erase_all(key); }  // every holder
    void remove(std::string_view key, RowKey row_key) { map_.erase(key, row_key); }
    void clear() {
        map_.clear();
        columns_.clear();
        built_ = false;
    }  // empties it, clears built
    void mark_built() { built_ = true; }
    void mark_built_for(std::vector<std::string> columns);
    bool built() const { return built_; }
    // Built, and over exactly these conflict columns (in this order).
    bool built_for(const std::vector<std::string>& columns) const { return built_ && columns_ == columns; }
    const std::vector<std::string>& columns() const { return columns_; }
    const Map& map() const { return map_; }

    // Unless built_for(conflict_columns): one scan of the table (each cell counted as
    // visited) decoding only the conflict columns, filing every row under its key; rows
    // without a key are left out. A failed scan leaves the old map.
    EngineResult<void> ensure_built(vuv::store::Store& store, std::uint32_t root,
                                    const std::vector<std::string>& table_columns,
                                    const std::vector<std::string>& conflict_columns);

private:
    Map map_;
    std::vector<std::string> columns_;
    bool built_ = false;
};

// The greatest lower bound that the AND-conjuncts "column > literal" / "column >= literal"
// of a WHERE clause give the ordered column, or none.
std::optional<RankedKey> ordered_walk_lower_bound(const Expr* where, std::string_view column);

}  // namespace vuv::engine
