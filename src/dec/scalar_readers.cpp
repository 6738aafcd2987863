/*
 * Turns the bytes after a tag into floats, strings, raw bytes and values looked up in the caches.
 * Length-prefixed payloads share one bounds-checked routine, and decode_string builds on the
 * payload readers, adding decompression and UTF-8 validation. Payloads and texts come back as
 * views, so the input, and the arena for inflated text, must outlive them. Failures return to the
 * caller as soon as they are met.
 */
#include "dec/scalar_readers.hpp"

#include <bit>
#include <cstring>
#include <format>

#include "constants/variant.hpp"
#include "utils/decompress.hpp"
#include "utils/utf8.hpp"
#include "utils/varint.hpp"

namespace quillbin::dec {
namespace {

// "{category} Not enough bytes, need {}, but have only {} bytes left at offset {}"
Error short_payload(const char* category, std::uint64_t need, std::uint64_t have, std::uint64_t at) {
    return Error::value(
        std::format("{} Not enough bytes, need {}, but have only {} bytes left at offset {}", category, need, have, at));
}

// A varint length followed by that many bytes; `category` names the payload in the message.
Result<PayloadRead> read_counted(Bytes data, std::uint64_t p, const char* category) {
    auto len = read_varint(data, p);
    if (!len) return fail(std::move(len.error()));
    const std::uint64_t s = p + len->length;  // <= data.size(): the varint lies inside
    const std::uint64_t left = data.size() - s;
    // Compared with what is left rather than by adding to s, since a huge length could wrap the
    // sum. With 10 bytes of input, s = 2 and a length of 20, left is 8 and the read fails.
    if (len->value > left) return fail(short_payload(category, len->value, left, s));
    return PayloadRead{data.subspan(s, len->value), s + len->value};
}

std::string_view as_text(std::span<const std::uint8_t> b) noexcept {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

Result<FloatRead> decode_float(Bytes data, std::uint64_t p) {
    const std::uint64_t left = data.size() - p;  // p <= size: it follows a tag byte
    if (left < 8)
        return fail(Error::value(
            std::format("[FLOAT] Not enough bytes, need 8, but have only {} bytes left at offset {}", left, p)));
    return FloatRead{load_be_double(data.data() + p), 8};
}

Result<FloatRead> decode_optimized_float(Bytes data, std::uint64_t p, std::uint8_t tag) {
    auto v = read_varint(data, p);
    if (!v) return fail(std::move(v.error()));
    // The length is that of the varint alone, so the caller adds it to p; the payload readers
    // return an end offset instead.
    return FloatRead{scaled_float(v->value, tag), v->length};
}

Result<PayloadRead> read_short_string(Bytes data, std::uint64_t p, std::uint8_t tag) {
    // The tag itself holds the length: SHORT_STRING_1 gives 1, the tag two above it gives 3.
    const std::uint64_t k = tag - tag_byte(Variant::SHORT_STRING_1) + 1;
    const std::uint64_t left = data.size() - p;
    if (k > left)
        return fail(Error::value(
            std::format("[STRING] Not enough bytes, need {}, but have only {} bytes left", k, left)));
    return PayloadRead{data.subspan(p, k), p + k};
}

Result<PayloadRead> read_string_payload(Bytes data, std::uint64_t p) { return read_counted(data, p, "[STRING]"); }

Result<TextRead> decode_string(Bytes data, std::uint64_t p, std::uint8_t tag, ParseArena& arena) {
    // Any tag other than these two is taken as a short string, so the caller must pass string tags
    // only.
    auto payload = tag == tag_byte(Variant::STRING) || tag == tag_byte(Variant::COMPRESSED_STRING)
                       ? read_string_payload(data, p)
                       : read_short_string(data, p, tag);
    if (!payload) return fail(std::move(payload.error()));
    std::span<const std::uint8_t> bytes = payload->bytes;
    if (tag == tag_byte(Variant::COMPRESSED_STRING)) {
        auto inflated = decompress(bytes);
        if (!inflated) return fail(std::move(inflated.error()));
        // The inflated buffer is local to this block; the arena takes it over because the returned
        // text still points into it.
        bytes = arena.keep(std::move(*inflated));
    }
    auto ascii = validate_utf8(bytes);
    // This tests for failed validation, not for non-ASCII text: valid non-ASCII passes with *ascii
    // false.
    if (!ascii) return fail(std::move(ascii.error()));
    // The next offset comes from the payload, so for compressed text it counts the compressed
    // bytes, not the inflated ones.
    return TextRead{as_text(bytes), *ascii, payload->next};
}

Result<PayloadRead> decode_bytes(Bytes data, std::uint64_t p) { return read_counted(data, p, "[BYTES]"); }

Result<Decoded> decode_cached_string(Bytes data, std::uint64_t p, const DecodeOptions& options) {
    if (p >= data.size()) return fail_value(std::format("[CACHE] No string cache index at offset {}", p));
    const std::uint8_t i = read_once(data.data() + p);
    // With 3 entries, indexes 0 to 2 pass and 3 fails.
    if (i >= options.strings().size())
        return fail_value(std::format("[CACHE] Unexpected string cache fail: nothing at index {}", i));
    // Whether the text is ASCII is not kept in the cache; the conversion finds out if needed.
    return Decoded{ParsedData::string(options.strings()[i], false, i), p + 1};
}

Result<Decoded> decode_cached_float(Bytes data, std::uint64_t p, const DecodeOptions& options) {
    if (p >= data.size()) return fail_value(std::format("[CACHE] No float cache index at offset {}", p));
    const std::uint8_t i = read_once(data.data() + p);
    if (i >= options.floats().size())
        return fail_value(std::format("[CACHE] Unexpected float cache fail: nothing at index {}", i));
    // Unlike a cached string, the node gets the number alone, without its index.
    return Decoded{ParsedData::floating(options.floats()[i]), p + 1};
}

Result<Decoded> decode_cached_int(Bytes data, std::uint64_t p, const DecodeOptions& options) {
    if (p >= data.size()) return fail_value(std::format("[CACHE] No integer cache index at offset {}", p));
    const std::uint8_t i = read_once(data.data() + p);
    if (i >= options.ints().size())
        return fail_value(std::format("[CACHE] Unexpected integer cache fail: nothing at index {}", i));
    return Decoded{ParsedData::integer(options.ints()[i]), p + 1};
}

}  // namespace quillbin::dec
