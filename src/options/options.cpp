#include "options/options.hpp"

#include <cmath>

#include "utils/limits.hpp"

namespace quillbin {

namespace {

std::optional<std::uint8_t> found(std::uint8_t index) {
    if (index == no_index) return std::nullopt;
    return index;
}

}  // namespace

Options::Options(std::int32_t max_depth_, std::size_t string_length_limit_, double float_limit_)
    : Options(max_depth_, string_length_limit_, float_limit_, next_map_seed()) {}

// One fresh seed per call (taking it is an atomic step), spread to the three tables.
Options::Options(std::int32_t max_depth_, std::size_t string_length_limit_, double float_limit_, std::uint64_t seed)
    : string_length_limit(string_length_limit_),
      float_limit(float_limit_),
      max_depth(max_depth_),
      depth_limit(effective_depth_limit(max_depth_ > 0 ? static_cast<std::uint32_t>(max_depth_) : 0u)),
      strings_(seed),
      floats_(hash_word(seed, 1)),
      ints_(hash_word(seed, 2)) {
    double pow10 = 1.0;
    for (double& bound : float_limit_over_pow10) {
        bound = float_limit_ / pow10;
        pow10 *= 10.0;
    }
}

std::optional<std::uint8_t> Options::find_string(std::string_view text) {
    if (!text_is_cacheable(text.size())) return std::nullopt;
    return found(strings_.find_or_add(text, nullptr, false, string_count));
}

std::optional<std::uint8_t> Options::find_int(std::int64_t value) {
    return found(ints_.find_or_add(static_cast<std::uint64_t>(value), false, int_count));
}

std::optional<std::uint8_t> Options::find_float(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    return found(floats_.find_or_add(float_key(value), false, float_count));
}

}  // namespace quillbin
