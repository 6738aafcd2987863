// Small appends shared by the writers: every piece of a value head goes out in one append.
#pragma once

#include <cstdint>

#include "constants/variant.hpp"
#include "utils/byte_buffer.hpp"
#include "utils/varint.hpp"

namespace quillbin::enc {

template <ByteSink S>
inline Status put_byte(S& sink, std::uint8_t byte) {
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
    return sink.append(bytes, 2);
}

// A tag followed by the varint of `value`.
template <ByteSink S>
inline Status put_tag_varint(S& sink, std::uint8_t tag, std::uint64_t value) {
    std::uint8_t bytes[1 + max_varint_len];
    bytes[0] = tag;
    return sink.append(bytes, 1 + write_varint(value, bytes + 1));
}

template <ByteSink S>
inline Status put_tag_varint(S& sink, Variant tag, std::uint64_t value) {
    return put_tag_varint(sink, tag_byte(tag), value);
}

}  // namespace quillbin::enc
