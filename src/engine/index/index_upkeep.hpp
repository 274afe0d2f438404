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

    void inserted(const Row& row, RowKey key);
    void replaced(const Row& old_row, const Row& new_row, RowKey key);
    void deleted(const Row& row, RowKey key);
    // The statement's changes to the indexes cannot be trusted (its transaction failed).
    void drop_all();

private:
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
};

}  // namespace vuv::engine
