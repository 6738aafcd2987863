// Trace of text and bytes values: short, length-prefixed and compressed strings, bytes, and
// strings taken from the string cache.
#pragma once

#include <cstdint>
#include <format>
#include <span>
#include <string_view>

#include "constants/variant.hpp"
#include "dec/parse_arena.hpp"
#include "dec/parsed_data.hpp"
#include "dec/scalar_readers.hpp"
#include "options/decode_options.hpp"
#include "shadow/scalar_trace.hpp"
#include "shadow/trace_line.hpp"
#include "shadow/walk_status.hpp"
#include "utils/decompress.hpp"
#include "utils/error.hpp"
#include "utils/utf8.hpp"

namespace quillbin::shadow {

// Tags 13, 40 and 41 to 55: locates the payload, inflates it for tag 40 (the output is kept in
// `arena`) and validates it as UTF-8, with the decoder's inflate and validation.
template <ByteSink S>
Result<dec::TextRead> decode_string(Bytes data, std::uint64_t p, std::uint8_t tag, ParseArena& arena,
                                    std::uint32_t depth, S& sink) {
    QB_SHADOW_TRY(put_indented(sink, depth, "Parsing of a string started at offset {}\n", p));
    const bool compressed = tag == tag_byte(Variant::COMPRESSED_STRING);
    std::uint64_t start = p;
    std::uint64_t size = 0;
    if (compressed || tag == tag_byte(Variant::STRING)) {
        QB_SHADOW_TRY(put_indented(sink, depth, "Expected integer (string size) at offset {}\n", p));
        auto n = decode_varint(data, p, depth, sink);
        if (!n) return fail(std::move(n.error()));
        size = n->value;
        QB_SHADOW_TRY(put_indented(sink, depth, "Expected string size: {}\n", size));
        start = p + n->length;
        const std::uint64_t left = data.size() - start;
        if (size > left)
            return fail_value(std::format("Not enough bytes, need {}, but have only {} bytes left at offset {}\n",
                                          size, left, start));
    } else {
        size = tag - tag_byte(Variant::SHORT_STRING_1) + 1;
        QB_SHADOW_TRY(put_indented(
            sink, depth, "It is an optimized string, no need to parse its size; expected string size is {}\n", size));
        const std::uint64_t left = data.size() - p;
        if (size > left)
            return fail_value(std::format("Not enough bytes, need {}, but have only {} bytes left\n", size, left));
    }
    std::span<const std::uint8_t> bytes = data.subspan(start, size);
    if (compressed) {
        QB_SHADOW_TRY(put_indented(sink, depth, "It is compressed string, so decompress it...\n"));
        auto inflated = decompress(bytes);
        if (!inflated) return fail(std::move(inflated.error()));
        bytes = arena.keep(std::move(*inflated));
    }
    auto ascii = validate_utf8(bytes);
    if (!ascii) return fail(std::move(ascii.error()));
    return dec::TextRead{{reinterpret_cast<const char*>(bytes.data()), bytes.size()}, *ascii, start + size};
}

// Tag 19: a varint length, then that many raw bytes.
template <ByteSink S>
Result<dec::PayloadRead> decode_bytes(Bytes data, std::uint64_t p, std::uint32_t depth, S& sink) {
    QB_SHADOW_TRY(put_indented(sink, depth, "Expect bytes size, parse int at {}\n", p));
    auto n = decode_varint(data, p, depth, sink);
    if (!n) return fail(std::move(n.error()));
    QB_SHADOW_TRY(put_indented(sink, depth, "Bytes block expect size {}\n", n->value));
    const std::uint64_t start = p + n->length;
    const std::uint64_t left = data.size() - start;
    if (n->value > left)
        return fail_value(std::format("Not enough bytes, need {}, but have only {} bytes left at offset {}\n",
                                      n->value, left, start));
    return dec::PayloadRead{data.subspan(start, n->value), start + n->value};
}

// Tag 37: an index byte into the string cache as built so far.
template <ByteSink S>
Result<Decoded> decode_cached_string(Bytes data, std::uint64_t p, const DecodeOptions& options, std::uint32_t depth,
                                     S& sink) {
    QB_SHADOW_TRY(
        put_indented(sink, depth, "String cache tag found; expecting a 1-byte cache index at offset {}\n", p));
    if (p >= data.size()) return fail_value(std::format("No string cache index at offset {}\n", p));
    const std::uint8_t i = data[p];
    QB_SHADOW_TRY(put_indented(sink, depth, "String cache requested index {}\n", i));
    if (i >= options.strings().size())
        return fail_value(std::format("Unexpected string cache failure - no data at index {}\n", i));
    const std::string_view text = options.strings()[i];
    QB_SHADOW_TRY(put_indented(sink, depth, "Retrieved from string cache: index={}, value='{}'\n", i, text));
    return Decoded{ParsedData::string(text, false, i), p + 1};
}

// Tags 13, 40 and 41 to 55, the whole value: the string is offered to the string cache.
template <ByteSink S>
Result<Decoded> decode_text(Bytes data, std::uint64_t p, std::uint8_t tag, DecodeOptions& options,
                            ParseArena& arena, std::uint32_t depth, S& sink) {
    QB_SHADOW_TRY(put_indented(sink, depth, "String tag found, attempting to parse it\n"));
    auto s = decode_string(data, p, tag, arena, depth, sink);
    if (!s) return fail(std::move(s.error()));
    QB_SHADOW_TRY(put_indented(sink, depth, "String with len={} parsed, pushing to cache\n", s->text.size()));
    const auto slot = options.add_string(s->text);
    return Decoded{ParsedData::string(s->text, s->ascii, slot), s->next};
}

// Tag 19, the whole value. Bytes are never cached.
template <ByteSink S>
Result<Decoded> decode_bytes_value(Bytes data, std::uint64_t p, std::uint32_t depth, S& sink) {
    QB_SHADOW_TRY(put_indented(sink, depth, "Bytes tag found, attempting to parse it\n"));
    auto b = decode_bytes(data, p, depth, sink);
    if (!b) return fail(std::move(b.error()));
    QB_SHADOW_TRY(put_indented(sink, depth, "Bytes with len={} parsed\n", b->bytes.size()));
    return Decoded{ParsedData::bytes(b->bytes), b->next};
}

}  // namespace quillbin::shadow
