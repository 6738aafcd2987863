// SafeFloat: a binary64 usable as a hash map key.
#pragma once

#include <bit>
#include <cstdint>

namespace quillbin {

// Equal when the values compare equal; hashed from the bit pattern. The two disagree only for
// +0.0 against -0.0 and for NaN, and neither ever enters the float cache.
struct SafeFloat {
    double value;

    friend bool operator==(SafeFloat a, SafeFloat b) noexcept { return a.value == b.value; }
    std::uint64_t bits() const noexcept { return std::bit_cast<std::uint64_t>(value); }
};

}  // namespace quillbin
