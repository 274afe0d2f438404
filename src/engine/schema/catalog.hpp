// The catalog: the in-memory schema of one database (tables and their columns, indexes,
// DDL texts, root pages). It is rebuilt on open by replaying the DDL history and updated
// by each DDL statement, as the parser read it (ddl.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sql/ast.hpp"
#include "engine/types/error.hpp"
#include "engine/types/value.hpp"

namespace vuv::engine {

struct IndexEntry {
    std::string name;
    std::string column;
    bool partial = false;
    bool unique = false;
};

struct SchemaRow {
    std::string type;  // "table" or "index"
    std::string name;
    std::string tbl_name;
    std::uint64_t rootpage = 0;
    Value sql;  // Text, or Null when no text is recorded
};

// Renames the table of a CREATE TABLE text when its name matches old (ASCII
// case-insensitively); any other text is returned unchanged.
std::string rewrite_ddl_table_name(std::string_view sql, std::string_view old_name, std::string_view new_name);

class Catalog {
public:
    // Non-DDL statements and DDL kinds without catalog meaning change nothing. A failing
    // statement (one whose reading failed, too) leaves the catalog as it was.
    EngineResult<void> apply_ddl(const Stmt& stmt);
    EngineResult<void> apply_ddl(const DdlStmt& ddl);

    EngineResult<const std::vector<ColumnMeta>*> get(std::string_view table) const;
    EngineResult<std::vector<std::string>> column_names(std::string_view table) const;
    // Rows of PRAGMA table_info: cid, name, type, notnull, dflt_value, pk.
    EngineResult<std::vector<std::vector<Value>>> table_info(std::string_view table) const;
    void set_rootpage(std::string_view table, std::uint64_t page);
    std::optional<std::uint64_t> rootpage(std::string_view table) const;
    std::vector<SchemaRow> sqlite_master_rows() const;
    std::vector<std::pair<std::string, bool>> indexed_columns(std::string_view table) const;
    bool has_index(std::string_view table, std::string_view name) const;
    std::vector<IndexEntry> index_list(std::string_view table) const;
    bool has_table(std::string_view table) const;
    std::vector<std::string> table_names() const;
    std::optional<std::string> ddl_text(std::string_view table) const;

    // One table's entry as it stands, to put back after a statement applied to the catalog
    // could not be written: cheaper than copying the whole catalog for every DDL.
    struct TableSnapshot {
        std::string name;
        std::optional<std::vector<ColumnMeta>> columns;
        std::optional<std::string> ddl;
        std::optional<std::uint64_t> rootpage;
        std::optional<std::vector<IndexEntry>> indexes;
    };
    TableSnapshot snapshot_table(std::string_view table) const;
    void restore_table(const TableSnapshot& snapshot);

private:
    using Columns = std::vector<ColumnMeta>;
    Columns* find_table(std::string_view table);
    const Columns* find_table(std::string_view table) const;

    // sql: the statement's joined text, kept as the table's DDL text.
    EngineResult<void> create_table(CreateTableDecl decl, std::string_view sql);
    void create_index(const CreateIndexDecl& decl);
    EngineResult<void> drop_table(const DropTableDecl& decl);
    EngineResult<void> alter_add_column(AddColumnDecl decl);
    void alter_drop_column(const DropColumnDecl& decl);
    EngineResult<void> alter_rename_table(const RenameTableDecl& decl);

    std::vector<std::pair<std::string, Columns>> tables_;
    std::map<std::string, std::vector<IndexEntry>, std::less<>> indexes_;
    std::map<std::string, std::string, std::less<>> ddl_;
    std::map<std::string, std::uint64_t, std::less<>> rootpages_;
};

}  // namespace vuv::engine
