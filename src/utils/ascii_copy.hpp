// Copying a text out of memory that someone else may write meanwhile (a shared file mapping),
// judging what was copied rather than what was read before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <simdutf.h>

#include "utils/unaligned.hpp"

namespace quillbin {

// Copies src[0 .. n) to dst and tells whether every byte dst now holds is ASCII. Up to 64
// bytes, each word is loaded once, then stored and tested from the same register; the last
// word overlaps the one before, and the bytes it writes again are the ones it tested. Longer
// texts are copied, then the copy is checked. Either way the verdict is about dst, whatever
// src holds by then.
[[gnu::always_inline]] inline bool copy_ascii(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    if (n >= 8) {
        if (n > 64) {
            std::memcpy(dst, src, n);
            return simdutf::validate_ascii(reinterpret_cast<const char*>(dst), n);
        }
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            const std::uint64_t w = load_u64(src + i);
            std::memcpy(dst + i, &w, 8);
            seen |= w;
        }
        const std::uint64_t last = load_u64(src + n - 8);
        std::memcpy(dst + n - 8, &last, 8);
        return !((seen | last) & 0x8080808080808080u);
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

}  // namespace quillbin
