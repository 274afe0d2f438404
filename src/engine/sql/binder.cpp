/*
 * Builds a new tree from a statement tree, with every ? and :name placeholder replaced by a
 * literal. Positional values are taken through the cursor next_ in the order that bind,
 * take_positional and resolve_limit are called. Named values are looked up in the optional map.
 * Two flags record which style has been seen, so mixing the styles fails whichever comes first. An
 * IN list of at least kInLookupThreshold Text literals also gets a shared hash set.
 */
#include "engine/sql/binder.hpp"

#include <cmath>

#include "common/quoted.hpp"
#include "engine/types/numeric.hpp"

namespace vuv::engine {

namespace {

constexpr std::string_view kMixError = "cannot mix named (:name) and positional (?) parameters in one statement";

// Binds the items in order and stops at the first error. Any items already bound are then dropped.
EngineResult<std::vector<Expr>> bind_all(Binder& b, const std::vector<Expr>& items) {
    std::vector<Expr> out;
    out.reserve(items.size());
    for (const auto& e : items) out.push_back(VUV_TRY(b.bind(e)));
    return out;
}

}  // namespace

// The flag is set before the check, so a named parameter met later in the statement also fails.
EngineResult<void> Binder::mark_positional() {
    used_positional_ = true;
    if (used_named_) return fail(EngineError::binding(std::string(kMixError)));
    return {};
}

EngineResult<Value> Binder::take_positional() {
    VUV_CHECK(mark_positional());
    // Only too few values is an error. Surplus values stay untaken, and remaining_positional
    // reports how many.
    if (next_ == positional_.size()) {
        return fail(
            EngineError::binding("Incorrect number of bindings supplied: too few parameters for '?' placeholders"));
    }
    // Each value is moved out once and is never taken again.
    return std::move(positional_[next_++]);
}

EngineResult<Expr> Binder::bind(const Expr& e) {
    // Leaves with no placeholder are copied unchanged.
    if (e.as<expr::Literal>() || e.as<expr::Column>() || e.as<expr::Excluded>()) return e;
    if (e.as<expr::Placeholder>()) return make_literal(VUV_TRY(take_positional()));
    if (const auto* p = e.as<expr::NamedParam>()) {
        used_named_ = true;
        if (used_positional_) return fail(EngineError::binding(std::string(kMixError)));
        if (!named_) {
            return fail(EngineError::binding("a :name placeholder requires a dict param (none supplied for " +
                                             vuv::quoted(p->name) + ")"));
        }
        auto it = named_->find(p->name);
        if (it == named_->end()) {
            return fail(EngineError::binding("no value supplied for named parameter " + vuv::quoted(p->name)));
        }
        // The map value is copied rather than moved, so one name may appear several times in a
        // statement.
        return make_literal(it->second);
    }
    if (const auto* in = e.as<expr::In>()) {
        // The list binds before the operand: in "? IN (?, ?)" the operand takes the third value.
        std::vector<Expr> items = VUV_TRY(bind_all(*this, in->items));
        Expr operand = VUV_TRY(bind(*in->operand));
        std::shared_ptr<const LookupSet> lookup;
        // The set is built after binding, so ? values that bound to text also count. For example,
        // 20 Text items give a set of up to 20 entries, with duplicates collapsed. If any item is
        // not a Text literal, lookup stays null.
        if (items.size() >= kInLookupThreshold) {
            auto set = std::make_shared<LookupSet>();
            bool all_text = true;
            for (const auto& item : items) {
                const auto* lit = item.as<expr::Literal>();
                if (!lit || kind_of(lit->value) != ValueKind::Text) {
                    all_text = false;
                    break;
                }
                set->emplace(text_of(lit->value));
            }
            if (all_text) lookup = std::move(set);
        }
        return Expr{expr::In{std::move(items), std::move(operand), std::move(lookup)}};
    }
    if (const auto* b = e.as<expr::Binary>()) {
        // Walk a left-deep chain of one operator (a OR b OR c ...) without recursion so
        // that long chains cost no stack; operands bind left to right as they would
        // recursively.
        std::vector<const expr::Binary*> spine{b};
        // Only left children with the same operator join the spine. For Or(Or(a,b),c), the spine
        // is [top, inner]. Binding goes a, then b giving Or(a,b), then c giving Or(Or(a,b),c). A
        // child with a different operator ends the walk and is bound recursively.
        while (const auto* next = spine.back()->left->as<expr::Binary>()) {
            if (next->op != b->op) break;
            spine.push_back(next);
        }
        Expr acc = VUV_TRY(bind(*spine.back()->left));
        for (size_t k = spine.size(); k-- > 0;) {
            Expr right = VUV_TRY(bind(*spine[k]->right));
            acc = Expr{expr::Binary{spine[k]->op, std::move(acc), std::move(right)}};
        }
        return acc;
    }
    if (const auto* u = e.as<expr::Unary>()) {
        return Expr{expr::Unary{u->op, VUV_TRY(bind(*u->operand))}};
    }
    if (const auto* n = e.as<expr::IsNull>()) {
        return Expr{expr::IsNull{VUV_TRY(bind(*n->operand)), n->negated}};
    }
    if (const auto* c = e.as<expr::Coalesce>()) {
        return Expr{expr::Coalesce{VUV_TRY(bind_all(*this, c->args))}};
    }
    // Func is the only alternative not handled above, so std::get cannot throw here.
    const auto& f = std::get<expr::Func>(e.node);
    return Expr{expr::Func{f.fn, VUV_TRY(bind_all(*this, f.args))}};
}

// When is_param is false, no value is taken and no mixing check runs. A missing value gives no
// limit rather than take_positional's error.
EngineResult<std::optional<std::int64_t>> Binder::resolve_limit(std::optional<std::int64_t> literal, bool is_param) {
    if (!is_param) return literal;
    VUV_CHECK(mark_positional());
    if (next_ == positional_.size()) return std::optional<std::int64_t>();
    Value v = std::move(positional_[next_++]);
    switch (kind_of(v)) {
        case ValueKind::Integer: return std::optional<std::int64_t>(int_of(v));
        case ValueKind::Real: {
            double r = real_of(v);
            // Truncation toward zero; NaN reads as 0 and out-of-range values saturate.
            if (std::isnan(r)) return std::optional<std::int64_t>(0);
            // For example, 2.9 gives 2 and -2.9 gives -2.
            return std::optional<std::int64_t>(saturate_to_i64(std::trunc(r)));
        }
        // An empty result from parse_i64_strict likewise means no limit.
        case ValueKind::Text: return parse_i64_strict(text_of(v));
        // Any other value kind means no limit.
        default: return std::optional<std::int64_t>();
    }
}

}  // namespace vuv::engine
