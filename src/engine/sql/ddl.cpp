#include "engine/sql/ddl.hpp"

#include <algorithm>
#include <utility>

#include "common/quoted.hpp"
#include "engine/types/numeric.hpp"

namespace vuv::engine {

namespace {

// A cursor over the tokens of a DDL text. Unlike the parser's it steps past the end (every
// read there is empty), which is what lets a short text read as far as it goes.
class DdlCursor {
public:
    explicit DdlCursor(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::string peek_raw() const { return pos_ < tokens_.size() ? token_value(tokens_[pos_]) : std::string(); }
    std::string peek_upper() const { return ascii_upper(peek_raw()); }
    const Token* peek_token() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
    bool at_end() const { return pos_ >= tokens_.size() || tokens_[pos_].kind == TokenKind::Eof; }
    void step() { ++pos_; }

    // A word that may stand as a column's declared type: any word that does not start a
    // constraint.
    bool peek_is_type_token() const {
        const Token* t = peek_token();
        if (!t || !t->is_word()) return false;
        std::string upper = ascii_upper(t->text);
        for (std::string_view w :
             {"NOT", "CHECK", "UNIQUE", "PRIMARY", "DEFAULT", "REFERENCES", "CONSTRAINT", "AUTOINCREMENT"})
            if (upper == w) return false;
        return true;
    }

    // Reads the token, always moves one forward, fails unless it is the keyword.
    EngineResult<void> expect(std::string_view keyword) {
        std::string got = peek_upper();
        step();
        if (got == keyword) return {};
        return fail(EngineError::general("DDL: expected " + vuv::quoted(keyword) + ", got " + vuv::quoted(got)));
    }

private:
    std::vector<Token> tokens_;
    size_t pos_ = 0;
};

// Blob text less one leading x/X and less the quotes around the digits.
Value blob_default(std::string_view text, bool strip_x) {
    if (strip_x && !text.empty() && (text[0] == 'x' || text[0] == 'X')) text.remove_prefix(1);
    while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
    auto bytes = decode_hex(text);
    return blob_value(bytes ? std::move(*bytes) : Bytes{});
}

// Reads the DEFAULT value at the cursor and moves past it.
Value read_default(DdlCursor& w) {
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

// One column definition at the cursor: name, optional type, then its constraints up to
// the next "," or ")" or the first word outside the grammar.
ColumnMeta read_column(DdlCursor& w) {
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
            col.default_value = read_default(w);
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
    return col;
}

EngineResult<DdlDecl> read_create_table(DdlCursor w) {
    VUV_CHECK(w.expect("CREATE"));
    VUV_CHECK(w.expect("TABLE"));
    if (w.peek_upper() == "IF") {
        w.step();
        VUV_CHECK(w.expect("NOT"));
        VUV_CHECK(w.expect("EXISTS"));
    }
    CreateTableDecl d;
    d.table = w.peek_raw();
    w.step();
    VUV_CHECK(w.expect("("));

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
            d.columns.push_back(read_column(w));
        }
        if (w.peek_raw() == ",") w.step();
    }
    for (auto& col : d.columns) {
        if (std::find(pk_names.begin(), pk_names.end(), ascii_lower(col.name)) != pk_names.end()) {
            col.pk = true;
            col.nullable = false;
        }
    }
    return DdlDecl(std::move(d));
}

CreateIndexDecl read_create_index(DdlCursor w) {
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

EngineResult<DdlDecl> read_drop_table(DdlCursor w) {
    VUV_CHECK(w.expect("DROP"));
    VUV_CHECK(w.expect("TABLE"));
    DropTableDecl d;
    if (w.peek_upper() == "IF") {
        w.step();
        VUV_CHECK(w.expect("EXISTS"));
        d.if_exists = true;
    }
    d.table = w.peek_raw();
    return DdlDecl(std::move(d));
}

// "ALTER TABLE name ...": the cursor moves past the name, which goes to table.
EngineResult<void> read_alter_table(DdlCursor& w, std::string& table) {
    VUV_CHECK(w.expect("ALTER"));
    VUV_CHECK(w.expect("TABLE"));
    table = w.peek_raw();
    w.step();
    return {};
}

// "ALTER TABLE name ADD|DROP [COLUMN] ...": the cursor moves to the column.
EngineResult<void> read_alter_column(DdlCursor& w, std::string_view verb, std::string& table) {
    VUV_CHECK(read_alter_table(w, table));
    VUV_CHECK(w.expect(verb));
    if (w.peek_upper() == "COLUMN") w.step();
    return {};
}

EngineResult<DdlDecl> read_add_column(DdlCursor w) {
    AddColumnDecl d;
    VUV_CHECK(read_alter_column(w, "ADD", d.table));
    d.column.name = w.peek_raw();
    w.step();
    if (w.peek_is_type_token()) d.column.affinity = affinity_for(w.peek_raw());
    return DdlDecl(std::move(d));
}

EngineResult<DdlDecl> read_drop_column(DdlCursor w) {
    DropColumnDecl d;
    VUV_CHECK(read_alter_column(w, "DROP", d.table));
    d.column = w.peek_raw();
    return DdlDecl(std::move(d));
}

EngineResult<DdlDecl> read_rename_table(DdlCursor w) {
    RenameTableDecl d;
    VUV_CHECK(read_alter_table(w, d.old_name));
    VUV_CHECK(w.expect("RENAME"));
    VUV_CHECK(w.expect("TO"));
    d.new_name = w.peek_raw();
    return DdlDecl(std::move(d));
}

}  // namespace

DdlKind ddl_kind(std::string_view first_upper, std::string_view joined) {
    const std::string upper = ascii_upper(joined);
    if (first_upper == "DROP") return DdlKind::DropTable;
    if (first_upper == "ALTER") {
        if (upper.find(" RENAME ") != std::string::npos) return DdlKind::AlterRenameTable;
        if (upper.find(" DROP ") != std::string::npos) return DdlKind::AlterDropColumn;
        return DdlKind::AlterAddColumn;
    }
    if (first_upper != "CREATE") return DdlKind::Other;
    // Tokens are joined by single blanks, so words are the blank-separated pieces.
    std::vector<std::string_view> words;
    std::string_view rest = upper;
    while (words.size() < 3 && !rest.empty()) {
        size_t sp = rest.find(' ');
        words.push_back(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    bool index = (words.size() > 1 && words[1] == "INDEX") ||
                 (words.size() > 2 && words[1] == "UNIQUE" && words[2] == "INDEX");
    return index ? DdlKind::CreateIndex : DdlKind::CreateTable;
}

// The joined text is read through its own tokens, not the statement's: a [bracketed] name
// holding a blank reads as two words here, as it always has, so stored histories replay
// into the catalog they always did.
EngineResult<DdlDecl> read_ddl(DdlKind kind, std::string_view joined) {
    if (kind == DdlKind::Other) return DdlDecl{};
    DdlCursor w(VUV_TRY(tokenize(joined)));
    switch (kind) {
        case DdlKind::CreateTable: return read_create_table(std::move(w));
        case DdlKind::CreateIndex: return DdlDecl(read_create_index(std::move(w)));
        case DdlKind::DropTable: return read_drop_table(std::move(w));
        case DdlKind::AlterAddColumn: return read_add_column(std::move(w));
        case DdlKind::AlterDropColumn: return read_drop_column(std::move(w));
        case DdlKind::AlterRenameTable: return read_rename_table(std::move(w));
        case DdlKind::Other: break;
    }
    return DdlDecl{};
}

std::optional<CreateTarget> create_target(std::span<const Token> tokens) {
    auto upper_at = [&](size_t i) { return i < tokens.size() ? ascii_upper(token_value(tokens[i])) : std::string(); };
    if (upper_at(0) != "CREATE") return std::nullopt;
    size_t i = 1;
    if (upper_at(i) == "TEMP" || upper_at(i) == "TEMPORARY") ++i;
    if (upper_at(i) != "TABLE") return std::nullopt;
    ++i;
    CreateTarget target;
    if (upper_at(i) == "IF" && upper_at(i + 1) == "NOT" && upper_at(i + 2) == "EXISTS") {
        target.if_not_exists = true;
        i += 3;
    }
    if (i >= tokens.size() || !tokens[i].is_word()) return std::nullopt;
    target.name = tokens[i].text;
    return target;
}

EngineResult<CreateIndexDecl> parse_create_index(std::string_view sql) {
    return read_create_index(DdlCursor(VUV_TRY(tokenize(sql))));
}

}  // namespace vuv::engine
