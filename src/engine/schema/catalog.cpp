#include "engine/schema/catalog.hpp"

#include <algorithm>
#include <cctype>

#include "common/quoted.hpp"
#include "engine/types/affinity.hpp"
#include "engine/types/numeric.hpp"
#include "engine/types/utf8.hpp"

namespace vuv::engine {

namespace {

EngineError unknown_table(std::string_view name, std::string_view suffix = {}) {
    std::string msg = "catalog: unknown table ";
    msg += vuv::quoted(name);
    if (!suffix.empty()) {
        msg.push_back(' ');
        msg.append(suffix);
    }
    return EngineError::general(std::move(msg));
}

EngineError duplicate_column(std::string_view name) {
    return EngineError::general("duplicate column name: " + std::string(name));
}

// Blob text less one leading x/X and less the quotes around the digits.
Value blob_default(std::string_view text, bool strip_x) {
    if (strip_x && !text.empty() && (text[0] == 'x' || text[0] == 'X')) text.remove_prefix(1);
    while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
    auto bytes = decode_hex(text);
    return blob_value(bytes ? std::move(*bytes) : Bytes{});
}

// "ALTER TABLE name ...": a walker past the name, which goes to table.
EngineResult<Walker> walk_alter_table(std::string_view sql, std::string& table) {
    Walker w(VUV_TRY(tokenize(sql)));
    VUV_CHECK(w.expect("ALTER"));
    VUV_CHECK(w.expect("TABLE"));
    table = w.peek_raw();
    w.step();
    return w;
}

// "ALTER TABLE name ADD|DROP [COLUMN] ...": a walker at the column, the table to table.
EngineResult<Walker> walk_alter_column(std::string_view sql, std::string_view verb, std::string& table) {
    Walker w = VUV_TRY(walk_alter_table(sql, table));
    VUV_CHECK(w.expect(verb));
    if (w.peek_upper() == "COLUMN") w.step();
    return w;
}

}  // namespace

// ---- Walker ----------------------------------------------------------------------------

std::string Walker::peek_raw() const { return pos_ < tokens_.size() ? token_value(tokens_[pos_]) : std::string(); }

bool Walker::at_end() const { return pos_ >= tokens_.size() || tokens_[pos_].kind == TokenKind::Eof; }

bool Walker::peek_is_type_token() const {
    const Token* t = peek_token();
    if (!t || !t->is_word()) return false;
    std::string upper = ascii_upper(t->text);
    for (std::string_view w :
         {"NOT", "CHECK", "UNIQUE", "PRIMARY", "DEFAULT", "REFERENCES", "CONSTRAINT", "AUTOINCREMENT"})
        if (upper == w) return false;
    return true;
}

EngineResult<void> Walker::expect(std::string_view keyword) {
    std::string got = peek_upper();
    step();
    if (got == keyword) return {};
    return fail(EngineError::general("DDL: expected " + vuv::quoted(keyword) + ", got " + vuv::quoted(got)));
}

Value parse_default(Walker& w) {
    const Token* t = w.peek_token();
    if (t && t->kind == TokenKind::Blob) {
        Value v = blob_default(t->text, true);
        w.step();
        return v;
    }
    std::string raw = w.peek_raw();
    if (t && (raw == "x" || raw == "X")) {
        w.step();
        const Token* next = w.peek_token();
        if (next && next->kind == TokenKind::String) {
            Value v = blob_default(next->text, false);
            w.step();
            return v;
        }
        // A lone x is an ordinary word default; we already moved past it.
        return text_value(raw);
    }
    w.step();
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
        return text_value(raw.substr(1, raw.size() - 2));
    }
    if (iequals_ascii(raw, "null")) return null_value();
    if (auto i = parse_i64_strict(raw)) return int_value(*i);
    if (auto r = parse_f64_text(raw)) return real_value(*r);
    return text_value(std::move(raw));
}

EngineResult<CreateIndexDecl> parse_create_index(std::string_view sql) {
    Walker w(VUV_TRY(tokenize(sql)));
    CreateIndexDecl d;
    w.step();  // CREATE
    if (w.peek_upper() == "UNIQUE") {
        d.unique = true;
        w.step();
    }
    w.step();  // INDEX
    if (w.peek_upper() == "IF") {
        d.if_not_exists = true;
        w.step();
        w.step();
        w.step();
    }
    d.name = w.peek_raw();
    w.step();
    w.step();  // ON
    d.table = w.peek_raw();
    w.step();
    w.step();  // (
    d.column = w.peek_raw();
    w.step();
    w.step();  // )
    d.partial = w.peek_upper() == "WHERE";
    return d;
}

std::string rewrite_ddl_table_name(std::string_view sql, std::string_view old_name, std::string_view new_name) {
    std::string upper = ascii_upper(sql);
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
    size_t i = p + 12;
    size_t ws1 = i;
    skip_space(i);
    std::string_view space1 = sql.substr(ws1, i - ws1);
    std::string_view if_not_exists;
    if (upper.compare(i, 13, "IF NOT EXISTS") == 0 && i + 13 < sql.size()) {
        if_not_exists = sql.substr(i, 13);
        i += 13;
    }
    size_t ws2 = i;
    skip_space(i);
    std::string_view space2 = sql.substr(ws2, i - ws2);
    if (i >= sql.size()) return std::string(sql);
    std::string_view name;
    size_t rest;
    char c = sql[i];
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
    if (!iequals_ascii(name, old_name)) return std::string(sql);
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
    if (!ddl) return {};
    return apply_ddl(ddl->kind, ddl->sql);
}

EngineResult<void> Catalog::apply_ddl(std::string_view kind, std::string_view sql) {
    if (kind == "create_table") return create_table(sql);
    if (kind == "create_index") return create_index(sql);
    if (kind == "drop_table") return drop_table(sql);
    if (kind == "alter_add_column") return alter_add_column(sql);
    if (kind == "alter_drop_column") return alter_drop_column(sql);
    if (kind == "alter_rename_table") return alter_rename_table(sql);
    return {};
}

EngineResult<void> Catalog::create_table(std::string_view sql) {
    Walker w(VUV_TRY(tokenize(sql)));
    VUV_CHECK(w.expect("CREATE"));
    VUV_CHECK(w.expect("TABLE"));
    if (w.peek_upper() == "IF") {
        w.step();
        VUV_CHECK(w.expect("NOT"));
        VUV_CHECK(w.expect("EXISTS"));
    }
    std::string table = w.peek_raw();
    w.step();
    VUV_CHECK(w.expect("("));

    Columns columns;
    std::vector<std::string> pk_names;  // lower-cased names of a table-level PRIMARY KEY
    while (!(w.at_end() || w.peek_raw() == ")")) {
        std::string head = w.peek_upper();
        if (head == "CHECK" || head == "UNIQUE" || head == "PRIMARY" || head == "FOREIGN" || head == "CONSTRAINT") {
            while (!w.at_end() && w.peek_raw() != "(") w.step();
            int depth = 0;
            while (!w.at_end()) {
                std::string tok = w.peek_raw();
                w.step();
                if (tok == "(") {
                    ++depth;
                } else if (tok == ")") {
                    if (--depth == 0) break;
                } else if (tok != "," && depth == 1 && head == "PRIMARY") {
                    pk_names.push_back(ascii_lower(tok));
                }
            }
        } else {
            ColumnMeta col;
            col.name = w.peek_raw();
            w.step();
            if (w.peek_is_type_token()) {
                col.affinity = affinity_for(w.peek_raw());
                w.step();
            }
            while (!w.at_end() && w.peek_raw() != "," && w.peek_raw() != ")") {
                std::string c = w.peek_upper();
                if (c == "NOT") {
                    w.step();
                    if (w.peek_upper() == "NULL") {
                        w.step();
                        col.nullable = false;
                    }
                } else if (c == "UNIQUE" || c == "AUTOINCREMENT") {
                    w.step();
                } else if (c == "PRIMARY") {
                    w.step();
                    w.step();
                    col.pk = true;
                } else if (c == "DEFAULT") {
                    w.step();
                    col.default_value = parse_default(w);
                } else if (c == "REFERENCES") {
                    w.step();
                    w.step();
                    if (w.peek_raw() == "(") {
                        w.step();
                        w.step();
                        w.step();
                    }
                } else {
                    break;  // outside the grammar: the next element starts here
                }
            }
            if (col.default_value) col.default_value = coerce_affinity(*col.default_value, col.affinity);
            for (const auto& existing : columns)
                if (iequals_ascii(existing.name, col.name)) return fail(duplicate_column(col.name));
            columns.push_back(std::move(col));
        }
        if (w.peek_raw() == ",") w.step();
    }
    for (auto& col : columns) {
        if (std::find(pk_names.begin(), pk_names.end(), ascii_lower(col.name)) != pk_names.end()) {
            col.pk = true;
            col.nullable = false;
        }
    }

    ddl_[table] = std::string(trim_unicode_space(sql));
    if (Columns* existing = find_table(table)) {
        *existing = std::move(columns);
    } else {
        tables_.emplace_back(std::move(table), std::move(columns));
    }
    return {};
}

Catalog::TableSnapshot Catalog::snapshot_table(std::string_view table) const {
    TableSnapshot snap{std::string(table), {}, {}, {}, {}};
    if (const Columns* cols = find_table(table)) snap.columns = *cols;
    if (auto it = ddl_.find(table); it != ddl_.end()) snap.ddl = it->second;
    if (auto it = rootpages_.find(table); it != rootpages_.end()) snap.rootpage = it->second;
    if (auto it = indexes_.find(table); it != indexes_.end()) snap.indexes = it->second;
    return snap;
}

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

EngineResult<void> Catalog::create_index(std::string_view sql) {
    CreateIndexDecl d = VUV_TRY(parse_create_index(sql));
    auto& list = indexes_[d.table];
    for (const auto& e : list)
        if (iequals_ascii(e.name, d.name)) return {};
    list.push_back(IndexEntry{d.name, d.column, d.partial, d.unique});
    return {};
}

EngineResult<void> Catalog::drop_table(std::string_view sql) {
    Walker w(VUV_TRY(tokenize(sql)));
    VUV_CHECK(w.expect("DROP"));
    VUV_CHECK(w.expect("TABLE"));
    bool if_exists = false;
    if (w.peek_upper() == "IF") {
        w.step();
        VUV_CHECK(w.expect("EXISTS"));
        if_exists = true;
    }
    std::string name = w.peek_raw();
    auto it = std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) { return t.first == name; });
    if (it == tables_.end()) {
        if (if_exists) return {};
        return fail(unknown_table(name, "in DROP TABLE"));
    }
    tables_.erase(it);
    if (auto i = indexes_.find(name); i != indexes_.end()) indexes_.erase(i);
    if (auto i = ddl_.find(name); i != ddl_.end()) ddl_.erase(i);
    if (auto i = rootpages_.find(name); i != rootpages_.end()) rootpages_.erase(i);
    return {};
}

EngineResult<void> Catalog::alter_add_column(std::string_view sql) {
    std::string table;
    Walker w = VUV_TRY(walk_alter_column(sql, "ADD", table));
    ColumnMeta col;
    col.name = w.peek_raw();
    w.step();
    if (w.peek_is_type_token()) col.affinity = affinity_for(w.peek_raw());
    Columns* columns = find_table(table);
    if (!columns) return fail(unknown_table(table, "in ALTER TABLE"));
    for (const auto& existing : *columns)
        if (iequals_ascii(existing.name, col.name)) return fail(duplicate_column(col.name));
    columns->push_back(std::move(col));
    return {};
}

EngineResult<void> Catalog::alter_drop_column(std::string_view sql) {
    std::string table;
    Walker w = VUV_TRY(walk_alter_column(sql, "DROP", table));
    std::string column = w.peek_raw();
    if (Columns* columns = find_table(table)) {
        std::erase_if(*columns, [&](const ColumnMeta& c) { return c.name == column; });
    }
    return {};
}

EngineResult<void> Catalog::alter_rename_table(std::string_view sql) {
    std::string old_name;
    Walker w = VUV_TRY(walk_alter_table(sql, old_name));
    VUV_CHECK(w.expect("RENAME"));
    VUV_CHECK(w.expect("TO"));
    std::string new_name = w.peek_raw();
    auto it = std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) { return t.first == old_name; });
    if (it == tables_.end()) return fail(unknown_table(old_name, "in ALTER TABLE RENAME"));
    // Renaming onto another existing table would give two tables one name and let the
    // moved root page and indexes overwrite the other table's: its rows would be lost.
    if (new_name != old_name && find_table(new_name)) {
        return fail(
            EngineError::general("catalog: table " + vuv::quoted(new_name) + " already exists in ALTER TABLE RENAME"));
    }
    it->first = new_name;
    if (auto i = indexes_.find(old_name); i != indexes_.end()) {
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
        ddl_[new_name] = rewrite_ddl_table_name(text, old_name, new_name);
    }
    return {};
}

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
    std::int64_t cid = 0;
    for (const auto& c : *cols) {
        rows.push_back({int_value(cid++), text_value(c.name), text_value(c.affinity), int_value(c.nullable ? 0 : 1),
                        c.default_value.value_or(null_value()), int_value(c.pk ? 1 : 0)});
    }
    return rows;
}

void Catalog::set_rootpage(std::string_view table, std::uint64_t page) { rootpages_[std::string(table)] = page; }

std::optional<std::uint64_t> Catalog::rootpage(std::string_view table) const {
    auto it = rootpages_.find(table);
    if (it == rootpages_.end()) return std::nullopt;
    return it->second;
}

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
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t kept = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (kept > 0 && out[kept - 1].first == out[i].first) {
            out[kept - 1].second = out[kept - 1].second && out[i].second;  // partial only if every index is
        } else {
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
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const IndexEntry& e) { return iequals_ascii(e.name, name); });
}

std::vector<IndexEntry> Catalog::index_list(std::string_view table) const {
    auto it = indexes_.find(table);
    return it == indexes_.end() ? std::vector<IndexEntry>{} : it->second;
}

bool Catalog::has_table(std::string_view table) const { return find_table(table) != nullptr; }

std::vector<std::string> Catalog::table_names() const {
    std::vector<std::string> names;
    for (const auto& [name, cols] : tables_) names.push_back(name);
    return names;
}

std::optional<std::string> Catalog::ddl_text(std::string_view table) const {
    auto it = ddl_.find(table);
    if (it == ddl_.end()) return std::nullopt;
    return it->second;
}

}  // namespace vuv::engine
