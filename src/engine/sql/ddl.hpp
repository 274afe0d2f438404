// Typed DDL: what a CREATE TABLE, CREATE INDEX, DROP TABLE or ALTER TABLE statement says,
// read once by the parser so that the catalog, the metadata table and the connection
// never read the text again.
//
// The reading is lenient, as the catalog has always been: a column element outside the
// grammar ends that element, a CREATE INDEX is read by position without checking its
// keywords. Its failures (a keyword missing where one is required) are kept in the
// statement and reported when the statement is applied, so a statement that is refused
// for another reason first (a table that already exists, say) still says that.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/sql/lexer.hpp"
#include "engine/types/affinity.hpp"
#include "engine/types/error.hpp"
#include "engine/types/value.hpp"

namespace vuv::engine {

// The statement kinds of the DDL the parser passes on. Other covers EXPLAIN and pragma
// texts, which have no schema meaning.
enum class DdlKind : std::uint8_t {
    CreateTable,
    CreateIndex,
    DropTable,
    AlterAddColumn,
    AlterDropColumn,
    AlterRenameTable,
    Other,
};

struct ColumnMeta {
    std::string name;
    Affinity affinity = Affinity::Text;
    std::optional<Value> default_value;  // already coerced to the affinity
    bool nullable = true;
    bool pk = false;
};

struct CreateTableDecl {
    std::string table;
    std::vector<ColumnMeta> columns;  // in declared order, duplicates not yet refused
};

struct CreateIndexDecl {
    std::string table;
    std::string name;
    std::string column;
    bool if_not_exists = false;
    bool partial = false;
    bool unique = false;
};

struct DropTableDecl {
    std::string table;
    bool if_exists = false;
};

struct AddColumnDecl {
    std::string table;
    ColumnMeta column;  // its name and affinity; nothing else of its definition is read
};

struct DropColumnDecl {
    std::string table;
    std::string column;
};

struct RenameTableDecl {
    std::string old_name;
    std::string new_name;
};

using DdlDecl = std::variant<std::monostate, CreateTableDecl, CreateIndexDecl, DropTableDecl, AddColumnDecl,
                             DropColumnDecl, RenameTableDecl>;

// The table a CREATE [TEMP] TABLE [IF NOT EXISTS] name names, as written: what the
// metadata table files the new tree under.
struct CreateTarget {
    std::string name;
    bool if_not_exists = false;
};

struct DdlStmt {
    DdlKind kind = DdlKind::Other;
    std::string sql;                     // the statement's tokens joined by single blanks
    EngineResult<DdlDecl> decl;          // monostate for Other
    std::optional<CreateTarget> target;  // CreateTable only; none when no name can be told
};

// The kind of a DDL text whose tokens are joined by single blanks; first_upper is its
// first word upper-cased (CREATE, DROP, ALTER or PRAGMA).
DdlKind ddl_kind(std::string_view first_upper, std::string_view joined);
// Reads a statement of the kind from its joined text.
EngineResult<DdlDecl> read_ddl(DdlKind kind, std::string_view joined);
// The target of CREATE TABLE tokens as written (tokens[0] is CREATE).
std::optional<CreateTarget> create_target(std::span<const Token> tokens);
EngineResult<CreateIndexDecl> parse_create_index(std::string_view sql);

}  // namespace vuv::engine
