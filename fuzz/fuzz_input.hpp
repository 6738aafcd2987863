// Splits a fuzzer input into the reader's arguments: a start offset, a depth limit and the
// stream bytes, so that offsets and limits are explored together with the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct FuzzInput {
    std::uint64_t offset;
    std::int32_t max_depth;
    std::span<const std::uint8_t> data;
};

inline FuzzInput split_fuzz_input(const std::uint8_t* p, std::size_t n) {
    if (n < 2) return {0, 0, {p, n}};
    // First byte: offset 0..7 into the data (often past its end for short inputs).
    // Second byte: depth limit, with 0 (none) and negatives well represented.
    const std::uint64_t offset = p[0] & 7;
    const auto depth = static_cast<std::int32_t>(static_cast<std::int8_t>(p[1]));
    return {offset, depth, {p + 2, n - 2}};
}
