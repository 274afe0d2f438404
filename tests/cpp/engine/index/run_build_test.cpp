// Index builds of a table large enough to be read in two runs on two threads: the maps
// equal those the maintenance path gives row by row, every cell is counted once, and a
// damaged record fails the build with the error one scan in key order meets first.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>

#include "engine/index/indexes.hpp"
#include "engine/index/run_build.hpp"
#include "store/codec.hpp"
#include "store/store.hpp"
#include "tests/cpp/engine/index/table_store_fixture.hpp"

using namespace vuv::engine;
using vuv::store::Store;

namespace {

const std::vector<std::string> COLS{"id", "a", "b", "pad"};
constexpr RowKey ROWS = 3000;

// Row k (keys 2, 4, ..., 2 * ROWS): ids that repeat, a column of every kind of value
// (Null, both zeros, NaN, integers, reals, texts) and a score, padded so that the table
// spans over a hundred leaves.
std::vector<Value> row_for(RowKey k) {
    Value a;
    if (k % 11 == 0) {
        a = null_value();
    } else if (k % 13 == 0) {
        a = real_value(static_cast<double>(k % 5) * 0.5);
    } else if (k % 17 == 0) {
        a = real_value(-0.0);
    } else if (k % 19 == 0) {
        a = real_value(std::numeric_limits<double>::quiet_NaN());
    } else if (k % 23 == 0) {
        a = text_value("t" + std::to_string(k % 3));
    } else {
        a = int_value(k % 7);
    }
    const double score = static_cast<double>((k * 7919) % 1000) / 7.0 - 50.0;
    return {text_value("id" + std::to_string(k % 2500)), a, real_value(score), text_value(std::string(300, 'p'))};
}

class RunBuildFixture : public vuv::engine::test::TableStoreFixture {
protected:
    void SetUp() override {
        TableStoreFixture::SetUp();
        ASSERT_TRUE(store->begin_write());
        for (RowKey k = 2; k <= 2 * ROWS; k += 2) put(k, row_for(k));
        ASSERT_TRUE(store->commit());
    }
    // The key where the second run starts (its leaf's first key).
    RowKey second_run_start() {
        auto runs = table_leaf_runs(*store, root, MIN_LEAVES_FOR_TWO_RUNS);
        EXPECT_TRUE(runs);
        EXPECT_EQ(runs->size(), 2u);
        RowKey first = 0;
        EXPECT_TRUE(visit_column_batches(*store, root, (*runs)[1], 0, [&](std::span<const RowKey> keys, auto) {
            if (first == 0) first = keys.front();
        }));
        return first;
    }
};

// Serial type 3 is unused; a text header that promises 48 bytes the record does not hold.
const std::vector<std::uint8_t> UNUSED_TYPE{0x02, 0x03};
const std::vector<std::uint8_t> SHORT_BODY{0x02, 0x6d};

TEST_F(RunBuildFixture, TwoRunsGiveTheMapsOfRowByRowInsertion) {
    const RowKey middle = second_run_start();
    EXPECT_GT(middle, ROWS / 2);
    EXPECT_LT(middle, 3 * ROWS / 2);

    IdIndex id;
    ColIndex col({"a", "id"});
    OrderedColIndex by_a("a");
    OrderedColIndex by_b("b");
    store->reset_cells_visited_count();
    ASSERT_TRUE(id.ensure_built(*store, root, COLS));
    ASSERT_TRUE(col.ensure_built(*store, root, COLS));
    ASSERT_TRUE(by_a.ensure_built(*store, root, COLS));
    ASSERT_TRUE(by_b.ensure_built(*store, root, COLS));
    EXPECT_EQ(store->cells_visited_count(), 4u * ROWS);

    IdIndex id_model;
    id_model.install(SharedMap<DigestMultimap>{}, true);
    ColIndex col_model({"a", "id"});
    ColPostings empty_postings;
    empty_postings.column_mut("a");
    empty_postings.column_mut("id");
    col_model.install(SharedMap<ColPostings>(std::move(empty_postings)), true);
    OrderedColIndex a_model("a");
    a_model.install(SharedMap<OrderedBuckets>{}, true);
    OrderedColIndex b_model("b");
    b_model.install(SharedMap<OrderedBuckets>{}, true);
    for (RowKey k = 2; k <= 2 * ROWS; k += 2) {
        const Row row = make_row(row_for(k), COLS, k);
        id_model.insert(row.get_or_null("id").as_text(), k);
        col_model.insert_row(row, k);
        a_model.insert_row(row, k);
        b_model.insert_row(row, k);
    }
    EXPECT_TRUE(id.map().get() == id_model.map().get());
    EXPECT_TRUE(col.map().get() == col_model.map().get());
    EXPECT_TRUE(by_a.map().get() == a_model.map().get());
    EXPECT_TRUE(by_b.map().get() == b_model.map().get());
    // Rows of one value from both halves come out ascending.
    EXPECT_EQ(id.lookup_all("id10"), (std::vector<RowKey>{10, 2510, 5010}));
}

TEST_F(RunBuildFixture, SmallTablesAreOneRun) {
    auto small = store->create_tree();
    ASSERT_TRUE(small);
    ASSERT_TRUE(store->tree(*small).insert(1, vuv::store::encode_record(std::vector<Value>{int_value(1)})));
    auto runs = table_leaf_runs(*store, *small, MIN_LEAVES_FOR_TWO_RUNS);
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->size(), 1u);
}

// Which damaged record fails the build: the first in key order, whichever run meets it.
TEST_F(RunBuildFixture, FirstDamagedRecordInKeyOrderWins) {
    const RowKey middle = second_run_start();
    struct Case {
        std::string name;
        std::vector<std::pair<RowKey, std::vector<std::uint8_t>>> damage;
        std::string want;  // part of the error's text
    };
    // Odd keys fall between the table's rows.
    const std::vector<Case> cases = {
        {"second half only", {{middle + 101, SHORT_BODY}}, "short"},
        {"both halves", {{middle + 101, SHORT_BODY}, {middle - 101, UNUSED_TYPE}}, "unused"},
        {"both halves, other way", {{middle + 101, UNUSED_TYPE}, {middle - 101, SHORT_BODY}}, "short"},
    };
    // The texts of the two faults, as one scan of a one-leaf table reports them.
    auto message_of = [&](const std::vector<std::uint8_t>& record) {
        auto tree = store->create_tree().value();
        EXPECT_TRUE(store->tree(tree).insert(1, record));
        OrderedColIndex idx("a");
        auto r = idx.ensure_built(*store, tree, COLS);
        EXPECT_FALSE(r);
        return r ? std::string() : r.error().render();
    };
    const std::map<std::string, std::string> messages = {{"unused", message_of(UNUSED_TYPE)},
                                                         {"short", message_of(SHORT_BODY)}};
    ASSERT_NE(messages.at("unused"), messages.at("short"));
    for (const Case& c : cases) {
        for (const auto& [key, record] : c.damage) put_raw(key, record);
        IdIndex id;
        ColIndex col({"a"});
        OrderedColIndex ord("b");
        for (auto r : {id.ensure_built(*store, root, COLS), col.ensure_built(*store, root, COLS),
                       ord.ensure_built(*store, root, COLS)}) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().render(), messages.at(c.want)) << c.name;
        }
        EXPECT_FALSE(id.built() || col.built() || ord.built()) << c.name;
        for (const auto& [key, record] : c.damage) ASSERT_TRUE(store->tree(root).remove(key));
    }
}

}  // namespace
