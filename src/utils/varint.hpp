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

// Reads a well-formed varint of at most 10 bytes at p[0 .. n) into value and length; returns
// false, having read nothing past p[n - 1], when the bytes end first or the tenth byte is
// not the last. This is the hot path: callers that need a message for the failure ask
// read_varint for it.
[[gnu::always_inline]] inline bool try_read_varint(const std::uint8_t* p, std::uint64_t n, std::uint64_t& value,
                            std::size_t& length) noexcept {
    // The first `limit` bytes into v, each of which may end the varint.
    std::uint64_t v = 0;
    auto scan = [&](std::size_t limit) __attribute__((always_inline)) {
        for (std::size_t i = 0; i < limit; ++i) {
            const std::uint8_t b = p[i];
            v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) {
                length = i + 1;
                return true;
            }
        }
        return false;
    };
    if (n >= max_varint_len) [[likely]] {
        // All ten bytes present: no bounds check per byte.
        if (!scan(max_varint_len - 1)) {
            const std::uint8_t last = p[max_varint_len - 1];
            if (last & 0x80) return false;
            v |= static_cast<std::uint64_t>(last & 1) << 63;
            length = max_varint_len;
        }
        value = v;
        return true;
    }
    if (!scan(static_cast<std::size_t>(n))) return false;
    value = v;
    return true;
}

// try_read_varint for the length alone: the same verdict and length, without putting the
// value together. A byte loop, like try_read_varint: where lengths repeat, the next varint's
// place is predicted rather than waited for.
[[gnu::always_inline]] inline bool try_varint_length(const std::uint8_t* p, std::uint64_t n, std::size_t& length) noexcept {
    if (n >= max_varint_len) [[likely]] {
        for (std::size_t i = 0; i < max_varint_len - 1; ++i) {
            if (!(p[i] & 0x80)) {
                length = i + 1;
                return true;
            }
        }
        if (p[max_varint_len - 1] & 0x80) return false;
        length = max_varint_len;
        return true;
    }
    std::uint64_t value = 0;
    return try_read_varint(p, n, value, length);
}

// The failure of read_varint at `offset` of an input of n bytes (out of line: only failures
// build a message).
[[gnu::cold, gnu::noinline]] inline std::unexpected<Error> varint_failure(std::uint64_t n, std::uint64_t offset) {
    if (offset >= n) return fail_value("[END] Nothing to read at offset: " + std::to_string(offset));
    if (n - offset >= max_varint_len)
        return fail_value("[END] Int is too long or data corrupted, offset: " + std::to_string(offset + 10));
    return fail_value("[END] Nothing to read at offset: " + std::to_string(n));
}

// Reads a varint at `offset` of `data`. Errors carry the stream format's own messages.
inline Result<VarintRead> read_varint(std::span<const std::uint8_t> data, std::uint64_t offset) {
    const std::uint64_t n = data.size();
    VarintRead r{0, 0};
    if (offset < n && try_read_varint(data.data() + offset, n - offset, r.value, r.length)) [[likely]]
        return r;
    return varint_failure(n, offset);
}

}  // namespace quillbin
