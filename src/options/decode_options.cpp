#include "options/decode_options.hpp"

#include "utils/limits.hpp"

namespace quillbin {
DecodeOptions::DecodeOptions(std::uint32_t max_depth, std::uint32_t ceiling)
    : max_depth_(max_depth),
      ceiling_(ceiling < nesting_ceiling ? ceiling : nesting_ceiling),
      depth_limit_(effective_depth_limit(max_depth, ceiling_)) {}

Error DecodeOptions::depth_error() const {
    return Error::value("[DEPTH] Nesting depth exceeded maximum of " + std::to_string(depth_limit_));
}

Error DecodeOptions::ceiling_error() const {
    return Error::value("[DEPTH] Nesting depth exceeded maximum of " + std::to_string(ceiling_));
}

}  // namespace quillbin
