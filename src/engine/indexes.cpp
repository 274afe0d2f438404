// Placeholder bodies: replaced by the real indexes.
#include "engine/indexes.hpp"

#include "store/store.hpp"

namespace vuv::engine {

std::optional<std::string> scalar_index_tag(const Value&) { return std::nullopt; }

EngineResult<void> IdIndex::ensure_built(vuv::store::Store&, std::uint32_t, const std::vector<std::string>&) { return fail(EngineError::general("not implemented yet")); }
std::optional<RowKey> IdIndex::lookup(std::string_view) const { return std::nullopt; }
void IdIndex::insert(std::string, RowKey) {}
void IdIndex::remove(std::string_view) {}
// Swaps in a fresh empty map rather than clearing the shared one, so any other holder of the old
// map keeps it unchanged, and the index is marked not built.
void IdIndex::invalidate() { map_.clear(); built_ = false; }
// Takes over the given map and trusts the caller's built flag; no check ties the two together.
void IdIndex::install(SharedMap<Map> map, bool built) { map_ = std::move(map); built_ = built; }
// Copying the object copies its SharedMap, which shares the same map. The copy pays for a map of
// its own only when one of the two writes through mut().
IdIndex IdIndex::private_copy() const { return *this; }

// Combines the hashes of column and tag with XOR, so keys that are equal on both fields always
// hash equal.
size_t PostingKeyHash::operator()(const PostingKey& k) const { return std::hash<std::string>{}(k.column) ^ std::hash<std::string>{}(k.tag); }

EngineResult<void> ColIndex::ensure_built(vuv::store::Store&, std::uint32_t, const std::vector<std::string>&) { return fail(EngineError::general("not implemented yet")); }
std::vector<RowKey> ColIndex::probe(std::string_view, const Value&) const { return {}; }
void ColIndex::insert_row(const Row&, RowKey) {}
void ColIndex::remove_row(const Row&, RowKey) {}
void ColIndex::invalidate() { map_.clear(); built_ = false; }
void ColIndex::install(SharedMap<Map> map, bool built) { map_ = std::move(map); built_ = built; }
ColIndex ColIndex::private_copy() const { return *this; }

// Reads a negative three-way result from compare_ranked as less-than, so the map order of the
// buckets is exactly the order compare_ranked gives.
bool OrderKeyLess::operator()(const RankedKey& a, const RankedKey& b) const { return compare_ranked(a, b) < 0; }

EngineResult<void> OrderedColIndex::ensure_built(vuv::store::Store&, std::uint32_t, const std::vector<std::string>&) { return fail(EngineError::general("not implemented yet")); }
void OrderedColIndex::insert_row(const Row&, RowKey) {}
void OrderedColIndex::remove_row(const Row&, RowKey) {}
// Works like IdIndex::invalidate: the map is replaced, not cleared in place, and the index is
// marked not built.
void OrderedColIndex::invalidate() { map_.clear(); built_ = false; }
std::vector<RowKey> OrderedColIndex::candidates_desc(size_t, const std::optional<std::string>&) const { return {}; }
std::vector<OrderedColIndex::BucketRef> OrderedColIndex::walk_buckets(bool, const std::optional<RankedKey>&) const { return {}; }
void OrderedColIndex::install(SharedMap<Map> map, bool built) { map_ = std::move(map); built_ = built; }
OrderedColIndex OrderedColIndex::private_copy() const { return *this; }

std::optional<RowKey> ConflictIndex::lookup(std::string_view) const { return std::nullopt; }
void ConflictIndex::remove(std::string_view) {}

std::optional<RankedKey> ordered_walk_lower_bound(const Expr*, std::string_view) { return std::nullopt; }

}  // namespace vuv::engine
