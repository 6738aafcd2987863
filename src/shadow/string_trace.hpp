// Trace of text and bytes values: short, length-prefixed and compressed strings, bytes, and
// strings taken from the string cache.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "constants/variant.hpp"
#include "shadow/trace_walk.hpp"
#include "utils/decompress.hpp"
#include "utils/utf8.hpp"

namespace quillbin::shadow {

// Tags 13, 40 and 41 to 55: locates the payload, inflates it for tag 40 (the output is kept in
// the arena) and validates it as UTF-8, with the decoder's inflate and validation.
template <ByteSink S>
bool TraceWalk<S>::decode_string(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, dec::TextRead& out) {
    if (!put(depth, "Parsing of a string started at offset {}\n", p)) return false;
    const bool compressed = tag == tag_byte(Variant::COMPRESSED_STRING);
    std::uint64_t start = p;
    std::uint64_t size = 0;
    if (compressed || tag == tag_byte(Variant::STRING)) {
        if (!put(depth, "Expected integer (string size) at offset {}\n", p)) return false;
        VarintRead n;
        if (!decode_varint(p, depth, n)) return false;
        size = n.value;
        if (!put(depth, "Expected string size: {}\n", size)) return false;
        start = p + n.length;
        const std::uint64_t left = data_.size() - start;
        if (size > left)
            return fail_text("Not enough bytes, need {}, but have only {} bytes left at offset {}\n", size, left, start);
    } else {
        size = tag - tag_byte(Variant::SHORT_STRING_1) + 1;
        if (!put(depth, "It is an optimized string, no need to parse its size; expected string size is {}\n", size))
            return false;
        const std::uint64_t left = data_.size() - p;
        if (size > left) return fail_text("Not enough bytes, need {}, but have only {} bytes left\n", size, left);
    }
    std::span<const std::uint8_t> bytes = data_.subspan(start, size);
    if (compressed) {
        if (!put(depth, "It is compressed string, so decompress it...\n")) return false;
        auto inflated = decompress(bytes);
        if (!inflated) return failed(std::move(inflated.error()));
        bytes = arena_.keep(std::move(*inflated));
    }
    auto ascii = validate_utf8(bytes);
    if (!ascii) return failed(std::move(ascii.error()));
    out = dec::TextRead{{reinterpret_cast<const char*>(bytes.data()), bytes.size()}, *ascii, start + size};
    return true;
}

// Tag 19: a varint length, then that many raw bytes.
template <ByteSink S>
bool TraceWalk<S>::decode_bytes(std::uint64_t p, std::uint32_t depth, dec::PayloadRead& out) {
    if (!put(depth, "Expect bytes size, parse int at {}\n", p)) return false;
    VarintRead n;
    if (!decode_varint(p, depth, n)) return false;
    if (!put(depth, "Bytes block expect size {}\n", n.value)) return false;
    const std::uint64_t start = p + n.length;
    const std::uint64_t left = data_.size() - start;
    if (n.value > left)
        return fail_text("Not enough bytes, need {}, but have only {} bytes left at offset {}\n", n.value, left, start);
    out = dec::PayloadRead{data_.subspan(start, n.value), start + n.value};
    return true;
}

// Tag 37: an index byte into the string cache as built so far.
template <ByteSink S>
bool TraceWalk<S>::decode_cached_string(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    if (!put(depth, "String cache tag found; expecting a 1-byte cache index at offset {}\n", p)) return false;
    if (p >= data_.size()) return fail_text("No string cache index at offset {}\n", p);
    const std::uint8_t i = data_[p];
    if (!put(depth, "String cache requested index {}\n", i)) return false;
    if (i >= options_.strings().size()) return fail_text("Unexpected string cache failure - no data at index {}\n", i);
    const std::string_view text = options_.strings()[i];
    out = Decoded{ParsedData::string(text, false, i), p + 1};
    return put(depth, "Retrieved from string cache: index={}, value='{}'\n", i, InputText{text});
}

// Tags 13, 40 and 41 to 55, the whole value: the string is offered to the string cache.
template <ByteSink S>
bool TraceWalk<S>::text_value(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out) {
    if (!put(depth, "String tag found, attempting to parse it\n")) return false;
    dec::TextRead s;
    if (!decode_string(p, tag, depth, s)) return false;
    if (!put(depth, "String with len={} parsed, pushing to cache\n", s.text.size())) return false;
    const auto slot = options_.add_string(s.text);
    out = Decoded{ParsedData::string(s.text, s.ascii, slot), s.next};
    return true;
}

// Tag 19, the whole value. Bytes are never cached.
template <ByteSink S>
bool TraceWalk<S>::bytes_value(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    if (!put(depth, "Bytes tag found, attempting to parse it\n")) return false;
    dec::PayloadRead b;
    if (!decode_bytes(p, depth, b)) return false;
    out = Decoded{ParsedData::bytes(b.bytes), b.next};
    return put(depth, "Bytes with len={} parsed\n", b.bytes.size());
}

}  // namespace quillbin::shadow
