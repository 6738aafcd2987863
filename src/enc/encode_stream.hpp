// One encode call over any byte sink: clamps the caller's limits, builds the call's walk (its
// Options and type table), and writes `data` as the top-level value (no protocol byte).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "enc/encode.hpp"
#include "utils/stack_room.hpp"

namespace quillbin::enc {

namespace stream_detail {

// The caller's limits clamped: a max_depth or string_length_limit below 1 becomes 0 (no limit,
// no compression), a float_limit below 0.0 becomes 0.0 (no scaled floats); NaN stays.
struct Limits {
    std::int32_t max_depth;
    std::size_t string_length_limit;
    double float_limit;
};
inline Limits clamped(std::int32_t max_depth, double float_limit, std::int32_t string_length_limit) {
    return {max_depth < 1 ? 0 : max_depth, string_length_limit < 1 ? 0 : static_cast<std::size_t>(string_length_limit),
            float_limit < 0.0 ? 0.0 : float_limit};
}

template <ByteSink S>
Status run(Walk<S>& walk, PyObject* data) {
    // On a small native stack the walk gets a lower ceiling; its failure is the same.
    constexpr WalkStack stack = RoomSink<S> ? pack_stack : packf_stack;
    if (const std::uint32_t room = stack_levels<stack>(); room < walk.options.depth_limit) [[unlikely]]
        walk.options.depth_limit = room;
    if (!encode(walk, data, 1)) return fail(std::move(walk.error));
    return {};
}

}  // namespace stream_detail

// Into a sink that the walk refers to (one that does not lend room).
template <ByteSink S>
    requires(!RoomSink<S>)
Status encode_stream(ModuleState& state, PyObject* data, S& sink, std::int32_t max_depth, double float_limit,
                     std::int32_t string_length_limit) {
    auto types = PyTypesCmp::create(state);
    if (!types) return fail(std::move(types.error()));
    const auto limits = stream_detail::clamped(max_depth, float_limit, string_length_limit);
    Walk<S> walk(sink, *types, limits.max_depth, limits.string_length_limit, limits.float_limit);
    return stream_detail::run(walk, data);
}

// Into an in-memory sink, which the walk holds meanwhile: the sink comes back with the stream
// appended.
template <RoomSink S>
Result<S> encode_stream(ModuleState& state, PyObject* data, S sink, std::int32_t max_depth, double float_limit,
                        std::int32_t string_length_limit) {
    auto types = PyTypesCmp::create(state);
    if (!types) return fail(std::move(types.error()));
    const auto limits = stream_detail::clamped(max_depth, float_limit, string_length_limit);
    Walk<S> walk(std::move(sink), *types, limits.max_depth, limits.string_length_limit, limits.float_limit);
    if (auto status = stream_detail::run(walk, data); !status) return fail(std::move(status.error()));
    return std::move(walk.sink);
}

}  // namespace quillbin::enc
