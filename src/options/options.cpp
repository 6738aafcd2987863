#include "options/options.hpp"

#include <cmath>

#include "utils/limits.hpp"

namespace quillbin {

Options::Options(std::int32_t max_depth_, std::size_t string_length_limit_, double float_limit_)
    : strings(0, TextKeyHash{next_map_seed()}),
      floats(0, FloatKeyHash{next_map_seed()}),
      ints(0, IntKeyHash{next_map_seed()}),
      string_length_limit(string_length_limit_),
      float_limit(float_limit_),
      max_depth(max_depth_),
      depth_limit(effective_depth_limit(max_depth_ > 0 ? static_cast<std::uint32_t>(max_depth_) : 0u)) {
    double pow10 = 1.0;
    for (double& bound : float_limit_over_pow10) {
        bound = float_limit_ / pow10;
        pow10 *= 10.0;
    }
}

void Options::add_string(std::string_view text) {
    if (text.size() > max_cached_text_length || string_count >= cache_capacity) return;
    if (string_count == 0) strings.reserve(initial_room);
    if (strings.try_emplace(text, string_count).second) ++string_count;
}

void Options::add_int(std::int64_t value) {
    if (int_count >= cache_capacity) return;
    if (value < min_cached_int_magnitude && value > -min_cached_int_magnitude) return;
    if (int_count == 0) ints.reserve(initial_room);
    if (ints.try_emplace(value, int_count).second) ++int_count;
}

void Options::add_float(double value) {
    if (float_count >= cache_capacity || !std::isfinite(value)) return;
    if (float_count == 0) floats.reserve(initial_room);
    if (floats.try_emplace(SafeFloat{value}, float_count).second) ++float_count;
}

std::optional<std::uint8_t> Options::find_string(std::string_view text) const {
    if (string_count == 0) return std::nullopt;
    auto it = strings.find(text);
    return it == strings.end() ? std::nullopt : std::optional<std::uint8_t>(it->second);
}

std::optional<std::uint8_t> Options::find_int(std::int64_t value) const {
    if (int_count == 0) return std::nullopt;
    auto it = ints.find(value);
    return it == ints.end() ? std::nullopt : std::optional<std::uint8_t>(it->second);
}

std::optional<std::uint8_t> Options::find_float(double value) const {
    if (float_count == 0) return std::nullopt;
    auto it = floats.find(SafeFloat{value});
    return it == floats.end() ? std::nullopt : std::optional<std::uint8_t>(it->second);
}

}  // namespace quillbin
