// The metadata table: one tree at the fixed root page 3 holding everything a database
// knows about itself apart from table rows. Each value is a record of three values whose
// first is the row kind:
//   ["ddl",    Integer seq,   Text statement]   the DDL history, replayed in seq order
//   ["root",   Text table,    Integer page]     where a table's tree lives
//   ["colgen", Text table,    Integer gen]      write generation, rewritten in place
//   ["hwm",    Text table,    Integer label]    last automatic label, rewritten in place
// Rows of any other shape are ignored. The schema itself is never stored: every open
// rebuilds the catalog by replaying the history.
//
// Writing operations take in_transaction: false wraps their writes in a store write
// transaction of their own; true writes into the caller's. Used only under the owning
// connection's lock; the in-memory maps are caches kept in step by every write made
// through this object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema/catalog.hpp"
#include "engine/types/error.hpp"
#include "engine/types/value.hpp"

namespace vuv::store {
class Store;
}

namespace vuv::engine {

using RootsMap = std::map<std::string, std::uint32_t, std::less<>>;

class MetaTable {
public:
    static constexpr std::uint32_t ROOT_PAGE = 3;

    // Uses page 3 when it is a tree page; makes it an empty leaf and commits when it was
    // never written (or lies past the end of the file); refuses any other content.
    static EngineResult<MetaTable> open(vuv::store::Store& store);

    EngineResult<std::int64_t> next_key(vuv::store::Store& store);
    EngineResult<std::vector<std::vector<Value>>> read_rows(vuv::store::Store& store);
    EngineResult<void> append_row(vuv::store::Store& store, Value a, Value b, Value c, bool in_transaction);
    EngineResult<void> record_ddl(vuv::store::Store& store, std::string_view text, bool in_transaction);
    EngineResult<void> record_root(vuv::store::Store& store, std::string_view table, std::uint32_t page,
                                   bool in_transaction);
    // Fills an empty catalog and roots map, and this object's maps.
    EngineResult<void> replay(vuv::store::Store& store, Catalog& catalog, RootsMap& roots);
    // CREATE TABLE through a connection; returns the table's root page. ddl is the parsed
    // text; the text itself is what the history keeps.
    EngineResult<std::uint32_t> create_table_scoped(vuv::store::Store& store, Catalog& catalog, RootsMap& roots,
                                                    const DdlStmt& ddl, std::string_view text, bool in_transaction);
    // VACUUM: drops repeated DDL texts unless the history holds a destructive statement.
    EngineResult<std::uint64_t> compact_ddl_history(vuv::store::Store& store);

    EngineResult<std::int64_t> col_generation(vuv::store::Store& store, std::string_view table);
    // Writes into the caller's transaction.
    EngineResult<void> bump_col_generation(vuv::store::Store& store, std::string_view table);
    EngineResult<std::int64_t> bump_vec_label(vuv::store::Store& store, std::string_view table, bool own_transaction);
    // The label bump_vec_label would give next, without taking it.
    EngineResult<std::int64_t> peek_vec_label(vuv::store::Store& store, std::string_view table);
    EngineResult<void> set_vec_label_hwm(vuv::store::Store& store, std::string_view table, std::int64_t value);
    // Raises the label mark to value when it is lower, inside the caller's transaction when
    // in_transaction is set: a label stored explicitly is never assigned again automatically.
    EngineResult<void> raise_vec_label_hwm(vuv::store::Store& store, std::string_view table, std::int64_t value,
                                           bool in_transaction);

    // RENAME: the new name takes over the old one's label mark (the higher of the two marks,
    // should the new name have had one), so labels keep counting up instead of starting
    // over and repeating, and a generation above both names', so nothing cached under the
    // new name for an earlier table of that name reads as current. Writes into the caller's
    // transaction.
    EngineResult<void> carry_table_rows(vuv::store::Store& store, std::string_view from, std::string_view to);

    // Drops the cached generation and label rows; they are read again from the tree on
    // next use. For a caller whose transaction rolled back writes made through this object.
    void forget_cached_rows();

private:
    EngineResult<void> write_row_at(vuv::store::Store& store, std::int64_t key, Value a, Value b, Value c);
    // Refreshes the table's label mark and key from its "hwm" row (both absent without one).
    EngineResult<void> load_label(vuv::store::Store& store, std::string_view table);
    EngineResult<void> write_label(vuv::store::Store& store, std::string_view table, std::int64_t value,
                                   bool in_transaction);

    // The sequence number of the next "ddl" row: from the cached mark, or from one scan of
    // the history when there is none yet.
    EngineResult<std::int64_t> next_ddl_sequence(vuv::store::Store& store);

    // A read-only store whose page 3 was never made a tree: the database reads as empty.
    bool uninitialised_ = false;
    // One above the largest "ddl" sequence number written through or read by this object;
    // none until first needed. Every "ddl" row is written through this object (under the
    // connection's lock), so the mark stays true while it is set.
    std::optional<std::int64_t> next_ddl_seq_;
    std::map<std::string, std::int64_t, std::less<>> label_marks_;
    std::map<std::string, std::int64_t, std::less<>> label_keys_;
    std::map<std::string, std::int64_t, std::less<>> generations_;
    std::map<std::string, std::int64_t, std::less<>> generation_keys_;
};

bool ddl_is_destructive(std::string_view text);

}  // namespace vuv::engine
