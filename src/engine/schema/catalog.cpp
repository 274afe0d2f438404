/*
 * Holds one database's in-memory schema. tables_ is a vector of (name, columns) in creation order,
 * searched linearly by exact name, while indexes_, ddl_ and rootpages_ are maps keyed by the same
 * table name. apply_ddl sends a parsed DdlStmt to one handler per declaration kind. Each handler
 * that can fail does its checks before it changes anything. snapshot_table and restore_table save
 * and put back one table's entries across all four containers. Table names match byte for byte,
 * while column and index names compare ASCII case-insensitively.
 */
#include "engine/schema/catalog.hpp"

#include <algorithm>
#include <cctype>
#include <type_traits>

#include "common/quoted.hpp"
#include "engine/types/affinity.hpp"
#include "engine/types/numeric.hpp"
#include "engine/types/utf8.hpp"

namespace vuv::engine {

namespace {

// Builds "catalog: unknown table <quoted name>", followed by a space and the suffix when one is
// given, for example "in DROP TABLE".
EngineError unknown_table(std::string_view name, std::string_view suffix = {}) {
    std::string msg = "catalog: unknown table ";
    msg += vuv::quoted(name);
    if (!suffix.empty()) {
        msg.push_back(' ');
        msg.append(suffix);
    }
    return EngineError::general(std::move(msg));
}

// MetaTable::replay skips errors whose message starts with "duplicate column name", so this prefix
// has to stay as it is.
EngineError duplicate_column(std::string_view name) {
    return EngineError::general("duplicate column name: " + std::string(name));
}

}  // namespace

std::string rewrite_ddl_table_name(std::string_view sql, std::string_view old_name, std::string_view new_name) {
    // Positions found in upper are used to cut sql, so the two strings must line up byte for byte.
    std::string upper = ascii_upper(sql);
    // Only the first occurrence counts, wherever it stands; a text without one comes back
    // unchanged.
    size_t p = upper.find("CREATE TABLE");
    if (p == std::string::npos) return std::string(sql);
    // The lexer's white space (Unicode's), so a name it reads after U+00A0 is found too.
    auto skip_space = [&](size_t& i) {
        while (i < sql.size()) {
            const Utf8Char c = decode_utf8_char(sql, i);
            if (!c.valid || !is_unicode_space(c.code_point)) break;
            i += c.length;
        }
    };
    // 12 is the length of "CREATE TABLE". The white space after it is kept verbatim in space1, so
    // the output keeps the original spacing.
    size_t i = p + 12;
    size_t ws1 = i;
    skip_space(i);
    std::string_view space1 = sql.substr(ws1, i - ws1);
    std::string_view if_not_exists;
    // The comparison runs on upper, so the words match in any case. The clause is taken only when
    // at least one character follows it.
    if (upper.compare(i, 13, "IF NOT EXISTS") == 0 && i + 13 < sql.size()) {
        if_not_exists = sql.substr(i, 13);
        i += 13;
    }
    size_t ws2 = i;
    skip_space(i);
    std::string_view space2 = sql.substr(ws2, i - ws2);
    // Nothing follows the keywords, so there is no name to replace.
    if (i >= sql.size()) return std::string(sql);
    std::string_view name;
    size_t rest;
    char c = sql[i];
    // A bracketed name is read up to the first ']', and rest starts after it, so the brackets are
    // replaced along with the name. For example, "CREATE TABLE [t] (a)" renamed to u gives "CREATE
    // TABLE u (a)".
    if (c == '[') {
        size_t close = sql.find(']', i + 1);
        if (close == std::string_view::npos) return std::string(sql);
        name = sql.substr(i + 1, close - i - 1);
        rest = close + 1;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t j = i;
        while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
        name = sql.substr(i, j - i);
        rest = j;
    } else {
        return std::string(sql);
    }
    // A name that differs from old_name other than in ASCII case means the text describes another
    // table, and it is returned untouched.
    if (!iequals_ascii(name, old_name)) return std::string(sql);
    // The prefix comes from sql rather than upper, so the keywords keep their original case.
    std::string out(sql.substr(0, p + 12));
    out += space1;
    out += if_not_exists;
    out += space2;
    out += new_name;
    out += sql.substr(rest);
    return out;
}

// ---- Catalog ---------------------------------------------------------------------------

Catalog::Columns* Catalog::find_table(std::string_view table) {
    // Linear scan with exact comparison; the first matching entry is returned.
    for (auto& [name, cols] : tables_)
        if (name == table) return &cols;
    return nullptr;
}

const Catalog::Columns* Catalog::find_table(std::string_view table) const {
    for (const auto& [name, cols] : tables_)
        if (name == table) return &cols;
    return nullptr;
}

EngineResult<void> Catalog::apply_ddl(const Stmt& stmt) {
    const auto* ddl = std::get_if<DdlStmt>(&stmt);
    // Statements that are not DDL succeed without touching the catalog.
    if (!ddl) return {};
    return apply_ddl(*ddl);
}

EngineResult<void> Catalog::apply_ddl(const DdlStmt& ddl) {
    if (ddl.kind == DdlKind::Other) return {};
    // A declaration that failed to parse fails here, before any container is changed.
    if (!ddl.decl) return fail(ddl.decl.error());
    return std::visit(
        [&](const auto& d) -> EngineResult<void> {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, CreateTableDecl>) {
                return create_table(d, ddl.sql);
            } else if constexpr (std::is_same_v<D, CreateIndexDecl>) {
                // create_index and alter_drop_column cannot fail, so they fall through to the
                // success return below.
                create_index(d);
            } else if constexpr (std::is_same_v<D, DropTableDecl>) {
                return drop_table(d);
            } else if constexpr (std::is_same_v<D, AddColumnDecl>) {
                return alter_add_column(d);
            } else if constexpr (std::is_same_v<D, DropColumnDecl>) {
                alter_drop_column(d);
            } else if constexpr (std::is_same_v<D, RenameTableDecl>) {
                return alter_rename_table(d);
            }
            return {};
        },
        *ddl.decl);
}

EngineResult<void> Catalog::create_table(CreateTableDecl decl, std::string_view sql) {
    // Pairwise check of every column against the earlier ones, ASCII case-insensitively. For
    // example, columns "a" and "A" fail before anything is changed.
    for (size_t i = 0; i < decl.columns.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (iequals_ascii(decl.columns[j].name, decl.columns[i].name))
                return fail(duplicate_column(decl.columns[i].name));
        }
    }
    // ddl_ is written and find_table searched before decl.table is moved out in the emplace below.
    // Doing it afterwards would key both on an empty name.
    ddl_[decl.table] = std::string(trim_unicode_space(sql));
    // Re-creating a known name replaces its columns in place and keeps its position in tables_;
    // its indexes and root page stay as they were.
    if (Columns* existing = find_table(decl.table)) {
        *existing = std::move(decl.columns);
    } else {
        tables_.emplace_back(std::move(decl.table), std::move(decl.columns));
    }
    return {};
}

Catalog::TableSnapshot Catalog::snapshot_table(std::string_view table) const {
    // Each optional stays empty when the table has no entry in that container, which tells
    // restore_table to erase that entry.
    TableSnapshot snap{std::string(table), {}, {}, {}, {}};
    if (const Columns* cols = find_table(table)) snap.columns = *cols;
    if (auto it = ddl_.find(table); it != ddl_.end()) snap.ddl = it->second;
    if (auto it = rootpages_.find(table); it != rootpages_.end()) snap.rootpage = it->second;
    if (auto it = indexes_.find(table); it != indexes_.end()) snap.indexes = it->second;
    return snap;
}

// A table that was dropped and is restored comes back at the end of tables_, not at its old
// position.
void Catalog::restore_table(const TableSnapshot& snap) {
    const std::string& name = snap.name;
    auto at = std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) { return t.first == name; });
    if (snap.columns) {
        if (at != tables_.end()) {
            at->second = *snap.columns;
        } else {
            tables_.emplace_back(name, *snap.columns);
        }
    } else if (at != tables_.end()) {
        tables_.erase(at);
    }
    // Shared by the three maps: a value in the snapshot is inserted or overwritten, and an absent
    // one erases the table's entry.
    auto put = [&](auto& map, const auto& value) {
        if (value) {
            map.insert_or_assign(name, *value);
        } else if (auto it = map.find(name); it != map.end()) {
            map.erase(it);
        }
    };
    put(ddl_, snap.ddl);
    put(rootpages_, snap.rootpage);
    put(indexes_, snap.indexes);
}

void Catalog::create_index(const CreateIndexDecl& d) {
    // operator[] creates the table's list if needed; the table itself is not checked against
    // tables_.
    auto& list = indexes_[d.table];
    for (const auto& e : list)
        if (iequals_ascii(e.name, d.name)) return;
    list.push_back(IndexEntry{d.name, d.column, d.partial, d.unique});
}

EngineResult<void> Catalog::drop_table(const DropTableDecl& decl) {
    const std::string& name = decl.table;
    auto it = std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) { return t.first == name; });
    if (it == tables_.end()) {
        // With IF EXISTS a missing table is a successful no-op.
        if (decl.if_exists) return {};
        return fail(unknown_table(name, "in DROP TABLE"));
    }
    // The columns, indexes, DDL text and root page are all removed, so no later lookup finds any
    // part of the dropped table.
    tables_.erase(it);
    if (auto i = indexes_.find(name); i != indexes_.end()) indexes_.erase(i);
    if (auto i = ddl_.find(name); i != ddl_.end()) ddl_.erase(i);
    if (auto i = rootpages_.find(name); i != rootpages_.end()) rootpages_.erase(i);
    return {};
}

EngineResult<void> Catalog::alter_add_column(AddColumnDecl decl) {
    Columns* columns = find_table(decl.table);
    if (!columns) return fail(unknown_table(decl.table, "in ALTER TABLE"));
    for (const auto& existing : *columns)
        if (iequals_ascii(existing.name, decl.column.name)) return fail(duplicate_column(decl.column.name));
    columns->push_back(std::move(decl.column));
    return {};
}

void Catalog::alter_drop_column(const DropColumnDecl& decl) {
    if (Columns* columns = find_table(decl.table)) {
        // Removes every column whose name equals decl.column exactly. A missing table or column
        // changes nothing.
        std::erase_if(*columns, [&](const ColumnMeta& c) { return c.name == decl.column; });
    }
}

EngineResult<void> Catalog::alter_rename_table(const RenameTableDecl& decl) {
    const std::string& old_name = decl.old_name;
    const std::string& new_name = decl.new_name;
    auto it = std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) { return t.first == old_name; });
    if (it == tables_.end()) return fail(unknown_table(old_name, "in ALTER TABLE RENAME"));
    // Renaming onto another existing table would give two tables one name and let the
    // moved root page and indexes overwrite the other table's: its rows would be lost.
    if (new_name != old_name && find_table(new_name)) {
        return fail(
            EngineError::general("catalog: table " + vuv::quoted(new_name) + " already exists in ALTER TABLE RENAME"));
    }
    // The renamed entry keeps its position in tables_. Renaming a table to its own name passes the
    // check above, and the maps are re-keyed under the same name.
    it->first = new_name;
    if (auto i = indexes_.find(old_name); i != indexes_.end()) {
        // Each map value is moved out before its entry is erased, then stored under the new name.
        auto list = std::move(i->second);
        indexes_.erase(i);
        indexes_[new_name] = std::move(list);
    }
    if (auto i = rootpages_.find(old_name); i != rootpages_.end()) {
        auto page = i->second;
        rootpages_.erase(i);
        rootpages_[new_name] = page;
    }
    if (auto i = ddl_.find(old_name); i != ddl_.end()) {
        std::string text = std::move(i->second);
        ddl_.erase(i);
        // The stored DDL text is rewritten to name the new table, so a later open that replays it
        // rebuilds the table under that name.
        ddl_[new_name] = rewrite_ddl_table_name(text, old_name, new_name);
    }
    return {};
}

// The pointer refers into tables_, so any later change that adds, drops or alters a table can
// invalidate it.
EngineResult<const std::vector<ColumnMeta>*> Catalog::get(std::string_view table) const {
    const Columns* cols = find_table(table);
    if (!cols) return fail(unknown_table(table));
    return cols;
}

EngineResult<std::vector<std::string>> Catalog::column_names(std::string_view table) const {
    const Columns* cols = VUV_TRY(get(table));
    std::vector<std::string> names;
    names.reserve(cols->size());
    for (const auto& c : *cols) names.push_back(c.name);
    return names;
}

EngineResult<std::vector<std::vector<Value>>> Catalog::table_info(std::string_view table) const {
    const Columns* cols = VUV_TRY(get(table));
    std::vector<std::vector<Value>> rows;
    rows.reserve(cols->size());
    // cid counts from 0 in column order. notnull is the inverse of nullable, and dflt_value is
    // NULL when no default is recorded.
    std::int64_t cid = 0;
    for (const auto& c : *cols) {
        rows.push_back({int_value(cid++), text_value(c.name), text_value(std::string(affinity_name(c.affinity))),
                        int_value(c.nullable ? 0 : 1), c.default_value.value_or(null_value()),
                        int_value(c.pk ? 1 : 0)});
    }
    return rows;
}

// Recorded whether or not the catalog has the table.
void Catalog::set_rootpage(std::string_view table, std::uint64_t page) { rootpages_[std::string(table)] = page; }

std::optional<std::uint64_t> Catalog::rootpage(std::string_view table) const {
    auto it = rootpages_.find(table);
    if (it == rootpages_.end()) return std::nullopt;
    return it->second;
}

// Table rows come first, in creation order, skipping names that start with "sqlite_". Their
// rootpage is 0 when none is recorded, and their sql is Null when no text is stored. Index rows
// follow in table-name order, with a statement built from the entry's name, table, column and
// unique flag, and rootpage 0.
std::vector<SchemaRow> Catalog::sqlite_master_rows() const {
    std::vector<SchemaRow> rows;
    for (const auto& [name, cols] : tables_) {
        if (name.starts_with("sqlite_")) continue;
        auto ddl = ddl_.find(name);
        rows.push_back(SchemaRow{"table", name, name, rootpage(name).value_or(0),
                                 ddl == ddl_.end() ? null_value() : text_value(ddl->second)});
    }
    for (const auto& [table, list] : indexes_) {
        for (const auto& e : list) {
            std::string sql = "CREATE ";
            if (e.unique) sql += "UNIQUE ";
            sql += "INDEX " + e.name + " ON " + table + " (" + e.column + ")";
            rows.push_back(SchemaRow{"index", e.name, table, 0, text_value(std::move(sql))});
        }
    }
    return rows;
}

std::vector<std::pair<std::string, bool>> Catalog::indexed_columns(std::string_view table) const {
    // Asked for by every statement: the entries are sorted by column and each run of one
    // column folded, rather than gathered through a node per column.
    std::vector<std::pair<std::string, bool>> out;
    auto it = indexes_.find(table);
    if (it == indexes_.end()) return out;
    out.reserve(it->second.size());
    for (const auto& e : it->second) out.emplace_back(e.column, e.partial);
    // The result is sorted by column name in byte order. std::sort is not stable, but the fold
    // below only ANDs the flags, so order within a run does not matter.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // kept is the write position of an in-place compaction. For example, (b partial), (a full), (b
    // full) sort to a:false, b:true, b:false and fold to a:false, b:false.
    size_t kept = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (kept > 0 && out[kept - 1].first == out[i].first) {
            out[kept - 1].second = out[kept - 1].second && out[i].second;  // partial only if every index is
        } else {
            // Moving an element onto itself is skipped when nothing has been folded yet.
            if (kept != i) out[kept] = std::move(out[i]);
            ++kept;
        }
    }
    out.resize(kept);
    return out;
}

bool Catalog::has_index(std::string_view table, std::string_view name) const {
    auto it = indexes_.find(table);
    if (it == indexes_.end()) return false;
    // Index names compare ASCII case-insensitively.
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const IndexEntry& e) { return iequals_ascii(e.name, name); });
}

std::vector<IndexEntry> Catalog::index_list(std::string_view table) const {
    auto it = indexes_.find(table);
    // Returns a copy; an unknown table gives an empty list.
    return it == indexes_.end() ? std::vector<IndexEntry>{} : it->second;
}

bool Catalog::has_table(std::string_view table) const { return find_table(table) != nullptr; }

std::vector<std::string> Catalog::table_names() const {
    std::vector<std::string> names;
    // Creation order, including names that start with "sqlite_".
    for (const auto& [name, cols] : tables_) names.push_back(name);
    return names;
}

std::optional<std::string> Catalog::ddl_text(std::string_view table) const {
    auto it = ddl_.find(table);
    if (it == ddl_.end()) return std::nullopt;
    // The text as create_table trimmed it, or as alter_rename_table rewrote it.
    return it->second;
}

}  // namespace vuv::engine
