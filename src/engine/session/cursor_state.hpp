// What a statement leaves for its cursor: the result rows with their column names, the
// row count and the last row id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/exec/write.hpp"
#include "engine/types/value.hpp"

namespace vuv::engine {

using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

// One result row: its values and the result's column names (shared by every row).
struct ResultRow {
    std::vector<Value> values;
    ColumnNames columns;
};

struct CursorState {
    std::optional<std::int64_t> lastrowid;
    std::vector<ResultRow> rows;
    ColumnNames columns;  // never null; empty for statements without a result set
    size_t position = 0;
    std::int64_t rowcount = -1;

    static CursorState empty();
    static CursorState from_rows(std::vector<std::string> columns, std::vector<std::vector<Value>> rows);
    static CursorState write_cursor(const WriteResult& result);
    static CursorState query_only_report(bool flag);
};

}  // namespace vuv::engine
