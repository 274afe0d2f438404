// GROUP BY with COUNT(*): groups by the exact order key of the group column, sorted by that
// key; HAVING COUNT(*), ORDER BY over the output names, OFFSET and LIMIT.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "engine/exec/aggregate.hpp"
#include "engine/exec/select_internal.hpp"
#include "engine/types/sort_key.hpp"
#include "store/store.hpp"

namespace vuv::engine {

namespace {

using OutputRow = std::vector<std::pair<std::string, Value>>;

// Identical order keys group together: same variant and same payload, reals by their bits
// except that 0.0 and -0.0 are one group (= says they are equal) and a NaN, which equals
// nothing, is a group of its own (nan_serial tells them apart). Integer 1 and Real 1.0
// are different groups.
std::string group_identity(const Value& v, std::uint64_t& nan_serial) {
    auto with_u64 = [](char tag, std::uint64_t bits) {
        std::string s(1, tag);
        char raw[8];
        std::memcpy(raw, &bits, 8);
        s.append(raw, 8);
        return s;
    };
    switch (kind_of(v)) {
        case ValueKind::Null: return "n";
        case ValueKind::Integer: return with_u64('i', static_cast<std::uint64_t>(int_of(v)));
        case ValueKind::Real: {
            double r = real_of(v);
            if (std::isnan(r)) return with_u64('N', nan_serial++);
            return with_u64('f', std::bit_cast<std::uint64_t>(r == 0.0 ? 0.0 : r));
        }
        case ValueKind::Text: return "t" + std::string(text_of(v));
        case ValueKind::Blob: {
            auto b = blob_of(v);
            return "b" + std::string(b.begin(), b.end());
        }
    }
    return "n";
}

struct Group {
    RankedKey key;
    const Row* first;
    std::int64_t count;
    std::vector<Row> members;  // kept only for a lone SUM, MIN or MAX
};

std::vector<GroupSelectItem> group_items(const SelectStmt& s) {
    if (!s.group_items.empty()) return s.group_items;
    std::vector<GroupSelectItem> items;
    for (const auto& c : s.columns) items.push_back({GroupItemKind::Column, c, c});
    return items;
}

}  // namespace

QueryResult group_rows(std::vector<Row> rows, const SelectPlan& plan, Bound limit, Bound offset) {
    const SelectStmt& s = plan.stmt;
    const std::string& group_column = *s.group_by;
    // A lone aggregate beside GROUP BY is computed per group.
    const bool lone_aggregate = s.group_items.empty() && s.columns.empty() && s.aggregate.has_value();
    const bool keep_members = lone_aggregate && s.aggregate != AggregateFn::Count;
    std::vector<Group> groups;
    std::unordered_map<std::string, size_t> by_identity;
    std::uint64_t nan_serial = 0;
    for (const Row& row : rows) {
        Value v = row.get_or_null(group_column);
        auto [it, fresh] = by_identity.try_emplace(group_identity(v, nan_serial), groups.size());
        if (fresh) {
            groups.push_back({order_key(v), &row, 1, {}});
        } else {
            ++groups[it->second].count;
        }
        if (keep_members) groups[it->second].members.push_back(row);
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return compare_ranked(a.key, b.key) < 0; });

    auto items = group_items(s);
    if (lone_aggregate) {
        items = {{GroupItemKind::Aggregate,
                  aggregate_scalar(*s.aggregate, s.aggregate_column, {}, std::nullopt, s.aggregate_alias).columns[0],
                  ""}};
    }
    std::vector<OutputRow> out;
    out.reserve(groups.size());
    for (const Group& g : groups) {
        if (s.having_op && s.having_count && !compare_int(*s.having_op, g.count, *s.having_count)) continue;
        OutputRow row;
        row.reserve(items.size());
        for (const auto& item : items) {
            switch (item.kind) {
                case GroupItemKind::Aggregate:
                    if (s.aggregate != AggregateFn::Count) {
                        auto r = aggregate_scalar(*s.aggregate, s.aggregate_column, g.members, std::nullopt,
                                                  s.aggregate_alias);
                        row.emplace_back(item.name, std::move(r.rows[0][0]));
                        break;
                    }
                    [[fallthrough]];
                case GroupItemKind::Count: row.emplace_back(item.name, int_value(g.count)); break;
                case GroupItemKind::Column: row.emplace_back(item.name, g.first->get_or_null(item.column)); break;
            }
        }
        out.push_back(std::move(row));
    }

    sort_by_order_keys(out, s, [](const OutputRow& row, std::string_view column) { return out_get(row, column); });

    QueryResult result;
    for (const auto& item : items) result.columns.push_back(item.name);
    if (limit && *limit == 0) return result;
    size_t begin = offset && *offset > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(*offset), out.size()) : 0;
    size_t end = out.size();
    if (limit && *limit > 0) end = std::min<std::uint64_t>(end, begin + static_cast<std::uint64_t>(*limit));
    for (size_t i = begin; i < end; ++i) {
        std::vector<Value> values;
        values.reserve(out[i].size());
        for (auto& [name, v] : out[i]) values.push_back(std::move(v));
        result.rows.push_back(std::move(values));
    }
    return result;
}

EngineResult<QueryResult> execute_group_by(vuv::store::Store& store, std::uint32_t root, const SelectPlan& plan,
                                           const std::vector<std::string>& table_columns, const Expr* where,
                                           Bound limit, Bound offset) {
    auto rows = VUV_TRY(scan_rows(store, root, table_columns));
    if (where) std::erase_if(rows, [&](const Row& row) { return !where_holds(where, row); });
    return group_rows(std::move(rows), plan, limit, offset);
}

}  // namespace vuv::engine
