// A small database for SELECT tests without a connection: a store on a temporary file, a
// catalog fed by DDL texts, a roots map, rows written straight into the table trees, and
// the per-table indexes a connection would hand to execute_select.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/schema/catalog.hpp"
#include "engine/index/indexes.hpp"
#include "engine/schema/meta.hpp"
#include "engine/sql/parser.hpp"
#include "engine/schema/rowcodec.hpp"
#include "engine/exec/select.hpp"
#include "store/codec.hpp"
#include "store/store.hpp"

namespace vuv::engine::testing_select {

inline Value T(const char* s) { return text_value(s); }
inline Value I(std::int64_t i) { return int_value(i); }
inline Value R(double r) { return real_value(r); }
inline Value N() { return null_value(); }

// Which indexes a query may use.
enum class Indexes { Connection, None };

inline std::string render(const QueryResult& r) {
    std::string out;
    for (size_t i = 0; i < r.columns.size(); ++i) {
        if (i) out += ",";
        out += r.columns[i];
    }
    for (size_t i = 0; i < r.rows.size(); ++i) {
        out += i ? "; " : " | ";
        for (size_t j = 0; j < r.rows[i].size(); ++j) {
            if (j) out += ",";
            out += debug_string(r.rows[i][j]);
        }
    }
    return out;
}

class SelectDb {
public:
    SelectDb() {
        char tmpl[] = "/tmp/vuv_select_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        auto s = vuv::store::Store::open(dir_ + "/db");
        if (!s) throw std::runtime_error(s.error().message());
        store = std::move(*s);
    }
    ~SelectDb() {
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // CREATE TABLE also makes the table's tree; every DDL text goes to the catalog.
    void ddl(const std::string& sql) {
        auto stmt = parse(sql);
        ASSERT_TRUE(stmt) << stmt.error().render();
        auto applied = catalog.apply_ddl(*stmt);
        ASSERT_TRUE(applied) << applied.error().render();
        const auto* d = std::get_if<DdlStmt>(&*stmt);
        if (d && d->kind == DdlKind::CreateTable) {
            if (!store->in_transaction()) {
                ASSERT_TRUE(store->begin_write());
            }
            auto name = d->sql.substr(0, d->sql.find(" (")).substr(std::string("CREATE TABLE ").size());
            auto root = store->create_tree();
            ASSERT_TRUE(root);
            roots[name] = *root;
            catalog.set_rootpage(name, *root);
        }
        forget_indexes();
    }

    // Appends a row under the next row key; indexes are dropped as a connection would.
    RowKey insert(const std::string& table, const std::vector<Value>& values) {
        auto key = next_row_key(*store, roots.at(table));
        EXPECT_TRUE(key);
        put(table, *key, values);
        return *key;
    }
    // Writes gather in one transaction, committed before the next query (one commit per
    // row would make the tests slow for nothing).
    void put(const std::string& table, RowKey key, const std::vector<Value>& values) {
        if (!store->in_transaction()) {
            ASSERT_TRUE(store->begin_write());
        }
        auto bytes = vuv::store::encode_record(values);
        EXPECT_TRUE(store->tree(roots.at(table)).insert(key, bytes));
        forget_indexes();
    }
    void forget_indexes() {
        id_indexes.clear();
        col_indexes.clear();
        ordered_indexes.clear();
    }

    EngineResult<QueryResult> run(const std::string& sql, std::vector<Value> params = {},
                                  Indexes use = Indexes::Connection,
                                  std::optional<Binder::NamedMap> named = std::nullopt) {
        if (store->in_transaction()) {
            auto committed = store->commit();
            if (!committed) return fail(EngineError::from_store(committed.error()));
        }
        auto stmt = parse(sql);
        if (!stmt) return fail(stmt.error());
        const auto* select = std::get_if<SelectStmt>(&*stmt);
        if (!select) return fail(EngineError::general("test fixture: not a SELECT"));
        auto plan = VUV_TRY(plan_select(*select, catalog, std::move(params), std::move(named)));
        if (use == Indexes::None || plan.source != SelectSource::Table) {
            return execute_select(std::move(plan), *store, catalog, roots, nullptr, nullptr, nullptr);
        }
        const std::string& table = select->table;
        IdIndex* id = &id_indexes[table];
        ColIndex* col = nullptr;
        std::vector<std::string> indexed;
        for (const auto& [column, all_partial] : catalog.indexed_columns(table)) {
            if (!all_partial) indexed.push_back(column);
        }
        if (!indexed.empty()) col = &col_indexes.try_emplace(table, indexed).first->second;
        OrderedColIndex* ordered = nullptr;
        std::optional<std::string> ordered_column;
        if (select->order_first) ordered_column = select->order_first->key_column;
        if (select->aggregate && is_min_max(*select->aggregate)) ordered_column = select->aggregate_column;
        if (ordered_column) {
            for (const auto& c : indexed) {
                if (c == *ordered_column) {
                    ordered = &ordered_indexes.try_emplace(table + "\n" + c, c).first->second;
                }
            }
        }
        return execute_select(std::move(plan), *store, catalog, roots, id, col, ordered);
    }

    // The result rendered as "a,b | 1,'x'; 2,NULL", or the error text.
    std::string query(const std::string& sql, std::vector<Value> params = {}, Indexes use = Indexes::Connection) {
        auto r = run(sql, std::move(params), use);
        return r ? render(*r) : r.error().render();
    }

    std::unique_ptr<vuv::store::Store> store;
    Catalog catalog;
    RootsMap roots;
    std::map<std::string, IdIndex, std::less<>> id_indexes;
    std::map<std::string, ColIndex, std::less<>> col_indexes;
    std::map<std::string, OrderedColIndex, std::less<>> ordered_indexes;

private:
    std::string dir_;
};

}  // namespace vuv::engine::testing_select
