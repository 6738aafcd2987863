// The decoder's readers for values that hold other values: lists, tuples, sets, dicts and the
// three datetime forms. Each reads its parts through `decode`.
#pragma once

#include <cstdint>

#include "dec/parse_arena.hpp"
#include "dec/parsed_data.hpp"
#include "dec/scalar_readers.hpp"
#include "options/decode_options.hpp"
#include "utils/error.hpp"

namespace quillbin::dec {

// `depth` is the level of the elements (the container's own level + 1). The count comes from
// the tag for the short forms, else from a varint at p.
Result<Decoded> decode_list(Bytes data, std::uint64_t p, std::uint8_t tag, DecodeOptions& options,
                            ParseArena& arena, std::uint32_t depth);
Result<Decoded> decode_tuple(Bytes data, std::uint64_t p, std::uint8_t tag, DecodeOptions& options,
                             ParseArena& arena, std::uint32_t depth);
Result<Decoded> decode_set(Bytes data, std::uint64_t p, DecodeOptions& options, ParseArena& arena,
                           std::uint32_t depth);
Result<Decoded> decode_dict(Bytes data, std::uint64_t p, DecodeOptions& options, ParseArena& arena,
                            std::uint32_t depth);

struct FloatAt {
    double value;
    std::uint64_t next;
};

// A datetime's timestamp: one value at p, at the datetime's own `depth`, which must be a Float.
Result<FloatAt> parse_float(Bytes data, std::uint64_t p, DecodeOptions& options, ParseArena& arena,
                            std::uint32_t depth);

// Tags 27, 28 and 29 at the datetime's own `depth`.
Result<Decoded> decode_datetime(Bytes data, std::uint64_t p, std::uint8_t tag, DecodeOptions& options,
                                ParseArena& arena, std::uint32_t depth);

}  // namespace quillbin::dec
