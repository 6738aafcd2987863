// The explainer's value step: the decoder's checks and dispatch, each written to the trace.
#pragma once

#include <cstdint>

#include "constants/variant.hpp"
#include "shadow/container_trace.hpp"
#include "shadow/scalar_trace.hpp"
#include "shadow/string_trace.hpp"
#include "shadow/trace_line.hpp"
#include "shadow/trace_walk.hpp"

namespace quillbin::shadow {

template <ByteSink S>
bool TraceWalk<S>::decode(std::uint64_t offset, std::uint32_t depth, Decoded& out) {
    if (options_.depth_exceeded(depth))
        return fail_with_line("Nesting depth {} exceeded maximum of {} at offset {}\n", depth, options_.depth_limit(),
                              offset);
    if (offset >= data_.size()) return fail_with_line("No data at offset {}\n", offset);
    const std::uint8_t tag = data_[offset];
    // Header lines are never indented (the indentation of depth 1 is none).
    if (!put(1, "-------------- [Offset {}] [Tag {} / 0x{}] [Nesting level {}]---------------\n", offset, tag,
             Hex{tag}, depth))
        return false;
    if (!is_valid_tag(tag)) return fail_with_line("Unknown tag {}\n", tag);
    const std::uint64_t p = offset + 1;
    switch (static_cast<Variant>(tag)) {
        case Variant::LIST:
        case Variant::SHORT_LIST_1:
        case Variant::SHORT_LIST_2:
        case Variant::SHORT_LIST_3:
        case Variant::SHORT_LIST_4:
        case Variant::SHORT_LIST_5:
        case Variant::SHORT_LIST_6:
        case Variant::SHORT_LIST_7:
        case Variant::SHORT_LIST_8:
        case Variant::SHORT_LIST_9:
        case Variant::SHORT_LIST_10:
            return put(depth, "List tag found, attempting to parse it\n") && decode_list(p, tag, depth + 1, out);
        case Variant::SET: return put(depth, "Set tag found, attempting to parse it\n") && decode_set(p, depth + 1, out);
        case Variant::TUPLE:
        case Variant::SHORT_TUPLE_2:
        case Variant::SHORT_TUPLE_3:
        case Variant::SHORT_TUPLE_4:
        case Variant::SHORT_TUPLE_5:
            return put(depth, "Tuple tag found, attempting to parse it\n") && decode_tuple(p, tag, depth + 1, out);
        case Variant::DICT:
            return put(depth, "Dict tag found, attempting to parse it\n") && decode_dict(p, depth + 1, out);
        case Variant::DATETIME:
        case Variant::DATETIME_OFFSET:
        case Variant::DATETIME_IANA: return decode_datetime(p, tag, depth, out);
        default: return decode_scalar(p, tag, depth, out);
    }
}

// Reads the value whose tag is at `offset` of `data` at nesting level `depth`, writing its
// trace to `sink`. Literal ints, floats and strings are admitted to the caches of `options`;
// containers and inflated texts live in `arena`. A failure comes back as the error whose text
// the closing line shows.
template <ByteSink S>
Result<Decoded> decode(Bytes data, std::uint64_t offset, DecodeOptions& options, ParseArena& arena,
                       std::uint32_t depth, S& sink) {
    TraceWalk<S> walk(data, options, arena, sink);
    Decoded out;
    if (!walk.decode(offset, depth, out)) return fail(std::move(walk.error()));
    return out;
}

}  // namespace quillbin::shadow
