// Copying a text out of memory that someone else may write meanwhile (a shared file mapping),
// judging what was copied rather than what was read before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <simdutf.h>

#include "utils/unaligned.hpp"

namespace quillbin {

// Copies src[0 .. n) to dst and tells whether every byte dst now holds is ASCII. Up to 128
// bytes, the text is covered by a few 16-, 8- or 4-byte blocks, the last ones overlapping the
// first (no loop); each block is loaded once, then stored and tested from the same register.
// A byte written twice ends up with the value of the later block, which was tested too.
// Longer texts are copied, then the copy is checked. Either way the verdict is about what dst
// holds, whatever src holds by then.
[[gnu::always_inline]] inline bool copy_ascii(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    constexpr std::uint64_t high = 0x8080808080808080u;
    if (n >= 16) {
        using Block = std::uint64_t __attribute__((vector_size(16)));
        Block seen{};
        const auto copy = [&](std::size_t at) __attribute__((always_inline)) {
            Block b;
            std::memcpy(&b, src + at, 16);
            std::memcpy(dst + at, &b, 16);
            seen |= b;
        };
        if (n <= 32) {
            copy(0);
            copy(n - 16);
        } else if (n <= 64) {
            copy(0);
            copy(16);
            copy(n - 32);
            copy(n - 16);
        } else if (n <= 128) {
            for (std::size_t at = 0; at < 64; at += 16) copy(at);
            for (std::size_t back = 64; back > 0; back -= 16) copy(n - back);
        } else {
            std::memcpy(dst, src, n);
            return simdutf::validate_ascii(reinterpret_cast<const char*>(dst), n);
        }
        return !((seen[0] | seen[1]) & high);
    }
    if (n >= 8) {
        const std::uint64_t first = load_u64(src);
        const std::uint64_t last = load_u64(src + n - 8);
        std::memcpy(dst, &first, 8);
        std::memcpy(dst + n - 8, &last, 8);
        return !((first | last) & high);
    }
    if (n >= 4) {
        const std::uint32_t first = load_u32(src);
        const std::uint32_t last = load_u32(src + n - 4);
        std::memcpy(dst, &first, 4);
        std::memcpy(dst + n - 4, &last, 4);
        return !((first | last) & 0x80808080u);
    }
    std::uint8_t seen = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = src[i];
        dst[i] = b;
        seen |= b;
    }
    return !(seen & 0x80);
}

// The 16 bytes at p + from, those at p + n and beyond zeroed (n <= 64), without a branch on n.
using ByteBlock = std::int8_t __attribute__((vector_size(16)));
using WordBlock = std::uint64_t __attribute__((vector_size(16)));
[[gnu::always_inline]] inline WordBlock prefix_block(const void* p, unsigned from, std::uint64_t n) noexcept {
    const auto limit = static_cast<std::int8_t>(n);
    const ByteBlock below = {limit, limit, limit, limit, limit, limit, limit, limit,
                             limit, limit, limit, limit, limit, limit, limit, limit};
    constexpr ByteBlock index = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    ByteBlock b;
    std::memcpy(&b, static_cast<const char*>(p) + from, 16);
    return reinterpret_cast<WordBlock>(b & ((index + static_cast<std::int8_t>(from)) < below));
}

// Whether the first k (at most 64) of the 64 bytes at p are all ASCII, without a branch on k:
// all 64 bytes are loaded (they must be readable) and the bytes from k on are masked off.
[[gnu::always_inline]] inline bool ascii_prefix_of_64(const std::uint8_t* p, std::uint64_t k) noexcept {
    const WordBlock seen = prefix_block(p, 0, k) | prefix_block(p, 16, k) | prefix_block(p, 32, k) |
                           prefix_block(p, 48, k);
    return !((seen[0] | seen[1]) & 0x8080808080808080u);
}

}  // namespace quillbin
