// Unsigned LEB128: the one varint writer and reader of the stream format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "utils/error.hpp"

namespace quillbin {

inline constexpr std::size_t max_varint_len = 10;

// Writes the shortest form of v into out (room for 10 bytes); returns the byte count.
inline std::size_t write_varint(std::uint64_t v, std::uint8_t* out) noexcept {
    std::size_t n = 0;
    while (v >= 0x80) {
        out[n++] = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(v);
    return n;
}

struct VarintRead {
    std::uint64_t value;
    std::size_t length;  // bytes the varint occupies, 1 to 10
};

// Reads a varint at `offset` of `data`. Errors carry the stream format's own messages.
inline Result<VarintRead> read_varint(std::span<const std::uint8_t> data, std::uint64_t offset) {
    const std::uint64_t n = data.size();
    if (offset >= n) return fail_value("[END] Nothing to read at offset: " + std::to_string(offset));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < max_varint_len; ++i) {
        if (offset + i >= n) return fail_value("[END] Nothing to read at offset: " + std::to_string(n));
        const std::uint8_t b = data[offset + i];
        if (i == 9) {
            if (b & 0x80)
                return fail_value("[END] Int is too long or data corrupted, offset: " +
                                  std::to_string(offset + 10));
            value |= static_cast<std::uint64_t>(b & 1) << 63;
            return VarintRead{value, 10};
        }
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return VarintRead{value, i + 1};
    }
    return VarintRead{value, max_varint_len};  // not reached
}

}  // namespace quillbin
