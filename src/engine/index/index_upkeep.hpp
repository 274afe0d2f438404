// One upkeep policy for a table's in-memory indexes, used by every statement that changes
// rows (INSERT and its conflict resolutions, UPDATE, DELETE, executemany). The statement
// calls a hook per row it changed, after its commit (or, for the many-row INSERT, inside
// its transaction, which drops every index if it fails):
//   inserted   a new row under a new key
//   replaced   a row rewritten under its key (OR REPLACE, DO UPDATE, UPDATE)
//   deleted    a row removed
// Each index is changed in place, and only when a value it covers changed: rewriting a
// column no index covers touches no index (and so copies no shared map). An index is
// dropped only where this upkeep cannot know its content (drop_all, after a failed batch).
// The id and conflict indexes file every row holding a key, so a row that goes or changes
// key leaves the other holders in place.
//
// A table that holds no row has every index trivially built: start_empty() marks them
// built and empty (before a table's first rows are written, or once a DELETE took every
// row), so that the rows written next are filed as they come and the first query finds
// its index ready instead of scanning. Only a writer that has just seen the table empty
// in its own view may say so.
//
// A statement that inserts many rows gathers them (gather_inserts): ids and numbers are
// collected and filed into the id, column and ordered indexes together at flush(), one
// sort and one merge per index instead of one sorted insert per row; Null, Text and Blob
// keys and the conflict index (which the statement itself reads) are filed at once.
// replaced() and deleted() flush first, so every other hook sees the indexes whole; until
// flush() nothing may read the id, column or ordered indexes.
//
// Rows handed to the hooks must hold the columns read_columns() lists (others may be
// missing: they read as Null, as they do in every index).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/types/row.hpp"
#include "engine/schema/rowcodec.hpp"
#include "engine/index/indexes.hpp"

namespace vuv::engine {

// The indexes a data change keeps in step; each may be null (absent).
struct WriteIndexes {
    IdIndex* id = nullptr;
    ConflictIndex* conflict = nullptr;
    ColIndex* col = nullptr;
    OrderedColIndex* ordered = nullptr;
    std::vector<OrderedColIndex*> more_ordered;  // the table's ordered indexes on other columns
    // vec_label -> rows, for a table whose vec_label no CREATE INDEX covers: the key that
    // leads a vector search hit back to its row.
    ColIndex* label = nullptr;
};

// The Text value of the row's "id" entry, if any.
std::optional<std::string> id_text_of(const Row& row);

class IndexUpkeep {
public:
    explicit IndexUpkeep(const WriteIndexes& indexes) : ix_(indexes) {}

    // Whether any index would look at a hook's rows.
    bool any_built() const;
    // The columns the indexes read from a row: "id", the indexed columns, vec_label, the
    // ordered columns and the conflict columns.
    std::vector<std::string> read_columns() const;

    // The table has no row: the id, column, vec_label and ordered indexes become built and
    // empty (a column index holds each indexed column that the table has), and a built
    // conflict index is emptied.
    void start_empty(const std::vector<std::string>& table_columns);
    // From here on inserted() gathers ids and numbers until flush(); about expected_rows
    // rows will come.
    void gather_inserts(size_t expected_rows);
    bool gathering() const { return gathering_; }
    // Files what was gathered.
    void flush();

    void inserted(const Row& row, RowKey key);
    // The same for a new row given as its stored values, one per name the layout was made
    // from (make_row's form): gathered straight from the values when it can be.
    void inserted(std::vector<Value> values, const std::shared_ptr<const RowLayout>& layout, RowKey key);
    void replaced(const Row& old_row, const Row& new_row, RowKey key);
    void deleted(const Row& row, RowKey key);
    // The statement's changes to the indexes cannot be trusted (its transaction failed);
    // what was gathered is dropped with them.
    void drop_all();

private:
    // The numbers gathered for one column of a column index, or for an ordered index.
    struct PendingNumbers {
        ColIndex* col = nullptr;
        OrderedColIndex* ordered = nullptr;
        std::string column;
        OrderedBuckets::Recs recs;
    };
    // Lists every built column and ordered index that inserted rows are filed into.
    void plan_gathering();
    void gather(const Row& row, RowKey key);
    // One gathered value: a number is kept for flush(), anything else filed at once.
    static void gather_value(PendingNumbers& p, const Value& v, RowKey key);
    void id_added(const std::string& id, RowKey key);
    void id_removed(const std::string& id, RowKey key);
    void conflict_added(const std::string& ckey, RowKey key);
    void conflict_removed(const std::string& ckey, RowKey key);

    // Calls fn with the column index and the label index.
    template <class Fn>
    void for_each_col(Fn&& fn) const {
        if (ix_.col != nullptr) fn(*ix_.col);
        if (ix_.label != nullptr) fn(*ix_.label);
    }
    // Calls fn with every ordered index of the table.
    template <class Fn>
    void for_each_ordered(Fn&& fn) const {
        if (ix_.ordered != nullptr) fn(*ix_.ordered);
        for (OrderedColIndex* o : ix_.more_ordered) fn(*o);
    }

    const WriteIndexes& ix_;
    bool gathering_ = false;
    bool planned_ = false;
    size_t expected_rows_ = 0;
    DigestMultimap::Pairs pending_ids_;
    std::vector<PendingNumbers> pending_numbers_;
};

}  // namespace vuv::engine
