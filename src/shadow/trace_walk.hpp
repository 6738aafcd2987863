// TraceWalk: the explainer's walk over one input, the decoder's twin. It reads exactly what
// the decoder reads (same tags, payloads, caches and depth rules), builds the same ParsedData
// tree, and writes one trace line for every tag, length, cache lookup and value it meets.
//
// Nesting recurses once per level on the native stack, up to the call's ceiling (the nesting
// ceiling, or less on a small stack, where the explainer's frames allow it a ceiling of its
// own: utils/stack_room.hpp), so the frames on that path stay small: the steps return a flag and leave a failure in the walk
// (one Error per call, not one per frame), and every line and message is formatted out of line.
// The member definitions live in scalar_trace.hpp, string_trace.hpp, container_trace.hpp and
// decode.hpp; include decode.hpp to use the walk.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "dec/parse_arena.hpp"
#include "dec/parsed_data.hpp"
#include "dec/scalar_readers.hpp"
#include "options/decode_options.hpp"
#include "shadow/trace_line.hpp"
#include "utils/byte_buffer.hpp"
#include "utils/error.hpp"
#include "utils/mi_alloc.hpp"
#include "utils/varint.hpp"

namespace quillbin::shadow {

using Bytes = std::span<const std::uint8_t>;

template <ByteSink S>
class TraceWalk {
public:
    TraceWalk(Bytes data, DecodeOptions& options, ParseArena& arena, S& sink) noexcept
        : data_(data), options_(options), arena_(arena), sink_(sink) {}

    // Each step writes its value and next offset into `out` and returns true, or returns false
    // with the failure kept in error(). Nothing is written to the trace after a failure.

    // The value step: the value whose tag is at `offset` (an index into the whole input) at
    // nesting level `depth` (1 for the top-level value).
    bool decode(std::uint64_t offset, std::uint32_t depth, Decoded& out);

    // Containers. `depth` is the level of the elements: their lines carry its indentation.
    bool decode_list(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    bool decode_set(std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool decode_tuple(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    bool decode_dict(std::uint64_t p, std::uint32_t depth, Decoded& out);
    // Datetimes, at their own `depth`.
    bool parse_float(std::uint64_t p, std::uint32_t depth, double& timestamp, std::uint64_t& next);
    bool decode_datetime(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);

    // Leaves: every tag that holds no other value, and the payload readers behind them.
    bool decode_scalar(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    bool decode_varint(std::uint64_t p, std::uint32_t depth, VarintRead& out);
    bool decode_float(std::uint64_t p, std::uint32_t depth, double& out);
    bool decode_optimized_float(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, dec::FloatRead& out);
    bool decode_cached_int(std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool decode_cached_float(std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool decode_string(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, dec::TextRead& out);
    bool decode_bytes(std::uint64_t p, std::uint32_t depth, dec::PayloadRead& out);
    bool decode_cached_string(std::uint64_t p, std::uint32_t depth, Decoded& out);

    Error& error() noexcept { return error_; }

private:
    // The container whose elements are read: it picks the node kind and the lines.
    enum class ItemLine : std::uint8_t { List, Set, Tuple, DictPair };

    bool read_elements(ItemLine line, std::uint64_t count, std::uint64_t first, std::uint32_t depth, Decoded& out);
    void push_element(const ParsedData& node);
    ParsedData close_frame(ItemLine line, std::size_t mark);
    bool announce(ItemLine line, std::uint32_t depth, std::uint64_t i);
    bool finish(ItemLine line, std::uint32_t depth, std::uint64_t count);
    bool datetime_part(std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool scaled_float_value(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    bool integer_value(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    bool text_value(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    bool bytes_value(std::uint64_t p, std::uint32_t depth, Decoded& out);

    // One line with the indentation of `depth`; false (the write's failure kept) if it fails.
    // The line is built in a buffer that the walk reuses.
    template <class... A>
    [[gnu::noinline]] bool put(std::uint32_t depth, LineFormat<A...> fmt, A... args) {
        line_.assign(indent_for(depth));
        append_filled(line_, fmt.text, args...);
        auto st = append_to(sink_, line_);
        return st ? true : failed(std::move(st.error()));
    }
    // A failure whose message is the filled template (a ValueError).
    template <class... A>
    [[gnu::noinline]] bool fail_text(LineFormat<A...> fmt, A... args) {
        std::string text;
        append_filled(text, fmt.text, args...);
        return failed(Error::value(std::move(text)));
    }
    // A failure that also writes its text as an unindented line of its own.
    template <class... A>
    [[gnu::noinline]] bool fail_with_line(LineFormat<A...> fmt, A... args) {
        std::string text;
        append_filled(text, fmt.text, args...);
        if (auto st = append_to(sink_, text); !st) return failed(std::move(st.error()));
        return failed(Error::value(std::move(text)));
    }
    [[gnu::noinline]] bool failed(Error&& e) {
        error_ = std::move(e);
        return false;
    }

    Bytes data_;
    DecodeOptions& options_;
    ParseArena& arena_;
    S& sink_;
    MiString line_;
    Error error_;
};

}  // namespace quillbin::shadow
