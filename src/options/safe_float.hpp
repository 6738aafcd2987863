// SafeFloat: a binary64 as the float cache's key.
#pragma once

#include <bit>
#include <cstdint>

namespace quillbin {

// Keyed by its bit pattern with -0.0 taken as 0.0, so that two keys are equal exactly when
// the values compare equal. NaN, the one value unequal to itself, never enters the cache.
struct SafeFloat {
    double value;

    std::uint64_t bits() const noexcept { return std::bit_cast<std::uint64_t>(value + 0.0); }
    friend bool operator==(SafeFloat a, SafeFloat b) noexcept { return a.bits() == b.bits(); }
};

}  // namespace quillbin
