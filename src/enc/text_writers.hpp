// Writers of texts (empty, cache reference, short, plain, zlib-compressed) and bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "enc/sink_writes.hpp"
#include "enc/walk.hpp"
#include "options/options.hpp"
#include "utils/compress.hpp"
#include "utils/python/py_ref.hpp"

namespace quillbin::enc {

inline constexpr std::size_t max_short_text = 15;
static_assert(max_short_text + 1 <= max_head_len, "a short text is written as one head");

// Whether `text` is written without compression: it is short, or within the length limit.
// One test of the two without a branch between them: text lengths vary from one element to
// the next, and a branch on each would often be mispredicted.
inline bool uncompressed_text(std::size_t n, const Options& options) noexcept {
    return (n <= max_short_text) | (n <= options.uncompressed_max);
}

// Copies n > max_short_text bytes: up to 64 inline with overlapping 16-byte moves (most texts
// of a column are that short, and a call of memcpy costs as much as the copy), longer ones
// through memcpy. Texts of a column vary in length, so the inline copy does not branch on it.
[[gnu::always_inline]] inline void copy_medium(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    auto move16 = [](std::uint8_t* d, const std::uint8_t* s) __attribute__((always_inline)) {
        unsigned char tmp[16];
        std::memcpy(tmp, s, 16);
        std::memcpy(d, tmp, 16);
    };
    if (n > 64) {
        std::memcpy(dst, src, n);
        return;
    }
    // Four moves whatever the length, without a branch on it: from 0 and to the end, and from
    // 16 and to 16 before the end past 32 bytes (below that they repeat the first two).
    const std::size_t middle = static_cast<std::size_t>(n > 32) * 16;
    move16(dst, src);
    move16(dst + n - 16, src + n - 16);
    move16(dst + middle, src + middle);
    move16(dst + n - 16 - middle, src + n - 16 - middle);
}

// Writes the literal form (short or plain) of a text of n >= 1 bytes that uncompressed_text
// admits at `out`, which has room for max_head_len bytes plus the text (max_head_len alone for
// a text of at most max_short_text bytes), and returns the end of it.
[[gnu::always_inline]] inline std::uint8_t* literal_text_at(std::uint8_t* out, std::string_view text) {
    const std::size_t n = text.size();
    // The head, then the text straight from its own buffer (no staging copy).
    if (n <= max_short_text) {
        out[0] = static_cast<std::uint8_t>(tag_byte(Variant::SHORT_STRING_1) + n - 1);
        copy_bytes(out + 1, reinterpret_cast<const std::uint8_t*>(text.data()), n);
        return out + 1 + n;
    }
    std::uint8_t* body = tag_varint_at(out, tag_byte(Variant::STRING), n);
    copy_medium(body, reinterpret_cast<const std::uint8_t*>(text.data()), n);
    return body + n;
}

// The cache's lookup of a text that the identity memo does not know, out of line; its answer
// is remembered for `text_object` when worth it, with the bytes a text written in place is
// written as from then on (see IdentityMemo): a reference, or a literal that fits. The memo
// keeps a reference to each object it remembers, so that no other object can take its
// address before the call ends; a str displaced from the memo is released at once (an exact
// str runs no Python code when freed).
[[gnu::noinline]] inline std::uint8_t look_up_text(std::string_view text, Options& options, PyObject* text_object) {
    const Options::StringLookup found = options.look_up_string(text);
    if (found.remember) {
        // Zeroed, so that all form_room bytes the memo copies are set.
        std::uint8_t form[max_head_len + IdentityMemo::form_room] = {};
        const std::uint8_t* end = form;
        if (found.answer != no_index)
            end = tag_index_at(form, Variant::CACHED_STRING, found.answer);
        else if (!text.empty() && text.size() <= IdentityMemo::form_room - 2 && uncompressed_text(text.size(), options))
            end = literal_text_at(form, text);  // at most 2 head bytes for these lengths
        if (const void* displaced = options.remember_string(PyRef::borrow(text_object).release(), found.answer, form,
                                                            static_cast<std::size_t>(end - form)))
            PyRef::steal(static_cast<PyObject*>(const_cast<void*>(displaced)));
    }
    return found.index;
}

// The memo's entry for a text object when the caller has looked it up already (null: not
// remembered); empty when it has not.
using MemoAnswer = std::optional<const IdentityMemo::Entry*>;

// The cache's answer for `text`: an entry's index, or no_index (then written as a literal,
// and admitted if there was room). `text_object`: the exact str the text is read from, if any;
// the same object met again in the call is answered by its identity alone (`asked`: what the
// memo said of it, if the caller asked).
[[gnu::always_inline]] inline std::uint8_t cached_text_index(std::string_view text, Options& options,
                                                            PyObject* text_object, MemoAnswer asked = {}) {
    // A text longer than the cached maximum can be in no cache: no lookup at all.
    if (!text_is_cacheable(text.size())) return no_index;
    if (!text_object) return options.cached_or_add_string(text);
    if (const IdentityMemo::Entry* known = asked ? *asked : options.remembered_string(text_object))
        return known->index;
    if (options.string_miss_is_final(text)) return no_index;
    return look_up_text(text, options, text_object);
}

// Writes a text that uncompressed_text admits (empty, a cache reference, the short or the
// plain form) at `out`, which has room for max_head_len bytes plus the text (max_head_len
// alone for a text of at most max_short_text bytes), and returns the end of it.
[[gnu::always_inline]] inline std::uint8_t* text_at(std::uint8_t* out, std::string_view text, Options& options,
                                                   PyObject* text_object, MemoAnswer asked = {}) {
    if (text.empty()) return tag_at(out, tag_byte(Variant::EMPTY_STRING));
    if (const std::uint8_t index = cached_text_index(text, options, text_object, asked); index != no_index)
        return tag_index_at(out, Variant::CACHED_STRING, index);
    ++options.literal_texts;
    return literal_text_at(out, text);
}

// A text object met before in the call, whose form the memo kept: the form again, copied as
// form_room bytes at `out` (room for that many), with no choice made by the text's length.
// Returns the end of the form.
[[gnu::always_inline]] inline std::uint8_t* remembered_form_at(std::uint8_t* out, const IdentityMemo::Entry& known,
                                                               Options& options) {
    std::memcpy(out, options.remembered_form(known), IdentityMemo::form_room);
    options.literal_texts += known.index == no_index;  // a literal counts as written whole
    return out + known.form_size;
}

// The forms a text takes other than in place: a sink without room (each form a head and, for
// a long text, its bytes), and a text that the length limit sends to compression, which is
// written compressed when the zlib stream is shorter than the text plus three bytes.
template <ByteSink S>
[[gnu::noinline]] bool write_text_out_of_line(Walk<S>& walk, std::string_view text, PyObject* text_object) {
    const std::size_t n = text.size();
    if (n <= max_short_text)  // empty, a cache reference or the short form: one head
        return write_head(walk, [&](std::uint8_t* out)
                                    __attribute__((always_inline)) { return text_at(out, text, walk.options, text_object); });
    if (const std::uint8_t index = cached_text_index(text, walk.options, text_object); index != no_index)
        return write_head(walk, [&](std::uint8_t* out) __attribute__((always_inline)) {
            return tag_index_at(out, Variant::CACHED_STRING, index);
        });
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    ++walk.options.literal_texts;
    if (!uncompressed_text(n, walk.options)) {
        auto packed = compress(text);
        if (!packed) {
            walk.error = std::move(packed.error());
            return false;
        }
        if (packed->size() < n + 3) return write_counted(walk, Variant::COMPRESSED_STRING, packed->data(), packed->size());
    }
    return write_counted(walk, Variant::STRING, bytes, n);
}

// The one route of a text. `text` is UTF-8; lengths and limits count its bytes. `text_object`:
// the exact str the text is read from, if any (speeds up the cache lookup of a text object seen
// before). In the room of a sink that lends it, inline unless the text is tried compressed
// (rare, and slow anyway); otherwise out of line, so that the caller's frame (one per nesting
// level) holds no Status for it. A sink that lends room only while it has some takes the text
// in place when it has room for the head and the whole text, and out of line otherwise.
template <ByteSink S>
[[gnu::always_inline]] inline bool write_text(Walk<S>& walk, std::string_view text, PyObject* text_object) {
    MemoAnswer asked;  // the memo is asked once per text
    if constexpr (RoomSink<S> || LendingSink<S>) {
        if (text_object) {
            const IdentityMemo::Entry* known = walk.options.remembered_string(text_object);
            asked = known;
            if (known && known->form_size != 0) {
                if constexpr (RoomSink<S>) {
                    put_in_place(walk.sink, IdentityMemo::form_room, [&](std::uint8_t* out) __attribute__((always_inline)) {
                        return remembered_form_at(out, *known, walk.options);
                    });
                    return true;
                } else if (std::uint8_t* const out = walk.sink.try_room(IdentityMemo::form_room)) [[likely]] {
                    walk.sink.advance(static_cast<std::size_t>(remembered_form_at(out, *known, walk.options) - out));
                    return true;
                }
            }
        }
    }
    if constexpr (RoomSink<S>) {
        if (uncompressed_text(text.size(), walk.options)) {
            put_in_place(walk.sink, max_head_len + text.size(), [&](std::uint8_t* out) __attribute__((always_inline)) {
                return text_at(out, text, walk.options, text_object, asked);
            });
            return true;
        }
    } else if constexpr (LendingSink<S>) {
        if (uncompressed_text(text.size(), walk.options)) {
            if (std::uint8_t* const out = walk.sink.try_room(max_head_len + text.size())) [[likely]] {
                walk.sink.advance(static_cast<std::size_t>(text_at(out, text, walk.options, text_object, asked) - out));
                return true;
            }
        }
    }
    return write_text_out_of_line(walk, text, text_object);
}

template <ByteSink S>
[[gnu::noinline]] bool write_bytes(Walk<S>& walk, std::string_view bytes) {
    if (bytes.empty())
        return write_head(walk, [](std::uint8_t* out) __attribute__((always_inline)) {
            return tag_at(out, tag_byte(Variant::EMPTY_BYTES));
        });
    return write_counted(walk, Variant::BYTES, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace quillbin::enc
