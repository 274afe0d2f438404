// A statement's outcome as one line of text, so connection tests can compare whole results
// in a table: rows as "(v, v) (v, v)", a write as "rowcount=n", an error as "error: text".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/session/conn.hpp"

namespace vuv::engine {

inline std::string statement_text(Connection& conn, const std::string& sql, std::vector<Value> params = {}) {
    auto r = conn.execute_inner(sql, std::move(params), std::nullopt);
    if (!r) return "error: " + r.error().render();
    if (r->columns->empty()) return r->rowcount >= 0 ? "rowcount=" + std::to_string(r->rowcount) : "";
    std::string out;
    for (const auto& row : r->rows) {
        out += out.empty() ? "(" : " (";
        for (size_t i = 0; i < row.values.size(); ++i) out += (i ? ", " : "") + debug_string(row.values[i]);
        out += ")";
    }
    return out;
}

}  // namespace vuv::engine
