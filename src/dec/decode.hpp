// The decoder's value step: the checks before every value and the dispatch on its tag.
#pragma once

#include <cstdint>

#include "dec/parse_arena.hpp"
#include "dec/parsed_data.hpp"
#include "dec/scalar_readers.hpp"
#include "options/decode_options.hpp"
#include "utils/error.hpp"

namespace quillbin::dec {

// Reads the value whose tag is at `offset` (an index into the whole input) at nesting level
// `depth` (1 for the top-level value). Literal ints, floats and strings are admitted to the
// caches of `options` once read; containers and inflated texts live in `arena`.
Result<Decoded> decode(Bytes data, std::uint64_t offset, DecodeOptions& options, ParseArena& arena,
                       std::uint32_t depth);

}  // namespace quillbin::dec
