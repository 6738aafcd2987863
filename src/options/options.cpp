#include "options/options.hpp"

#include "utils/limits.hpp"

namespace quillbin {

Options::Options(std::int32_t max_depth_, std::size_t string_length_limit_, double float_limit_)
    : Options(max_depth_, string_length_limit_, float_limit_, next_map_seed()) {}

// One fresh seed per call (taking it is an atomic step), spread to the three tables.
Options::Options(std::int32_t max_depth_, std::size_t string_length_limit_, double float_limit_, std::uint64_t seed)
    : string_length_limit(string_length_limit_),
      float_limit(float_limit_),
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

}  // namespace quillbin
