/*
 * Runs one ValueReader step per call and turns its bool into a Result: the filled output on true,
 * the reader's own error on false. Each call builds a new reader over the caller's data, options
 * and arena, and the reader is gone when the call returns. The container and datetime functions
 * share one helper for this, while the timestamp function repeats the pattern because its output
 * is not a Decoded.
 */
#include "dec/container_readers.hpp"

#include "dec/value_reader.hpp"

namespace quillbin::dec {
namespace {

template <class Step>
Result<Decoded> run(Bytes data, DecodeOptions& options, ParseArena& arena, Step step) {
    // The error lives in this local reader, so it has to be moved out before the return; whatever
    // a failed step left in `out` is dropped.
    ValueReader reader(data, options, arena);
    Decoded out;
    if (!step(reader, out)) return fail(std::move(reader.error()));
    return out;
}

}  // namespace

Result<Decoded> decode_list(Bytes data, std::uint64_t p, std::uint8_t tag, DecodeOptions& options,
                            ParseArena& arena, std::uint32_t depth) {
    return run(data, options, arena, [&](ValueReader& r, Decoded& out) { return r.list(p, tag, depth, out); });
}

Result<Decoded> decode_tuple(Bytes data, std::uint64_t p, std::uint8_t tag, DecodeOptions& options,
                             ParseArena& arena, std::uint32_t depth) {
    return run(data, options, arena, [&](ValueReader& r, Decoded& out) { return r.tuple(p, tag, depth, out); });
}

// No tag is passed, unlike for lists and tuples: a set with elements has a single form, so there
// is no short form whose tag would give the count.
Result<Decoded> decode_set(Bytes data, std::uint64_t p, DecodeOptions& options, ParseArena& arena,
                           std::uint32_t depth) {
    return run(data, options, arena, [&](ValueReader& r, Decoded& out) { return r.set(p, depth, out); });
}

Result<Decoded> decode_dict(Bytes data, std::uint64_t p, DecodeOptions& options, ParseArena& arena,
                            std::uint32_t depth) {
    return run(data, options, arena, [&](ValueReader& r, Decoded& out) { return r.dict(p, depth, out); });
}

Result<FloatAt> parse_float(Bytes data, std::uint64_t p, DecodeOptions& options, ParseArena& arena,
                            std::uint32_t depth) {
    ValueReader reader(data, options, arena);
    FloatAt out{0, 0};
    // The step fills the value and the end offset separately, straight into the two fields.
    if (!reader.timestamp(p, depth, out.value, out.next)) return fail(std::move(reader.error()));
    return out;
}

Result<Decoded> decode_datetime(Bytes data, std::uint64_t p, std::uint8_t tag, DecodeOptions& options,
                                ParseArena& arena, std::uint32_t depth) {
    return run(data, options, arena, [&](ValueReader& r, Decoded& out) { return r.datetime(p, tag, depth, out); });
}

}  // namespace quillbin::dec
