// A temporary store holding one table tree, for the index tests: rows go in encoded as
// the engine stores them, or as raw bytes to make a damaged record.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/types/row.hpp"
#include "engine/types/value.hpp"
#include "store/codec.hpp"
#include "store/store.hpp"

namespace vuv::engine::test {

class TableStoreFixture : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vuv_indexes_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        store = vuv::store::Store::open(dir_ + "/db").value();
        root = store->create_tree().value();
    }
    void TearDown() override {
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void put(RowKey key, const std::vector<Value>& values) {
        ASSERT_TRUE(store->tree(root).insert(key, vuv::store::encode_record(values)));
    }
    void put_raw(RowKey key, const std::vector<std::uint8_t>& record) {
        ASSERT_TRUE(store->tree(root).insert(key, record));
    }

    std::string dir_;
    std::unique_ptr<vuv::store::Store> store;
    std::uint32_t root = 0;
};

}  // namespace vuv::engine::test
