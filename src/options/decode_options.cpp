#include "options/decode_options.hpp"

#include <cmath>
#include <limits>

#include "utils/limits.hpp"

namespace quillbin {
namespace {

constexpr std::size_t initial_cache_room = 20;

}  // namespace

DecodeOptions::DecodeOptions(std::uint32_t max_depth)
    : max_depth_(max_depth), depth_limit_(effective_depth_limit(max_depth)) {
    strings_.reserve(initial_cache_room);
    ints_.reserve(initial_cache_room);
    floats_.reserve(initial_cache_room);
}

Error DecodeOptions::depth_error() const {
    return Error::value("[DEPTH] Nesting depth exceeded maximum of " + std::to_string(depth_limit_));
}

bool DecodeOptions::datetime_parts_exceeded(std::uint32_t depth) const noexcept {
    return std::uint64_t{depth} + open_datetime_parts_ > std::uint64_t{nesting_ceiling} + 1;
}

Error DecodeOptions::ceiling_error() const {
    return Error::value("[DEPTH] Nesting depth exceeded maximum of " + std::to_string(nesting_ceiling));
}

std::optional<std::uint8_t> DecodeOptions::add_string(std::string_view text) {
    if (text.size() > cached_string_max_bytes || strings_.size() >= cache_capacity) return std::nullopt;
    strings_.push_back(text);
    return static_cast<std::uint8_t>(strings_.size() - 1);
}

std::optional<std::uint8_t> DecodeOptions::add_int(std::int64_t value) {
    // The most negative value has no magnitude in 64 bits and is never admitted.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    if (value > -cached_int_min_magnitude && value < cached_int_min_magnitude) return std::nullopt;
    if (ints_.size() >= cache_capacity) return std::nullopt;
    ints_.push_back(value);
    return static_cast<std::uint8_t>(ints_.size() - 1);
}

std::optional<std::uint8_t> DecodeOptions::add_float(double value) {
    if (!std::isfinite(value) || floats_.size() >= cache_capacity) return std::nullopt;
    floats_.push_back(value);
    return static_cast<std::uint8_t>(floats_.size() - 1);
}

}  // namespace quillbin
