// Writers of integers and floats: optimized tags, the int and float caches, the scaled float
// forms and the 8-byte form.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "constants/format.hpp"
#include "enc/sink_writes.hpp"
#include "enc/walk.hpp"
#include "options/options.hpp"
#include "utils/dec_places.hpp"

namespace quillbin::enc {

namespace number_detail {

inline constexpr double two52 = 4503599627370496.0;
inline constexpr double two64 = 18446744073709551616.0;

// round(y) for y >= 0, halves away from zero, without a library call.
inline double round_half_away(double y) noexcept {
    if (!(y < two52)) return y;  // integral already
    double r = (y + two52) - two52;  // nearest, halves to even
    if (y - r == 0.5) r += 1.0;
    return r;
}

}  // namespace number_detail

// Head writers: each writes its value's whole encoding at `out` (room for max_head_len bytes)
// and returns the end of it.

[[gnu::always_inline]] inline std::uint8_t* int_at(std::uint8_t* out, std::int64_t value, Options& options) {
    if (static_cast<std::uint64_t>(value) <= 100) {
        if (const std::uint8_t tag = small_int_tags[static_cast<std::size_t>(value)]) return tag_at(out, tag);
    } else if (value == 1000) {
        return tag_at(out, tag_byte(Variant::OPT_INT_1000));
    }
    if (const std::uint8_t index = options.cached_or_add_int(value); index != no_index)
        return tag_index_at(out, Variant::CACHED_INT, index);
    // The sign picks tag and magnitude by arithmetic, not a branch: in a column of ints it is
    // often a coin toss.
    static_assert(static_cast<int>(Variant::NEGATIVE_INT) == static_cast<int>(Variant::POSITIVE_INT) + 1);
    const std::uint64_t sign = 0 - static_cast<std::uint64_t>(value < 0);  // all ones when negative
    const std::uint64_t magnitude = (static_cast<std::uint64_t>(value) ^ sign) - sign;
    const auto tag = static_cast<std::uint8_t>(tag_byte(Variant::POSITIVE_INT) + (sign & 1));
    return tag_varint_at(out, tag, magnitude);
}

[[gnu::always_inline]] inline std::uint8_t* float8_at(std::uint8_t* out, double value) {
    out[0] = tag_byte(Variant::FLOAT);
    store_be_double(out + 1, value);
    return out + 1 + float_payload_bytes;
}

[[gnu::always_inline]] inline std::uint8_t* float_at(std::uint8_t* out, double value, Options& options) {
    using namespace number_detail;
    if (value == 0.0) return tag_at(out, tag_byte(Variant::FLOAT_ZERO));
    // A finite value is looked up in the float cache (cache_rules.hpp); NaN and the infinities not.
    if (const std::uint8_t index = options.cached_or_add_float(value); index != no_index)
        return tag_index_at(out, Variant::CACHED_FLOAT, index);
    // Scaled forms: the float limit bounds the scaled integer (the magnitude itself when there
    // are no decimals). A scaled integer of 2^64 or more has no varint; it takes the 8-byte form.
    // Every magnitude here is above 0 (or NaN), so a limit of 0 or below admits none.
    const double magnitude = std::fabs(value);
    if (options.float_limit >= magnitude) {
        if (magnitude < micro_decimals_limit) [[likely]] {
            // The decimal places and the scaled integer from one exact test.
            std::uint64_t scaled;
            const unsigned k = micro_decimals(magnitude, scaled);
            if (k == 0 || (k <= max_scaled_float_decimals && options.float_limit_over_pow10[k] > magnitude))
                return tag_varint_at(out, scaled_float_tag(value < 0, k), scaled);
            return float8_at(out, value);
        }
        const unsigned k = dec_places_capped(magnitude);
        if (k <= max_scaled_float_decimals) {
            const std::uint8_t tag = scaled_float_tag(value < 0, k);
            if (k == 0) {
                if (magnitude < two64) return tag_varint_at(out, tag, static_cast<std::uint64_t>(magnitude));
            } else if (options.float_limit_over_pow10[k] > magnitude) {
                const double scaled = round_half_away(magnitude * powers_of_ten[k]);
                if (scaled < two64) return tag_varint_at(out, tag, static_cast<std::uint64_t>(scaled));
            }
        }
    }
    return float8_at(out, value);
}

// An int and a float through the one head route.
template <ByteSink S>
[[gnu::always_inline]] inline bool write_int(Walk<S>& walk, std::int64_t value) {
    return write_head(walk, [&](std::uint8_t* out) __attribute__((always_inline)) { return int_at(out, value, walk.options); });
}

template <ByteSink S>
[[gnu::always_inline]] inline bool write_float(Walk<S>& walk, double value) {
    return write_head(walk, [&](std::uint8_t* out) __attribute__((always_inline)) { return float_at(out, value, walk.options); });
}

}  // namespace quillbin::enc
