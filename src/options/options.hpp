// Options: the per-call state of the encoder, its three limits and the writer's side of the
// three value caches (ints, floats, texts).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "options/cache_rules.hpp"
#include "options/cache_tables.hpp"

namespace quillbin {

class Options {
public:
    // Stores the limits as given (the encoder entries clamp them first) with empty caches;
    // max_depth is kept as the depth limit it gives.
    Options(std::int32_t max_depth, std::size_t string_length_limit, double float_limit);

    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    // The writers' single probe: the index when the value is cached; otherwise the value is
    // admitted if eligible (cache_rules.hpp) and there is room, and no_index is returned. An
    // ineligible value was never admitted, so it is not looked up either.
    std::uint8_t cached_or_add_int(std::int64_t value) {
        if (!int_is_cacheable(value)) return no_index;
        return admit(ints_.find_or_add(value, int_count < cache_capacity, int_count), int_count);
    }
    std::uint8_t cached_or_add_float(double value) {
        // Zero never gets here from the float writer; NaN and the infinities are not cached.
        if (!float_is_cacheable(value)) return no_index;
        return admit(floats_.find_or_add(SafeFloat{value}, float_count < cache_capacity, float_count), float_count);
    }
    // `identity`: the object the text belongs to, when there is one (a hint, see TextCacheTable).
    std::uint8_t cached_or_add_string(std::string_view text, const void* identity = nullptr) {
        // A text longer than the cached maximum can be in no cache: no hashing at all.
        if (!text_is_cacheable(text.size())) return no_index;
        return admit(strings_.find_or_add(text, identity, string_count < cache_capacity, string_count), string_count);
    }

    std::size_t string_length_limit;
    double float_limit;
    // float_limit / 10^k for k = 0 to 6, as the float writer compares against them.
    std::array<double, 7> float_limit_over_pow10;
    // Deepest level any value may sit at: max_depth, bounded by the shared nesting ceiling, and
    // by the levels the native stack allows the call (set by encode_stream).
    std::uint32_t depth_limit;
    std::uint8_t string_count = 0;
    std::uint8_t float_count = 0;
    std::uint8_t int_count = 0;

private:
    Options(std::int32_t max_depth, std::size_t string_length_limit, double float_limit, std::uint64_t seed);

    // A miss with room left admitted the value as entry `count`.
    static std::uint8_t admit(std::uint8_t found, std::uint8_t& count) noexcept {
        if (found == no_index && count < cache_capacity) ++count;
        return found;
    }

    TextCacheTable strings_;
    WordCacheTable<SafeFloat> floats_;
    WordCacheTable<std::int64_t> ints_;
};

}  // namespace quillbin
