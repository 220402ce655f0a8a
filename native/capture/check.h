#pragma once
// CHECK(expr): propagates the failure of a Result<void> (TRY needs a value to yield).

#include "common/result.h"

#define CHECK(expr)                                                              \
    do {                                                                         \
        auto check_result_ = (expr);                                             \
        if (!check_result_) return std::unexpected(std::move(check_result_.error())); \
    } while (0)
