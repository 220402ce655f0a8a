#pragma once
// TRY for a Result<void>: propagates its failure, yields nothing.

#include <expected>
#include <utility>

#define TRY_VOID(expr)                                                                   \
    do {                                                                                 \
        auto try_void_result_ = (expr);                                                  \
        if (!try_void_result_) return std::unexpected(std::move(try_void_result_.error())); \
    } while (0)
