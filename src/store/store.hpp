// The page store as the rest of the system sees it: one database file (its Pager), any
// number of trees named by their root pages, explicit write transactions, and single
// operations that commit by themselves when no transaction is open.
//
// Auto-commit: a write outside an explicit transaction opens one first, does its work and
// commits. If any step fails, the transaction is rolled back, so the pages a half-done
// operation changed are discarded and can never be written by a later, unrelated commit.
//
// Inside an explicit transaction a write that fails part-way has already changed some
// pages; committing the rest would make half an operation durable. Such a failure marks
// the transaction, and commit refuses it until the caller rolls back.
//
// Cell counts: the store caches each tree's cell count (computed once by walking the leaf
// chain), keeps it in step on insert and delete, snapshots the cache when an explicit
// transaction begins and restores that snapshot on rollback.
//
// The store does not serialise whole operations: callers hold one lock around it (the
// Python Store its mutex, the SQL engine its connection's).
#pragma once

#include "common/result.hpp"
#include "store/btree/cursor.hpp"
#include "store/pager.hpp"
#include "store/store_error.hpp"
#include "store/value.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vuv::store {

using btree::CellVisitor;
using btree::KeyValue;
using btree::ValuePlacer;
using btree::Visit;

class Store;

// A pair handed to Tree::insert_many.
using KeyValueView = std::pair<int64_t, std::span<const uint8_t>>;
// The next run of pairs (keys and value bytes valid until the source is called again),
// empty at the end, or an error that stops the batch after the runs before it.
using KeyValueSource = std::function<StoreResult<std::span<const KeyValueView>>()>;

// A light handle on one tree: the store and the root page. It owns nothing.
class Tree {
public:
    Tree(Store& store, uint32_t root) : store_(store), root_(root) {}
    uint32_t root() const { return root_; }

    StoreResult<void> insert(int64_t key, std::span<const uint8_t> value);
    // Inserts (or replaces) every pair the source gives as one write: outside a
    // transaction in one of its own that commits once at the end (all or nothing), inside
    // one like as many single inserts. The result is that of inserting the pairs in the
    // order given (a later pair of a key wins); within each run they are inserted in key
    // order, so that a run touches each leaf once instead of jumping about the tree.
    // Returns the number of pairs written.
    StoreResult<uint64_t> insert_many(const KeyValueSource& next);
    StoreResult<std::optional<Bytes>> get(int64_t key);
    StoreResult<std::vector<KeyValue>> get_many(std::span<const int64_t> ascending_keys);
    // get_many with one descent per leaf holding a key (Cursor::get_each).
    StoreResult<std::vector<KeyValue>> get_each(std::span<const int64_t> ascending_keys);
    // Removing an absent key is no error.
    StoreResult<void> remove(int64_t key);
    StoreResult<std::optional<int64_t>> max_key();
    StoreResult<std::vector<KeyValue>> full_scan();
    StoreResult<std::vector<KeyValue>> range_scan(int64_t lo, int64_t hi);
    StoreResult<uint64_t> count_cells();
    StoreResult<void> scan_cells_with(const CellVisitor& visit);
    // The full scan as a visit (counts one full scan), and the range scan as a visit; place
    // (optional) gives long values storage of the visitor's own (see ValuePlacer).
    StoreResult<void> full_scan_with(const CellVisitor& visit, const ValuePlacer& place = {});
    StoreResult<void> range_scan_with(int64_t lo, int64_t hi, const CellVisitor& visit, const ValuePlacer& place = {});

private:
    Store& store_;
    uint32_t root_;
};

class Store {
public:
    static StoreResult<std::unique_ptr<Store>> open(const std::string& path);
    static StoreResult<std::unique_ptr<Store>> open_read_only(const std::string& path);
    static std::unique_ptr<Store> from_pager(std::unique_ptr<Pager> pager);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Pager& pager() { return *pager_; }
    Tree tree(uint32_t root) { return Tree(*this, root); }

    // A new empty tree on a page appended to the file; its root never changes.
    StoreResult<uint32_t> create_tree();

    StoreResult<void> begin_write();
    StoreResult<void> commit();
    StoreResult<void> rollback();
    // Commits pending changed pages when no transaction is open.
    StoreResult<void> flush();
    StoreResult<void> enable_wal_mode();
    StoreResult<void> checkpoint();
    void set_cache_pages(std::optional<size_t> pages);
    StoreResult<bool> refresh_read_only();
    StoreResult<uint32_t> db_size();
    StoreResult<uint32_t> free_page_count();
    // Violation lines of the tree rooted at root; empty when clean.
    StoreResult<std::vector<std::string>> check_integrity(uint32_t root);
    StoreResult<void> unlock();
    bool is_open() const { return pager_->is_open(); }
    bool in_transaction() { return pager_->in_transaction(); }
    bool is_wal_mode() { return pager_->is_wal_mode(); }

    uint64_t read_count() const { return pager_->read_count(); }
    void reset_read_count() { pager_->reset_read_count(); }
    uint64_t full_scan_count() const { return pager_->full_scan_count(); }
    void reset_full_scan_count() { pager_->reset_full_scan_count(); }
    uint64_t cells_visited_count() const { return pager_->cells_visited_count(); }
    void reset_cells_visited_count() { pager_->reset_cells_visited_count(); }

private:
    friend class Tree;
    explicit Store(std::unique_ptr<Pager> pager) : pager_(std::move(pager)) {}

    // Runs work inside the open transaction, or inside one of its own that it commits
    // (and rolls back on any failure). on_abort runs after such a rollback.
    template <class T, class Work>
    StoreResult<T> auto_commit(Work&& work, uint32_t root);

    void adjust_count(uint32_t root, int64_t delta);
    void forget_count(uint32_t root);

    std::unique_ptr<Pager> pager_;
    std::mutex counts_mu_;
    std::map<uint32_t, uint64_t> counts_;
    std::mutex snapshot_mu_;
    std::optional<std::map<uint32_t, uint64_t>> counts_snapshot_;
    bool tx_write_failed_ = false;  // a write of the open transaction failed part-way
};

}  // namespace vuv::store
