// The counting walk: one value read by the one reader with the counting observer
// (shadow/count_observer.hpp), which fails exactly where and as the decoder fails.
#pragma once

#include <cstdint>
#include <span>

#include "shadow/count_observer.hpp"
#include "utils/error.hpp"

namespace quillbin::shadow {

struct Counted {
    Counts counts;
    std::uint64_t end;  // the offset after the value
};

// Counts the value whose tag is at `offset` of `data`. max_depth 0 or negative: no limit of
// the caller's. The depth ceiling is the decoder's (unpack), so that a value too deep for it
// fails the same way here.
Result<Counted> count_value(std::span<const std::uint8_t> data, std::uint64_t offset, std::int32_t max_depth);

}  // namespace quillbin::shadow
