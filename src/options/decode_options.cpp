/*
 * Clamps a reader's ceiling to the shared one, then derives its depth limit from the result.
 */
#include "options/decode_options.hpp"

#include "utils/limits.hpp"

namespace quillbin {
// ceiling_ must stay declared before depth_limit_, whose initializer reads it.
DecodeOptions::DecodeOptions(std::uint32_t max_depth, std::uint32_t ceiling)
    : ceiling_(ceiling < nesting_ceiling ? ceiling : nesting_ceiling),
      depth_limit_(effective_depth_limit(max_depth, ceiling_)) {}

}  // namespace quillbin
