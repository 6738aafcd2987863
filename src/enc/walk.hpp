// Walk: the state of one encode call, shared by the dispatcher and every writer. The walk
// recurses once per nesting level; its functions take (walk, value, level), so a frame passes
// one pointer on instead of the sink, caches, types and error each.
//
// Failure is reported through `walk.error`, the functions returning false: a Status is large,
// and one per frame would multiply the native stack the deepest walk needs.
#pragma once

#include <Python.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "enc/py_types.hpp"
#include "enc/sink_writes.hpp"
#include "options/options.hpp"
#include "utils/byte_buffer.hpp"
#include "utils/error.hpp"
#include "utils/python/py_ref.hpp"

namespace quillbin::enc {

template <ByteSink S>
struct Walk {
    // The options are built in place from the limits (already clamped by the caller). Not an
    // aggregate on purpose: aggregate initialization lets the compiler zero the whole object
    // first, on every call.
    template <class SinkArg>
    Walk(SinkArg&& sink_, const PyTypesCmp& types_, std::int32_t max_depth, std::size_t string_length_limit,
         double float_limit)
        : sink(std::forward<SinkArg>(sink_)), types(types_), options(max_depth, string_length_limit, float_limit) {}
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    // Releases the str objects the text cache's identity memo holds (see look_up_text).
    ~Walk() {
        options.forget_string_identities([](const void* object) noexcept {
            PyRef::steal(static_cast<PyObject*>(const_cast<void*>(object)));
        });
    }

    // A sink that lends room (an in-memory one) is held in the walk: the inline writers then
    // reach its fields at a fixed offset, where through a reference they would reload its
    // address after every byte they store. Any other sink is referred to.
    std::conditional_t<RoomSink<S>, S, S&> sink;
    const PyTypesCmp types;
    Error error;
    // The limits and the writer's side of the three value caches.
    Options options;
};

// Writes one value at nesting level `level` (the top-level value is at level 1). On failure
// returns false and leaves the failure in `walk.error`.
template <ByteSink S>
bool encode(Walk<S>& walk, PyObject* value, std::uint32_t level);

// Moves a writer's failure into `error`; true on success.
inline bool settle(Status&& status, Error& error) {
    if (status) [[likely]]
        return true;
    error = std::move(status.error());
    return false;
}

// Appends a head staged outside the sink, out of line (rare: the sink had too little room).
template <ByteSink S>
[[gnu::noinline]] bool append_staged(Walk<S>& walk, const std::uint8_t* p, std::size_t n) {
    return settle(walk.sink.append(p, n), walk.error);
}

// A head through the one route (put_head, or the room a sink lends), its failure kept in the walk.
template <ByteSink S, typename Write>
[[gnu::always_inline]] inline bool write_head(Walk<S>& walk, Write&& write) {
    // In place without a Status at all: one left to the optimizer still takes stack in
    // unoptimized and sanitized builds, in every frame the head is written from.
    if constexpr (RoomSink<S>) {
        put_in_place(walk.sink, max_head_len, write);
        return true;
    } else if constexpr (LendingSink<S>) {
        // In the sink's room when it lends max_head_len bytes, else staged and appended; the
        // head is built by one copy of `write` either way.
        std::uint8_t staging[max_head_len];
        std::uint8_t* const lent = walk.sink.try_room(max_head_len);
        std::uint8_t* const out = lent ? lent : staging;
        const auto n = static_cast<std::size_t>(write(out) - out);
        if (lent) [[likely]] {
            walk.sink.advance(n);
            return true;
        }
        return append_staged(walk, staging, n);
    } else {
        return settle(put_head(walk.sink, std::forward<Write>(write)), walk.error);
    }
}

// The same out of line, for heads written outside the hot loops: the caller's frame (one per
// nesting level) then holds no Status for a sink whose appends can fail.
template <ByteSink S, typename Write>
[[gnu::noinline]] bool write_head_out_of_line(Walk<S>& walk, Write write) {
    return write_head(walk, write);
}

// A tag followed by a payload of its own length: the varint of the length, then the bytes.
template <ByteSink S>
[[gnu::noinline]] bool write_counted(Walk<S>& walk, Variant tag, const std::uint8_t* p, std::size_t n) {
    if (!write_head(walk, [&](std::uint8_t* out) __attribute__((always_inline)) {
            return tag_varint_at(out, tag_byte(tag), n);
        }))
        return false;
    return settle(walk.sink.append(p, n), walk.error);
}

}  // namespace quillbin::enc
