// What a SELECT becomes after planning and what it gives back, shared by the access paths,
// the row pipeline and the aggregates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/sql/ast.hpp"
#include "engine/sql/binder.hpp"
#include "engine/types/value.hpp"

namespace vuv::engine {

enum class SelectSource : std::uint8_t { Table, Schema, Dbstat };

struct SelectPlan {
    SelectSource source = SelectSource::Table;
    std::vector<std::string> table_columns;  // table source only
    SelectStmt stmt;
    std::vector<Value> positional;
    std::optional<Binder::NamedMap> named;
};

// Output column names and rows, each row in output column order.
struct QueryResult {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
};

// Effective LIMIT / OFFSET after binding: absent when not given.
using Bound = std::optional<std::int64_t>;

}  // namespace vuv::engine
