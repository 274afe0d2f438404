/*
 * Builds the cursor states statements return; every constructor leaves columns non-null, and the
 * rows of a result share one column-name list.
 */
#include "engine/session/cursor_state.hpp"

#include <utility>

namespace vuv::engine {

CursorState CursorState::empty() {
    CursorState s;
    s.columns = std::make_shared<const std::vector<std::string>>();
    return s;
}

CursorState CursorState::from_rows(std::vector<std::string> columns, std::vector<std::vector<Value>> rows) {
    CursorState s;
    s.columns = std::make_shared<const std::vector<std::string>>(std::move(columns));
    s.rows.reserve(rows.size());
    // Each row holds the same shared column list, so names are stored once per result.
    for (auto& values : rows) s.rows.push_back(ResultRow{std::move(values), s.columns});
    return s;
}

CursorState CursorState::write_cursor(const WriteResult& result) {
    // Writes carry no result set, only lastrowid and rowcount.
    CursorState s = empty();
    s.lastrowid = result.lastrowid;
    s.rowcount = result.rowcount;
    return s;
}

CursorState CursorState::query_only_report(bool flag) {
    std::vector<std::vector<Value>> rows;
    // A single row with one column: 1 when set, 0 otherwise.
    rows.push_back({int_value(flag ? 1 : 0)});
    return from_rows({"query_only"}, std::move(rows));
}

}  // namespace vuv::engine
