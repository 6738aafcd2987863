// Writers of texts (empty, cache reference, short, plain, zlib-compressed) and bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "enc/sink_writes.hpp"
#include "options/options.hpp"
#include "utils/compress.hpp"
#include "utils/status_try.hpp"

namespace quillbin::enc {

inline constexpr std::size_t max_short_text = 15;
static_assert(max_short_text + 1 <= max_head_len, "a short text is written as one head");

namespace text_detail {

template <ByteSink S>
Status put_plain_text(std::string_view text, S& sink) {
    QB_TRY(put_tag_varint(sink, Variant::STRING, text.size()));
    return sink.append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Compressed when the zlib stream is shorter than the text plus three bytes, plain otherwise.
template <ByteSink S>
[[gnu::noinline]] Status put_long_text(std::string_view text, S& sink) {
    auto packed = compress(text);
    if (!packed) return fail(std::move(packed.error()));
    if (packed->size() >= text.size() + 3) return put_plain_text(text, sink);
    QB_TRY(put_tag_varint(sink, Variant::COMPRESSED_STRING, packed->size()));
    return sink.append(packed->data(), packed->size());
}

}  // namespace text_detail

// Whether `text` is written without compression: it is short, or within the length limit.
inline bool uncompressed_text(std::size_t n, const Options& options) noexcept {
    return n <= max_short_text || options.string_length_limit == 0 || n <= options.string_length_limit;
}

// Writes a text that uncompressed_text admits (empty, a cache reference, the short or the
// plain form) at `out`, which has room for max_head_len bytes plus the text (max_head_len
// alone for a text of at most max_short_text bytes), and returns the end of it.
[[gnu::always_inline]] inline std::uint8_t* text_at(std::uint8_t* out, std::string_view text, Options& options,
                                                   const void* identity) {
    const std::size_t n = text.size();
    if (n == 0) {
        *out = tag_byte(Variant::EMPTY_STRING);
        return out + 1;
    }
    if (const std::uint8_t index = options.cached_or_add_string(text, identity); index != no_index) {
        out[0] = tag_byte(Variant::CACHED_STRING);
        out[1] = index;
        return out + 2;
    }
    // The head, then the text straight from its own buffer (no staging copy).
    if (n <= max_short_text) {
        out[0] = static_cast<std::uint8_t>(tag_byte(Variant::SHORT_STRING_1) + n - 1);
        copy_bytes(out + 1, reinterpret_cast<const std::uint8_t*>(text.data()), n);
        return out + 1 + n;
    }
    std::uint8_t* body = tag_varint_at(out, tag_byte(Variant::STRING), n);
    std::memcpy(body, text.data(), n);
    return body + n;
}

// `text` is UTF-8; lengths and limits count its bytes. `identity`: the str object the text
// belongs to, if any (speeds up the cache lookup of a text object seen before).
template <ByteSink S>
Status encode_string(std::string_view text, S& sink, Options& options, const void* identity = nullptr) {
    using namespace text_detail;
    const std::size_t n = text.size();
    if constexpr (RoomSink<S>) {
        if (uncompressed_text(n, options)) {
            std::uint8_t* out = sink.room(max_head_len + n);
            sink.advance(static_cast<std::size_t>(text_at(out, text, options, identity) - out));
            return {};
        }
    }
    if (n <= max_short_text)  // empty, a cache reference or the short form: one head
        return put_head_with(sink, [&](std::uint8_t* out)
                                       __attribute__((always_inline)) { return text_at(out, text, options, identity); });
    if (const std::uint8_t index = options.cached_or_add_string(text, identity); index != no_index)
        return put_tag_index(sink, Variant::CACHED_STRING, index);
    if (!uncompressed_text(n, options)) return put_long_text(text, sink);
    return put_plain_text(text, sink);
}

template <ByteSink S>
Status encode_bytes(std::string_view bytes, S& sink) {
    if (bytes.empty()) return put_tag(sink, Variant::EMPTY_BYTES);
    QB_TRY(put_tag_varint(sink, Variant::BYTES, bytes.size()));
    return sink.append(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace quillbin::enc
