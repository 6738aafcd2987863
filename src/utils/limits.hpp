// Limits shared by the encoder, the decoder and the explainer.
#pragma once

#include <cstdint>

namespace quillbin {

// The deepest nesting level any walk accepts, also when the caller's max_depth is 0 (no limit)
// or larger. Every walk recurses once per level on the native stack; this bound keeps the
// deepest walk far inside a default thread stack, and a call on a smaller stack gets a lower
// ceiling of its own (utils/stack_room.hpp). Hitting it fails like the caller's limit.
inline constexpr std::uint32_t nesting_ceiling = 3000;

// The caller's limit (0 = none) combined with a ceiling.
constexpr std::uint32_t effective_depth_limit(std::uint32_t max_depth,
                                              std::uint32_t ceiling = nesting_ceiling) noexcept {
    return (max_depth == 0 || max_depth > ceiling) ? ceiling : max_depth;
}

}  // namespace quillbin
