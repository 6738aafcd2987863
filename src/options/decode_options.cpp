#include "options/decode_options.hpp"

#include "utils/limits.hpp"

namespace quillbin {
DecodeOptions::DecodeOptions(std::uint32_t max_depth)
    : max_depth_(max_depth), depth_limit_(effective_depth_limit(max_depth)) {}

Error DecodeOptions::depth_error() const {
    return Error::value("[DEPTH] Nesting depth exceeded maximum of " + std::to_string(depth_limit_));
}

bool DecodeOptions::datetime_parts_exceeded(std::uint32_t depth) const noexcept {
    return std::uint64_t{depth} + open_datetime_parts_ > std::uint64_t{nesting_ceiling} + 1;
}

Error DecodeOptions::ceiling_error() const {
    return Error::value("[DEPTH] Nesting depth exceeded maximum of " + std::to_string(nesting_ceiling));
}

}  // namespace quillbin
