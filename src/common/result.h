#pragma once
// Every failure a user can meet is one English sentence that travels unchanged to the
// API; functions that can fail return Result<T> and never throw across a module.

#include <expected>
#include <string>
#include <utility>

namespace quorvelle {

template <class T>
using Result = std::expected<T, std::string>;

// The failure half of a Result, for `return fail("Clip does not exist");`.
inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace quorvelle

namespace quorvelle::detail {
// The value TRY yields: the success value, or nothing for Result<void>.
template <class T, class E>
T&& try_value(std::expected<T, E>& result) { return std::move(*result); }
template <class E>
void try_value(std::expected<void, E>&) {}
}  // namespace quorvelle::detail

// Propagates a failure without ceremony (a GNU statement expression; g++ and clang
// accept it). Yields the value on success (nothing for a Result<void>).
#define TRY(expr)                                                          \
    ({                                                                     \
        auto try_result_ = (expr);                                         \
        if (!try_result_) return std::unexpected(std::move(try_result_.error())); \
        ::quorvelle::detail::try_value(try_result_);                       \
    })
