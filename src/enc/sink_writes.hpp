// Small appends shared by the writers.
//
// A value head (tag, varint, index) is built in a register and stored as whole words before it
// is appended: the in-memory sink copies short runs with word loads, and bytes stored one at a
// time just before such a load would stall the load (no store-to-load forwarding).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "constants/variant.hpp"
#include "utils/byte_buffer.hpp"
#include "utils/status_try.hpp"
#include "utils/varint.hpp"

namespace quillbin::enc {

namespace sink_detail {

// Varint bytes of a value of each bit width (zero takes one byte).
inline constexpr auto varint_groups = [] {
    std::array<std::uint8_t, 65> t{};
    for (unsigned w = 0; w <= 64; ++w) t[w] = static_cast<std::uint8_t>(w == 0 ? 1 : (w + 6) / 7);
    return t;
}();

// The continuation bits of a varint of each length up to seven bytes, as one little-endian word.
inline constexpr auto continuation_bits = [] {
    std::array<std::uint64_t, 8> t{};
    for (unsigned g = 1; g <= 7; ++g) t[g] = 0x0080808080808080ULL & ((std::uint64_t{1} << (8 * (g - 1))) - 1);
    return t;
}();

}  // namespace sink_detail

// Room a value head (a tag and a varint, or a tag and eight bytes) may need, spare bytes of
// the last word store included.
inline constexpr std::size_t max_head_len = 16;

// Writes a tag followed by the varint of `value` at `out` (room for max_head_len bytes) and
// returns the end of what it wrote.
[[gnu::always_inline]] inline std::uint8_t* tag_varint_at(std::uint8_t* out, std::uint8_t tag, std::uint64_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        // One, two and three varint bytes, the commonest lengths, each built directly.
        if (value < (std::uint64_t{1} << 21)) {
            std::uint32_t word;
            unsigned length;
            if (value < 0x80) {
                word = tag | static_cast<std::uint32_t>(value) << 8;
                length = 2;
            } else if (value < (std::uint64_t{1} << 14)) {
                word = tag | static_cast<std::uint32_t>((value & 0x7F) | 0x80) << 8 |
                       static_cast<std::uint32_t>(value >> 7) << 16;
                length = 3;
            } else {
                word = tag | static_cast<std::uint32_t>((value & 0x7F) | 0x80) << 8 |
                       static_cast<std::uint32_t>(((value >> 7) & 0x7F) | 0x80) << 16 |
                       static_cast<std::uint32_t>(value >> 14) << 24;
                length = 4;
            }
            std::memcpy(out, &word, sizeof word);
            return out + length;
        }
        if (value < (std::uint64_t{1} << 49)) {  // the tag and up to seven varint bytes: one word
            // The 7-bit groups spread into bytes without a loop, then the continuation bits
            // of all but the last group.
            const unsigned groups = sink_detail::varint_groups[std::bit_width(value)];
            const std::uint64_t spread = (value & 0x7F) | ((value << 1) & 0x7F00) | ((value << 2) & 0x7F0000) |
                                         ((value << 3) & 0x7F000000) | ((value << 4) & 0x7F00000000) |
                                         ((value << 5) & 0x7F0000000000) | ((value << 6) & 0x7F000000000000);
            const std::uint64_t more = sink_detail::continuation_bits[groups];
            const std::uint64_t word = tag | ((spread | more) << 8);
            std::memcpy(out, &word, sizeof word);
            [[assume(groups <= 7)]];
            return out + groups + 1;
        }
    }
    out[0] = tag;
    const std::size_t length = write_varint(value, out + 1);
    [[assume(length <= max_varint_len)]];
    return out + 1 + length;
}

// A tag alone, and a tag followed by one index byte (the cache references).
[[gnu::always_inline]] inline std::uint8_t* tag_at(std::uint8_t* out, std::uint8_t tag) noexcept {
    *out = tag;
    return out + 1;
}

[[gnu::always_inline]] inline std::uint8_t* tag_index_at(std::uint8_t* out, Variant tag, std::uint8_t index) noexcept {
    out[0] = tag_byte(tag);
    out[1] = index;
    return out + 2;
}

// Writes in place into the room of a sink that lends it: `write(out)` is given room for
// `room` bytes and returns the end of what it wrote.
template <RoomSink S, typename Write>
[[gnu::always_inline]] inline void put_in_place(S& sink, std::size_t room, Write&& write) {
    std::uint8_t* out = sink.room(room);
    sink.advance(static_cast<std::size_t>(write(out) - out));
}

// The one route of a value head into any sink: `write(out)` writes the head at `out` (room for
// max_head_len bytes) and returns its end. In place when the sink lends room (and then it
// cannot fail), otherwise through a small staging area and one append. (The walk writes into
// a sink that lends room only while it has some, a LendingSink, by write_head.)
template <ByteSink S, typename Write>
[[gnu::always_inline]] inline Status put_head(S& sink, Write&& write) {
    if constexpr (RoomSink<S>) {
        put_in_place(sink, max_head_len, write);
        return {};
    } else {
        std::uint8_t bytes[max_head_len];
        return sink.append(bytes, static_cast<std::size_t>(write(bytes) - bytes));
    }
}

}  // namespace quillbin::enc
