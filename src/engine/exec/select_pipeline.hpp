// The row pipeline every table access path ends in (ORDER BY, rowid, OFFSET, LIMIT,
// projection, output names).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/exec/select_plan.hpp"
#include "engine/types/error.hpp"
#include "engine/types/row.hpp"

namespace vuv::engine {

QueryResult finish_row_pipeline(std::vector<Row> rows, const SelectPlan& plan,
                                const std::vector<std::string>& table_columns, Bound limit, Bound offset);
void order_rows(std::vector<Row>& rows, const SelectPlan& plan, const std::vector<std::string>& table_columns);
// The values a projection takes from a row: the table's columns for *, else the named
// ones (rowid resolved first); a name the row lacks gives Null.
class RowProjector {
public:
    RowProjector(const std::vector<std::string>& projection, const std::vector<std::string>& table_columns);
    // The projected values; the row gives up its values to them.
    std::vector<Value> take(Row& row) const;

private:
    std::vector<std::string> names_;
    bool wants_rowid_;
    std::vector<bool> last_use_;
    // The slot of each name in the layout the last row had (SIZE_MAX: not in it): the rows
    // of one statement nearly always share a layout, so each name is looked up once. The
    // layout is held, so it can neither be freed and replaced at its address nor grown in
    // place by a row while the slots are kept.
    mutable std::shared_ptr<const RowLayout> layout_;
    mutable std::vector<size_t> slots_;
};
// The projected values of each row; the rows give up their values to it.
std::vector<std::vector<Value>> project_rows(std::vector<Row>& rows, const std::vector<std::string>& projection,
                                             const std::vector<std::string>& table_columns);
std::vector<std::string> output_columns(const std::vector<std::string>& projection,
                                        const std::vector<std::string>& table_columns);
EngineError too_many_bindings_error(size_t surplus);

}  // namespace vuv::engine
