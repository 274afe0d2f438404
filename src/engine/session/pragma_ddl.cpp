// The DDL passthrough: ALTER TABLE, DROP TABLE, CREATE INDEX and CREATE UNIQUE INDEX.
//
// The statement is applied to a copy of the catalog; its history row (with the "root" row
// of a rename, and the rewritten rows of a dropped column) is written in one transaction;
// only when that succeeds does the connection take the new catalog and roots. So the
// in-memory schema is never ahead of what the next open will replay.
#include "common/quoted.hpp"
#include "engine/sql/lexer.hpp"
#include "engine/sql/parser.hpp"
#include "engine/session/pragma.hpp"
#include "engine/exec/write_rows.hpp"
#include "store/codec.hpp"
#include "store/store.hpp"

#include <algorithm>

namespace vuv::engine {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_space(text[i])) ++i;
        size_t j = i;
        while (j < text.size() && !is_ascii_space(text[j])) ++j;
        if (j > i) words.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return words;
}

std::string strip_chars(std::string_view text, std::string_view chars) {
    while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
    while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    return std::string(text);
}

struct Rename {
    std::string old_name;
    std::string new_name;
};

// ALTER ... RENAME TO name: only the first RENAME is looked at.
std::optional<Rename> detect_rename(const std::vector<std::string>& w, const std::vector<std::string>& wu) {
    if (wu.empty() || wu[0] != "ALTER") return std::nullopt;
    auto it = std::find(wu.begin(), wu.end(), "RENAME");
    if (it == wu.end()) return std::nullopt;
    const size_t i = static_cast<size_t>(it - wu.begin());
    if (i + 2 >= w.size() || wu[i + 1] != "TO" || w.size() < 3) return std::nullopt;
    return Rename{strip_chars(w[2], "\"[]"), strip_chars(w[i + 2], "\";[]")};
}

std::optional<std::string> detect_drop(const std::vector<std::string>& w, const std::vector<std::string>& wu) {
    if (wu.size() < 2 || wu[0] != "DROP" || wu[1] != "TABLE") return std::nullopt;
    const size_t at = wu.size() > 3 && wu[2] == "IF" && wu[3] == "EXISTS" ? 4 : 2;
    if (at >= w.size()) return std::nullopt;
    return strip_chars(w[at], "\";[]");
}

std::string joined_upper(const std::vector<std::string>& wu) {
    std::string out;
    for (const auto& word : wu) {
        if (!out.empty()) out.push_back(' ');
        out += word;
    }
    return out;
}

// A table that lost columns: its root and, for each remaining value position, the position
// the value had before.
struct ShrunkTable {
    std::string name;
    std::uint32_t root;
    std::vector<size_t> kept;  // old positions, in new column order
    size_t old_count;
};

std::vector<ShrunkTable> shrunk_tables(const Catalog& before, const Catalog& after, const RootsMap& roots) {
    std::vector<ShrunkTable> out;
    for (const auto& table : before.table_names()) {
        auto old_cols = before.column_names(table);
        auto new_cols = after.column_names(table);
        if (!old_cols || !new_cols || new_cols->size() >= old_cols->size()) continue;
        auto root = roots.find(table);
        if (root == roots.end()) continue;
        ShrunkTable s{table, root->second, {}, old_cols->size()};
        size_t from = 0;
        for (const auto& name : *new_cols) {
            while (from < old_cols->size() && (*old_cols)[from] != name) ++from;
            if (from == old_cols->size()) break;  // not a pure removal: leave the rows alone
            s.kept.push_back(from++);
        }
        if (s.kept.size() == new_cols->size()) out.push_back(std::move(s));
    }
    return out;
}

// Stored records are read by position, so a dropped column's values must leave every row,
// or the later values would shift into its place (and a later ADD COLUMN would bring the
// old values back). Returns the records that change; nothing is written here.
EngineResult<std::vector<std::pair<std::int64_t, vuv::store::Bytes>>> rows_without_dropped(vuv::store::Store& store,
                                                                                           const ShrunkTable& t) {
    const auto cells = VUV_TRY(from_store(store.tree(t.root).full_scan()));
    std::vector<std::pair<std::int64_t, vuv::store::Bytes>> out;
    for (const auto& [key, record] : cells) {
        auto values = decode_row(record);
        if (!values) return fail(std::move(values).error());
        const size_t have = values->size();
        bool drops_something = false;
        // Positions past the old column count are surplus and go as well.
        for (size_t p = 0; p < have && !drops_something; ++p) {
            drops_something = p >= t.old_count || std::find(t.kept.begin(), t.kept.end(), p) == t.kept.end();
        }
        if (!drops_something) continue;
        std::vector<Value> kept;
        for (size_t p : t.kept) {
            if (p < have) kept.push_back(std::move((*values)[p]));
        }
        out.emplace_back(key, vuv::store::encode_record(kept));
    }
    return out;
}

}  // namespace

EngineResult<void> run_ddl_passthrough(ConnectionState& conn, std::string_view trimmed) {
    auto parsed = parse(trimmed);
    if (!parsed) return fail(std::move(parsed).error());
    if (!std::holds_alternative<DdlStmt>(*parsed)) {
        return fail(EngineError::general("expected a DDL statement, got: " + vuv::quoted(trimmed)));
    }

    const std::vector<std::string> w = split_words(trimmed);
    std::vector<std::string> wu;
    wu.reserve(w.size());
    for (const auto& word : w) wu.push_back(ascii_upper(word));

    std::optional<std::string> index_table;
    const std::string normalised = joined_upper(wu);
    if (normalised.starts_with("CREATE INDEX") || normalised.starts_with("CREATE UNIQUE INDEX")) {
        auto decl = parse_create_index(trimmed);
        if (!decl) return fail(std::move(decl).error());
        if (conn.catalog_.has_index(decl->table, decl->name)) {
            if (decl->if_not_exists) return {};
            return fail(EngineError::general("index " + decl->name + " already exists"));
        }
        index_table = decl->table;
    }
    const std::optional<Rename> rename = detect_rename(w, wu);
    const std::optional<std::string> dropped = detect_drop(w, wu);
    // Renaming onto another table's name would leave two tables under one name, one of
    // them unreachable through the roots map.
    if (rename && rename->new_name != rename->old_name &&
        (conn.roots_.contains(rename->new_name) || conn.catalog_.has_table(rename->new_name)) &&
        (conn.roots_.contains(rename->old_name) || conn.catalog_.has_table(rename->old_name))) {
        return fail(EngineError::general("table " + rename->new_name + " already exists"));
    }
    const bool in_transaction = conn.in_transaction_;

    Catalog next = conn.catalog_;
    if (auto r = next.apply_ddl(*parsed); !r) return r;
    const std::vector<ShrunkTable> shrunk = shrunk_tables(conn.catalog_, next, conn.roots_);

    std::optional<std::uint32_t> renamed_root;
    if (rename) {
        if (auto it = conn.roots_.find(rename->old_name); it != conn.roots_.end()) renamed_root = it->second;
    }
    // Everything is read before the first write, and the metadata rows go first: a failure
    // part-way can then only be the store's own, which refuses to commit what it failed in.
    struct Rewrite {
        std::string table;
        std::uint32_t root;
        std::vector<std::pair<std::int64_t, vuv::store::Bytes>> records;
    };
    std::vector<Rewrite> rewrites;
    for (const ShrunkTable& t : shrunk) {
        auto records = rows_without_dropped(conn.store(), t);
        if (!records) return fail(std::move(records).error());
        rewrites.push_back(Rewrite{t.name, t.root, std::move(*records)});
    }
    WriteContext ctx{conn.store(), conn.meta_, conn.catalog_, conn.roots_};
    auto written = run_in_transaction(ctx, in_transaction, [&](bool& meta_written) -> EngineResult<void> {
        meta_written = true;
        if (auto r = conn.meta_.record_ddl(conn.store(), trimmed, true); !r) return r;
        if (renamed_root) {
            if (auto r = conn.meta_.record_root(conn.store(), rename->new_name, *renamed_root, true); !r) return r;
            if (auto r = conn.meta_.carry_table_rows(conn.store(), rename->old_name, rename->new_name); !r) return r;
        }
        for (const Rewrite& rw : rewrites) {
            if (rw.records.empty()) continue;
            if (auto r = conn.meta_.bump_col_generation(conn.store(), rw.table); !r) return r;
        }
        for (const Rewrite& rw : rewrites) {
            auto tree = conn.store().tree(rw.root);
            for (const auto& [key, record] : rw.records) {
                VUV_CHECK(from_store(tree.insert(key, record)));
            }
        }
        return {};
    });
    if (!written) return written;

    conn.catalog_ = std::move(next);
    if (rename) {
        if (renamed_root) {
            conn.roots_.erase(rename->old_name);
            conn.roots_[rename->new_name] = *renamed_root;
        }
        conn.forget_table(rename->old_name);
    }
    if (dropped) {
        conn.roots_.erase(*dropped);
        conn.forget_table(*dropped);
    }
    // A new index changes the table's indexed columns; a built column index over the old set
    // would answer for the new one.
    if (index_table) conn.forget_table(*index_table);
    for (const ShrunkTable& t : shrunk) conn.forget_table(t.name);
    return {};
}

}  // namespace vuv::engine
