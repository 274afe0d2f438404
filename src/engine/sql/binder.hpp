// Parameter binding: replaces ? and :name by literal values before a statement runs.
// One binder serves one statement execution; positional values are consumed in the order
// the executor binds the statement's expressions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/sql/ast.hpp"
#include "engine/types/error.hpp"

namespace vuv::engine {

// IN lists of at least this many Text literals get a shared lookup set.
inline constexpr size_t kInLookupThreshold = 16;

class Binder {
public:
    using NamedMap = std::map<std::string, Value, std::less<>>;

    Binder() = default;
    Binder(std::vector<Value> positional, std::optional<NamedMap> named)
        : positional_(std::move(positional)), named_(std::move(named)) {}
    // A binder over a statement's parameters as the caller hands them over.
    static Binder of(std::vector<Value> positional, std::optional<NamedMap> named) {
        return Binder(std::move(positional), std::move(named));
    }

    EngineResult<Expr> bind(const Expr& e);
    // The value a lone ? binds to (the next positional one), with bind's errors; for
    // callers that want the value rather than a literal expression holding it.
    EngineResult<Value> take_positional();
    // The effective LIMIT/OFFSET: the literal when is_param is false, else the next
    // positional value read as an integer (no limit at all when it does not read).
    EngineResult<std::optional<std::int64_t>> resolve_limit(std::optional<std::int64_t> literal, bool is_param);

    size_t remaining_positional() const { return positional_.size() - next_; }
    bool used_positional() const { return used_positional_; }
    bool used_named() const { return used_named_; }

private:
    EngineResult<void> mark_positional();

    // Values are taken from the front: next_ is the first not yet taken. A vector with a
    // cursor rather than a deque, whose empty state alone costs two allocations per
    // statement.
    std::vector<Value> positional_;
    size_t next_ = 0;
    std::optional<NamedMap> named_;
    bool used_positional_ = false;
    bool used_named_ = false;
};

}  // namespace vuv::engine
