// The DDL passthrough: ALTER TABLE, DROP TABLE, CREATE INDEX and CREATE UNIQUE INDEX.
//
// The statement is applied to a copy of the catalog; its history row (with the "root" row
// of a rename, and the rewritten rows of a dropped column) is written in one transaction;
// only when that succeeds does the connection take the new catalog and roots. So the
// in-memory schema is never ahead of what the next open will replay.
#include "engine/session/pragma.hpp"
#include "engine/exec/write_rows.hpp"
#include "store/codec.hpp"
#include "store/store.hpp"

#include <algorithm>

namespace vuv::engine {

namespace {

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
        std::vector<Value> values = VUV_TRY(decode_row(record));
        const size_t have = values.size();
        bool drops_something = false;
        // Positions past the old column count are surplus and go as well.
        for (size_t p = 0; p < have && !drops_something; ++p) {
            drops_something = p >= t.old_count || std::find(t.kept.begin(), t.kept.end(), p) == t.kept.end();
        }
        if (!drops_something) continue;
        std::vector<Value> kept;
        for (size_t p : t.kept) {
            if (p < have) kept.push_back(std::move(values[p]));
        }
        out.emplace_back(key, vuv::store::encode_record(kept));
    }
    return out;
}

}  // namespace

EngineResult<void> run_ddl_passthrough(const PragmaScope& scope, const DdlStmt& ddl, std::string_view trimmed) {
    // A reading that failed is reported by the catalog below, after the checks that do
    // not need it.
    const DdlDecl* decl = ddl.decl ? &*ddl.decl : nullptr;
    const auto* index = decl ? std::get_if<CreateIndexDecl>(decl) : nullptr;
    const auto* rename = decl ? std::get_if<RenameTableDecl>(decl) : nullptr;
    const auto* dropped = decl ? std::get_if<DropTableDecl>(decl) : nullptr;
    if (index && scope.catalog.has_index(index->table, index->name)) {
        if (index->if_not_exists) return {};
        return fail(EngineError::general("index " + index->name + " already exists"));
    }
    // Renaming onto another table's name would leave two tables under one name, one of
    // them unreachable through the roots map.
    if (rename && rename->new_name != rename->old_name &&
        (scope.roots.contains(rename->new_name) || scope.catalog.has_table(rename->new_name)) &&
        (scope.roots.contains(rename->old_name) || scope.catalog.has_table(rename->old_name))) {
        return fail(EngineError::general("table " + rename->new_name + " already exists"));
    }
    const bool in_transaction = scope.in_transaction;

    Catalog next = scope.catalog;
    if (auto r = next.apply_ddl(ddl); !r) return r;
    const std::vector<ShrunkTable> shrunk = shrunk_tables(scope.catalog, next, scope.roots);

    std::optional<std::uint32_t> renamed_root;
    if (rename) {
        if (auto it = scope.roots.find(rename->old_name); it != scope.roots.end()) renamed_root = it->second;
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
        rewrites.push_back(Rewrite{t.name, t.root, VUV_TRY(rows_without_dropped(scope.store, t))});
    }
    WriteContext ctx{scope.store, scope.meta, scope.catalog, scope.roots};
    auto written = run_in_transaction(ctx, in_transaction, [&](bool& meta_written) -> EngineResult<void> {
        meta_written = true;
        VUV_CHECK(scope.meta.record_ddl(scope.store, trimmed, true));
        if (renamed_root) {
            VUV_CHECK(scope.meta.record_root(scope.store, rename->new_name, *renamed_root, true));
            VUV_CHECK(scope.meta.carry_table_rows(scope.store, rename->old_name, rename->new_name));
        }
        for (const Rewrite& rw : rewrites) {
            if (!rw.records.empty()) VUV_CHECK(scope.meta.bump_col_generation(scope.store, rw.table));
        }
        for (const Rewrite& rw : rewrites) {
            auto tree = scope.store.tree(rw.root);
            for (const auto& [key, record] : rw.records) {
                VUV_CHECK(from_store(tree.insert(key, record)));
            }
        }
        return {};
    });
    VUV_CHECK(written);

    scope.catalog = std::move(next);
    if (rename) {
        if (renamed_root) {
            scope.roots.erase(rename->old_name);
            scope.roots[rename->new_name] = *renamed_root;
        }
        scope.forget_table(rename->old_name);
    }
    if (dropped) {
        scope.roots.erase(dropped->table);
        scope.forget_table(dropped->table);
    }
    // A new index changes the table's indexed columns; a built column index over the old set
    // would answer for the new one.
    if (index) scope.forget_table(index->table);
    for (const ShrunkTable& t : shrunk) scope.forget_table(t.name);
    return {};
}

}  // namespace vuv::engine
