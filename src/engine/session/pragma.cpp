// PRAGMA: a fixed set of names recognised by prefix tests on the upper-cased text. The
// first matching rule decides; unknown pragmas succeed with an empty result and values
// that do not read change nothing.
#include "engine/session/pragma.hpp"

#include "engine/types/numeric.hpp"
#include "engine/types/utf8.hpp"
#include "store/check.hpp"
#include "store/page_bytes.hpp"
#include "store/store.hpp"

#include <set>

namespace vuv::engine {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view strip_chars(std::string_view text, std::string_view chars) {
    while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
    while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    return text;
}

// The page-cache budget a CACHE_SIZE value asks for: 0 unbounded, a positive value in
// pages, a negative one in KiB (rounded down to whole pages, at least one).
std::optional<size_t> cache_pages_for(std::int64_t v) {
    if (v == 0) return std::nullopt;
    if (v > 0) return static_cast<size_t>(v);
    // -v without overflow at INT64_MIN; KiB to pages exactly, whatever the magnitude.
    const std::uint64_t kib = static_cast<std::uint64_t>(-(v + 1)) + 1;
    constexpr std::uint64_t KIB_PER_PAGE = vuv::store::PAGE_SIZE / 1024;
    const std::uint64_t pages = kib / KIB_PER_PAGE;
    return static_cast<size_t>(pages == 0 ? 1 : pages);
}

CursorState index_list(const PragmaScope& scope, std::string_view table) {
    std::vector<std::vector<Value>> rows;
    const auto entries = scope.catalog.index_list(table);
    std::int64_t seq = 0;
    // Newest first.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        rows.push_back({int_value(seq++), text_value(it->name), int_value(it->unique ? 1 : 0), text_value("c"),
                        int_value(it->partial ? 1 : 0)});
    }
    return CursorState::from_rows({"seq", "name", "unique", "origin", "partial"}, std::move(rows));
}

CursorState table_info(const PragmaScope& scope, std::string_view table) {
    auto rows = scope.catalog.table_info(table);
    // An unknown table is no error here: it simply has no columns to report.
    return CursorState::from_rows({"cid", "name", "type", "notnull", "dflt_value", "pk"},
                                  rows ? std::move(*rows) : std::vector<std::vector<Value>>());
}

// The whole file audited at once: the metadata tree and every tree a "root" row names,
// dropped tables' included (DROP TABLE leaves the tree in the file, so it is owned, not
// orphaned). A metadata table that cannot be read is a finding of its own; the trees the
// connection already knows are still checked.
EngineResult<CursorState> integrity_check(const PragmaScope& scope) {
    std::vector<std::string> lines;
    std::set<std::uint32_t> roots{MetaTable::ROOT_PAGE};
    for (const auto& [table, root] : scope.roots) roots.insert(root);
    if (auto rows = scope.meta.read_rows(scope.store); !rows) {
        lines.push_back("metadata table: " + rows.error().message());
    } else {
        for (const auto& row : *rows) {
            if (row.size() != 3 || !row[0].is_text() || row[0].as_text() != "root" || !row[1].is_text()) continue;
            if (!row[2].is_integer() || row[2].as_integer() < 1 || row[2].as_integer() > UINT32_MAX) {
                lines.push_back("metadata table: root row of table " + row[1].as_text() + " names no page (" +
                                debug_string(row[2]) + ")");
                continue;
            }
            roots.insert(static_cast<std::uint32_t>(row[2].as_integer()));
        }
    }
    const std::vector<std::uint32_t> root_list(roots.begin(), roots.end());
    auto found = VUV_TRY(from_store(vuv::store::check_file_integrity(scope.store.pager(), root_list)));
    lines.insert(lines.end(), found.begin(), found.end());
    if (lines.empty()) lines.push_back("ok");
    std::vector<std::vector<Value>> out;
    out.reserve(lines.size());
    for (std::string& l : lines) out.push_back({text_value(std::move(l))});
    return CursorState::from_rows({"integrity_check"}, std::move(out));
}

// The file's real mode, "delete" (rollback journal) or "wal"; a request for a mode the file
// cannot be put in is refused rather than answered with a mode it does not have. A file
// leaves rollback-journal mode for good: there is no way back from wal.
EngineResult<CursorState> journal_mode(const PragmaScope& scope, const std::string& requested) {
    // A reader's store does not run the log itself; the header's mode byte says what the
    // writer does.
    bool wal = scope.store.is_wal_mode();
    if (!wal) {
        auto header = VUV_TRY(from_store(scope.store.pager().read_page(1)));
        wal = header[vuv::store::HDR_JOURNAL_MODE] == vuv::store::JOURNAL_MODE_WAL;
    }
    auto report = [&]() { return CursorState::from_rows({"journal_mode"}, {{text_value(wal ? "wal" : "delete")}}); };
    if (requested.empty()) return report();
    if (requested == "WAL") {
        if (!wal) {
            if (scope.read_only) return fail(EngineError::general("attempt to write a readonly database"));
            VUV_CHECK(from_store(scope.store.enable_wal_mode()));
            wal = true;
        }
        return report();
    }
    if (requested == "DELETE") {
        if (wal) return fail(EngineError::general("journal_mode: cannot change from wal to delete"));
        return report();
    }
    return fail(EngineError::general("journal_mode: unsupported mode " + ascii_lower(requested) +
                                     " (the modes are delete and wal)"));
}

}  // namespace

std::string pragma_rhs(std::string_view text) {
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view v = trim_unicode_space(text.substr(eq + 1));
    while (!v.empty() && v.back() == ';') v.remove_suffix(1);
    return std::string(trim_unicode_space(v));
}

std::string pragma_paren_arg(std::string_view text) {
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos) return {};
    const size_t open = text.find('(');
    if (open == std::string_view::npos || open > close) return {};
    std::string_view inner = trim_unicode_space(text.substr(open + 1, close - open - 1));
    return std::string(strip_chars(inner, "\"'[]"));
}

EngineResult<CursorState> execute_pragma(const PragmaScope& scope, std::string_view trimmed, std::string_view upper) {
    const size_t n = upper.size();
    const bool has_value = upper.find('=') != std::string_view::npos;
    if (n < 17) return CursorState::empty();

    if (n >= 19 && starts_with(upper, "PRAGMA JOURNAL_MODE"))
        return journal_mode(scope, has_value ? pragma_rhs(upper) : "");
    if (upper == "PRAGMA FOREIGN_KEYS") return CursorState::from_rows({"foreign_keys"}, {{int_value(1)}});
    if (starts_with(upper, "PRAGMA CACHE_SIZE")) {
        if (has_value) {
            if (auto v = parse_i64_strict(pragma_rhs(upper))) scope.store.set_cache_pages(cache_pages_for(*v));
        }
        return CursorState::empty();
    }
    if (n >= 21 && starts_with(upper, "PRAGMA WAL_CHECKPOINT")) {
        VUV_CHECK(from_store(scope.store.checkpoint()));
        return CursorState::empty();
    }
    if (starts_with(upper, "PRAGMA QUERY_ONLY")) {
        if (!has_value) return CursorState::query_only_report(scope.query_only);
        const std::string v = pragma_rhs(upper);
        scope.query_only = v == "1" || v == "TRUE" || v == "ON";
        return CursorState::empty();
    }
    if (starts_with(upper, "PRAGMA INDEX_LIST")) return index_list(scope, pragma_paren_arg(trimmed));
    if (starts_with(upper, "PRAGMA TABLE_INFO")) return table_info(scope, pragma_paren_arg(trimmed));
    if (starts_with(upper, "PRAGMA INTEGRITY_CHECK")) return integrity_check(scope);
    if (n >= 19 && starts_with(upper, "PRAGMA BUSY_TIMEOUT")) {
        if (has_value) {
            if (auto v = parse_i64_strict(pragma_rhs(upper))) scope.busy_timeout = *v;
        }
        return CursorState::from_rows({"busy_timeout"}, {{int_value(scope.busy_timeout)}});
    }
    return CursorState::empty();
}

}  // namespace vuv::engine
