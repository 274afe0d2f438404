// One SQL value: the tagged union the record codec encodes and the SQL engine computes
// with. The variant order (Null, Integer, Real, Text, Blob) is the order values of
// different kinds compare in, so it must not change.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vuv::store {

using Bytes = std::vector<uint8_t>;

class Value {
public:
    enum class Kind : uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };

    // The alternatives sit in Kind order, so kind() is the variant index.
    using Storage = std::variant<std::monostate, int64_t, double, std::string, Bytes>;

    Value() = default;
    static Value null() { return Value(); }
    static Value integer(int64_t i) { return Value(Storage(std::in_place_index<1>, i)); }
    static Value real(double d) { return Value(Storage(std::in_place_index<2>, d)); }
    static Value text(std::string s) { return Value(Storage(std::in_place_index<3>, std::move(s))); }
    static Value blob(Bytes b) { return Value(Storage(std::in_place_index<4>, std::move(b))); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_integer() const { return kind() == Kind::Integer; }
    bool is_real() const { return kind() == Kind::Real; }
    bool is_text() const { return kind() == Kind::Text; }
    bool is_blob() const { return kind() == Kind::Blob; }

    // Accessors for the held alternative; asking for the wrong one is a broken invariant
    // (std::bad_variant_access), so check kind() first.
    int64_t as_integer() const { return std::get<1>(v_); }
    double as_real() const { return std::get<2>(v_); }
    const std::string& as_text() const { return std::get<3>(v_); }
    std::string& as_text() { return std::get<3>(v_); }
    const Bytes& as_blob() const { return std::get<4>(v_); }
    Bytes& as_blob() { return std::get<4>(v_); }

    const Storage& storage() const { return v_; }
    Storage& storage() { return v_; }

    // Structural equality: same kind and same payload (a Real compares by ==, so NaN is
    // unequal to itself, and 0.0 equals -0.0). SQL comparison rules live in the engine.
    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    explicit Value(Storage v) : v_(std::move(v)) {}
    Storage v_;
};

}  // namespace vuv::store
