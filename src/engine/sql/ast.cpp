#include "engine/sql/ast.hpp"

#include <string>

namespace vuv::engine {

// ---- describe --------------------------------------------------------------------------

namespace {

void describe_list(std::string& out, const std::vector<Expr>& items) {
    for (const auto& e : items) {
        out.push_back(' ');
        out += describe(e);
    }
}

}  // namespace

std::string describe(const Expr& e) {
    struct Visitor {
        std::string operator()(const expr::Literal& x) const { return debug_string(x.value); }
        std::string operator()(const expr::Placeholder&) const { return "?"; }
        std::string operator()(const expr::NamedParam& x) const { return ":" + x.name; }
        std::string operator()(const expr::Column& x) const { return x.name; }
        std::string operator()(const expr::Excluded& x) const { return "excluded." + x.column; }
        std::string operator()(const expr::Binary& x) const {
            return "(" + x.op + " " + describe(*x.left) + " " + describe(*x.right) + ")";
        }
        std::string operator()(const expr::Unary& x) const { return "(" + x.op + " " + describe(*x.operand) + ")"; }
        std::string operator()(const expr::IsNull& x) const {
            return std::string(x.negated ? "(NOTNULL " : "(ISNULL ") + describe(*x.operand) + ")";
        }
        std::string operator()(const expr::In& x) const {
            std::string out = "(IN " + describe(*x.operand) + " [";
            describe_list(out, x.items);
            return out + " ])";
        }
        std::string operator()(const expr::Coalesce& x) const {
            std::string out = "(COALESCE";
            describe_list(out, x.args);
            return out + ")";
        }
        std::string operator()(const expr::Func& x) const {
            std::string out = "(" + x.name;
            describe_list(out, x.args);
            return out + ")";
        }
    };
    return std::visit(Visitor{}, e.node);
}

}  // namespace vuv::engine
