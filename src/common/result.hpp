// Errors are values: every service returns std::expected<T, ServiceError>, with one
// error type per service. Nothing throws across a layer; a thrown C++ exception means a
// broken invariant and the Python boundary turns it into the internal-fault exception.
#pragma once

#include <expected>
#include <utility>

namespace vuv {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
    return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace vuv

// Propagates the error of an expression of type Result<T, E> out of the enclosing
// function (which must return a Result with a compatible error type) and otherwise
// yields the value. A GNU statement expression: g++ and clang both accept it.
#define VUV_TRY(expr)                                                                     \
    ({                                                                                    \
        auto&& vuv_try_result_ = (expr);                                                  \
        if (!vuv_try_result_) return std::unexpected(std::move(vuv_try_result_).error()); \
        std::move(vuv_try_result_).value();                                               \
    })

// Same as VUV_TRY for results whose value is void (or ignored).
#define VUV_CHECK(expr)                                                                       \
    do {                                                                                      \
        auto&& vuv_check_result_ = (expr);                                                    \
        if (!vuv_check_result_) return std::unexpected(std::move(vuv_check_result_).error()); \
    } while (0)
