// Small appends shared by the writers.
//
// A value head (tag, varint, index) is built in a register and stored as whole words before it
// is appended: the in-memory sink copies short runs with word loads, and bytes stored one at a
// time just before such a load would stall the load (no store-to-load forwarding).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "constants/variant.hpp"
#include "utils/byte_buffer.hpp"
#include "utils/status_try.hpp"
#include "utils/varint.hpp"

namespace quillbin::enc {

template <ByteSink S>
inline Status put_byte(S& sink, std::uint8_t byte) {
    if constexpr (RoomSink<S>) {
        *sink.room(1) = byte;
        sink.advance(1);
        return {};
    }
    return sink.append(&byte, 1);
}

template <ByteSink S>
inline Status put_tag(S& sink, Variant tag) {
    return put_byte(sink, tag_byte(tag));
}

// A tag followed by one index byte (the cache references).
template <ByteSink S>
inline Status put_tag_index(S& sink, Variant tag, std::uint8_t index) {
    const std::uint8_t bytes[2] = {tag_byte(tag), index};
    if constexpr (RoomSink<S>) {
        std::memcpy(sink.room(2), bytes, 2);
        sink.advance(2);
        return {};
    }
    return sink.append(bytes, 2);
}

// A tag followed by `n` bytes (a short text, the 8 bytes of a float).
template <ByteSink S>
inline Status put_tag_bytes(S& sink, std::uint8_t tag, const std::uint8_t* p, std::size_t n) {
    if constexpr (RoomSink<S>) {
        std::uint8_t* out = sink.room(n + 1);
        out[0] = tag;
        copy_bytes(out + 1, p, n);
        sink.advance(n + 1);
        return {};
    }
    QB_TRY(put_byte(sink, tag));
    return sink.append(p, n);
}

// A tag followed by the varint of `value`, in one append.
template <ByteSink S>
inline Status put_tag_varint(S& sink, std::uint8_t tag, std::uint64_t value) {
    std::uint8_t bytes[16];
    if constexpr (std::endian::native == std::endian::little) {
        if (value < (std::uint64_t{1} << 49)) {  // the tag and up to seven varint bytes: one word
            std::uint64_t word = tag;
            unsigned shift = 8;
            while (value >= 0x80) {
                word |= ((value & 0x7F) | 0x80) << shift;
                value >>= 7;
                shift += 8;
            }
            word |= value << shift;
            [[assume(shift <= 56)]];
            if constexpr (RoomSink<S>) {
                std::memcpy(sink.room(sizeof word), &word, sizeof word);
                sink.advance(shift / 8 + 1);
                return {};
            }
            std::memcpy(bytes, &word, sizeof word);
            return sink.append(bytes, shift / 8 + 1);
        }
    }
    bytes[0] = tag;
    const std::size_t length = 1 + write_varint(value, bytes + 1);
    [[assume(length <= 1 + max_varint_len)]];
    return sink.append(bytes, length);
}

template <ByteSink S>
inline Status put_tag_varint(S& sink, Variant tag, std::uint64_t value) {
    return put_tag_varint(sink, tag_byte(tag), value);
}

}  // namespace quillbin::enc
