// ValueReader: the recursion behind `decode` and the container and datetime readers.
//
// Nesting recurses once per level on the native stack, up to the call's ceiling (the nesting
// ceiling, or less on a small stack: utils/stack_room.hpp), so the frames on that path are
// kept to a few dozen bytes: the steps return a flag and leave a
// failure in the reader (one Error per call instead of one per frame), and everything that
// builds a message or reads a scalar payload runs out of line.
#pragma once

#include <cstdint>

#include "dec/parse_arena.hpp"
#include "dec/parsed_data.hpp"
#include "dec/scalar_readers.hpp"
#include "options/decode_options.hpp"
#include "utils/error.hpp"

namespace quillbin::dec {

class ValueReader {
public:
    ValueReader(Bytes data, DecodeOptions& options, ParseArena& arena) noexcept
        : data_(data), options_(options), arena_(arena) {}

    // Each step writes its value and next offset into `out` and returns true, or returns
    // false with the failure kept in error().
    bool value(std::uint64_t offset, std::uint32_t depth, Decoded& out);
    // Containers: `depth` is the level of the elements. The tag tells the form.
    bool list(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    bool tuple(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    bool set(std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool dict(std::uint64_t p, std::uint32_t depth, Decoded& out);
    // Datetimes at their own `depth`.
    bool timestamp(std::uint64_t p, std::uint32_t depth, double& ts, std::uint64_t& next);
    bool datetime(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);

    Error& error() noexcept { return error_; }

private:
    bool items(ParsedKind kind, std::uint64_t count, std::uint64_t first, std::uint32_t depth, Decoded& out);
    bool counted(ParsedKind kind, std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool part(std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool bracketed_part(std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool scalar(std::uint64_t p, std::uint8_t tag, Decoded& out);
    template <bool with_datetimes>
    bool quick(std::uint64_t offset, ParsedData& node, std::uint64_t& next);
    bool quick_datetime(std::uint64_t p, std::uint8_t tag, ParsedData& node, std::uint64_t& next);
    std::uint64_t quick_run(std::uint64_t i, std::uint64_t nodes, std::uint64_t& q, bool datetimes);
    bool count_at(std::uint64_t p, std::uint64_t& count, std::uint64_t& first);
    bool failed(Error&& e);
    bool fail_depth();
    bool fail_ceiling();
    bool fail_no_data(std::uint64_t offset);
    bool fail_text(const char* text);

    Bytes data_;
    DecodeOptions& options_;
    ParseArena& arena_;
    Error error_;
};

}  // namespace quillbin::dec
