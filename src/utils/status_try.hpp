// Early return on failure for functions that return Status or Result<T>.
#pragma once

#include <expected>
#include <utility>

// Evaluates `expr` (a Status); on failure returns its error from the enclosing function.
#define QB_TRY(expr)                                                  \
    do {                                                              \
        if (auto qb_try_status_ = (expr); !qb_try_status_) [[unlikely]] \
            return std::unexpected(std::move(qb_try_status_.error())); \
    } while (false)
