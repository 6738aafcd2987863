// The explainer's entry to the reader (dec/reader.hpp): the decoder's reader with the trace
// observer (shadow/trace_observer.hpp), so that the trace shows exactly what `unpack` reads.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "dec/parse_arena.hpp"
#include "dec/parsed_data.hpp"
#include "dec/reader.hpp"
#include "options/decode_options.hpp"
#include "shadow/trace_observer.hpp"
#include "utils/byte_buffer.hpp"
#include "utils/error.hpp"

namespace quillbin::shadow {

using Bytes = std::span<const std::uint8_t>;

// The explainer's reader: its routines are the decoder's, under the same names
// (TraceReader<S>::decode_string beside dec::Reader's decode_string), each step reported to
// the trace observer.
template <ByteSink S>
using TraceReader = dec::Reader<TraceObserver<S>>;

// Reads the value whose tag is at `offset` of `data` at nesting level `depth`, writing its
// trace to `sink`. Literal ints, floats and strings are admitted to the caches of `options`;
// containers and inflated texts live in `arena`. A failure comes back as the error whose text
// the closing line shows.
template <ByteSink S>
Result<Decoded> decode(Bytes data, std::uint64_t offset, DecodeOptions& options, ParseArena& arena,
                       std::uint32_t depth, S& sink) {
    static_assert(dec::ReadObserver<TraceObserver<S>>);
    TraceObserver<S> observer(sink);
    TraceReader<S> reader(data, options, arena, observer);
    Decoded out;
    if (!reader.decode(offset, depth, out)) return fail(std::move(observer.error()));
    return out;
}

}  // namespace quillbin::shadow
