// The admission rules of the three value caches that a stream builds up as it is written and
// read. The writer (Options) and every reader (DecodeOptions) apply exactly these, so an index
// in a stream means the same entry to each of them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace quillbin {

// Entries per cache: indices 0 to 254.
inline constexpr std::size_t cache_capacity = 255;
// Integers of smaller magnitude have shorter forms of their own and are never cached.
inline constexpr std::int64_t cached_int_min_magnitude = 16384;
// Longer texts are never cached.
inline constexpr std::size_t cached_text_max_bytes = 250;

// The most negative int64 has no magnitude in 64 bits: it is never admitted (the writer
// cannot take it, so it never offers it).
constexpr bool int_is_cacheable(std::int64_t value) noexcept {
    return value != std::numeric_limits<std::int64_t>::min() &&
           (value <= -cached_int_min_magnitude || value >= cached_int_min_magnitude);
}
// Every finite float, zeros included: the writer has a tag of its own for zero and never
// offers it, but a reader admits a zero carried in a float form as any other finite value.
inline bool float_is_cacheable(double value) noexcept { return std::isfinite(value); }
constexpr bool text_is_cacheable(std::size_t bytes) noexcept { return bytes <= cached_text_max_bytes; }

}  // namespace quillbin
