// Early return for the explainer walk: a failed write or step ends the walk with its error.
#pragma once

#include <expected>
#include <utility>

// Evaluates `expr` (a Status or a Result); on failure returns its error from the enclosing
// function, whatever Result type that function returns.
#define QB_SHADOW_TRY(expr)                                                   \
    do {                                                                      \
        if (auto qb_status_ = (expr); !qb_status_)                            \
            return std::unexpected(std::move(qb_status_.error()));            \
    } while (0)
