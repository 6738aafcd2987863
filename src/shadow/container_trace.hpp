// Trace of the values that hold other values: lists, tuples, sets, dicts and the three
// datetime forms. Their elements and parts are read through the value step `decode`.
#pragma once

#include <cstdint>
#include <format>
#include <string>
#include <string_view>

#include "constants/variant.hpp"
#include "dec/container_readers.hpp"
#include "dec/parse_arena.hpp"
#include "dec/parsed_data.hpp"
#include "options/decode_options.hpp"
#include "shadow/scalar_trace.hpp"
#include "shadow/trace_line.hpp"
#include "shadow/walk_status.hpp"
#include "utils/error.hpp"
#include "utils/float_text.hpp"
#include "utils/limits.hpp"

namespace quillbin::shadow {

// A failure that writes its own unindented line before it ends the walk.
template <ByteSink S>
std::unexpected<Error> fail_with_line(S& sink, std::string text) {
    if (auto st = sink.append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); !st)
        return std::unexpected(std::move(st.error()));
    return fail_value(std::move(text));
}

// The value step (shadow/decode.hpp), which the readers below call for every element.
template <ByteSink S>
Result<Decoded> decode(Bytes data, std::uint64_t offset, DecodeOptions& options, ParseArena& arena,
                       std::uint32_t depth, S& sink);

// Reads `nodes` values at q into one element frame (a dict reads key and value nodes); `line`
// writes the line that announces element i before it is read.
template <ByteSink S, class Announce>
Result<Decoded> read_elements(Bytes data, std::uint64_t q, std::uint64_t nodes, ParsedKind kind,
                              DecodeOptions& options, ParseArena& arena, std::uint32_t depth, S& sink,
                              Announce&& line) {
    const bool pairs = kind == ParsedKind::Dict;
    // The count is not trusted: the frame reserves no more nodes than there are bytes left.
    const std::size_t mark = arena.open_frame(nodes, data.size() - q);
    for (std::uint64_t i = 0; i < nodes; ++i) {
        if (!pairs || i % 2 == 0) QB_SHADOW_TRY(line(pairs ? i / 2 : i));
        auto item = decode(data, q, options, arena, depth, sink);
        if (!item) {
            arena.discard_frame(mark);
            return fail(std::move(item.error()));
        }
        arena.push(item->value);
        q = item->next;
    }
    return Decoded{pairs ? arena.close_dict(mark) : arena.close_sequence(kind, mark), q};
}

// Tags 14 and 81 to 90 (kind List) and 16 (kind Set). `depth` is the elements' level; all
// lines here carry its indentation.
template <ByteSink S>
Result<Decoded> decode_list(Bytes data, std::uint64_t p, std::uint8_t tag, DecodeOptions& options,
                            ParseArena& arena, std::uint32_t depth, S& sink, std::string_view kind_name) {
    std::uint64_t count = 0;
    std::uint64_t q = p;
    if (tag >= tag_byte(Variant::SHORT_LIST_1)) {
        QB_SHADOW_TRY(put_indented(sink, depth, "It is an optimized list, no need to parse its size\n"));
        count = tag - tag_byte(Variant::SHORT_LIST_1) + 1;
    } else {
        QB_SHADOW_TRY(put_indented(sink, depth, "Expect {} size, parse int at {}\n", kind_name, p));
        auto n = decode_varint(data, p, depth, sink);
        if (!n) return fail(std::move(n.error()));
        count = n->value;
        q = p + n->length;
    }
    QB_SHADOW_TRY(put_indented(sink, depth, "{} expects {} elements\n", kind_name, count));
    const ParsedKind kind = tag == tag_byte(Variant::SET) ? ParsedKind::Set : ParsedKind::List;
    auto done = read_elements(data, q, count, kind, options, arena, depth, sink, [&](std::uint64_t i) {
        return put_indented(sink, depth, "Processed {} element {}\n", kind_name, i);
    });
    if (!done) return done;
    QB_SHADOW_TRY(put_indented(sink, depth, "{} with {} elements fully parsed\n", kind_name, count));
    return done;
}

// Tag 16: the list reader with the kind name Set.
template <ByteSink S>
Result<Decoded> decode_set(Bytes data, std::uint64_t p, DecodeOptions& options, ParseArena& arena,
                           std::uint32_t depth, S& sink) {
    return decode_list(data, p, tag_byte(Variant::SET), options, arena, depth, sink, "Set");
}

// Tags 15 and 56 to 59. `depth` is the elements' level.
template <ByteSink S>
Result<Decoded> decode_tuple(Bytes data, std::uint64_t p, std::uint8_t tag, DecodeOptions& options,
                             ParseArena& arena, std::uint32_t depth, S& sink) {
    std::uint64_t count = 0;
    std::uint64_t q = p;
    if (tag != tag_byte(Variant::TUPLE)) {
        QB_SHADOW_TRY(put_indented(sink, depth, "It is optimized tuple, no need to parse its size\n"));
        count = tag - tag_byte(Variant::SHORT_TUPLE_2) + 2;
    } else {
        QB_SHADOW_TRY(put_indented(sink, depth, "Expect tuple size, parse int at {}\n", p));
        auto n = decode_varint(data, p, depth, sink);
        if (!n) return fail(std::move(n.error()));
        count = n->value;
        q = p + n->length;
    }
    QB_SHADOW_TRY(put_indented(sink, depth, "Tuple expects {} elements\n", count));
    auto done = read_elements(data, q, count, ParsedKind::Tuple, options, arena, depth, sink, [&](std::uint64_t i) {
        return put_indented(sink, depth, "Processed tuple element {}\n", i);
    });
    if (!done) return done;
    QB_SHADOW_TRY(put_indented(sink, depth, "Tuple with {} elements fully parsed\n", count));
    return done;
}

// Tag 17: a varint pair count, then key and value of each pair. `depth` is the pairs' level.
template <ByteSink S>
Result<Decoded> decode_dict(Bytes data, std::uint64_t p, DecodeOptions& options, ParseArena& arena,
                            std::uint32_t depth, S& sink) {
    QB_SHADOW_TRY(put_indented(sink, depth, "Expect dict size, parse int at {}\n", p));
    auto n = decode_varint(data, p, depth, sink);
    if (!n) return fail(std::move(n.error()));
    const std::uint64_t count = n->value;
    QB_SHADOW_TRY(put_indented(sink, depth, "Dict expects {} elements(pairs)\n", count));
    // Past 2^63 pairs the node count saturates; the input runs out long before.
    const std::uint64_t nodes = count > UINT64_MAX / 2 ? UINT64_MAX : count * 2;
    auto done = read_elements(data, p + n->length, nodes, ParsedKind::Dict, options, arena, depth, sink,
                              [&](std::uint64_t i) {
                                  return put_indented(sink, depth, "Start parsing {} element (pair) for dict\n", i);
                              });
    if (!done) return done;
    QB_SHADOW_TRY(put_indented(sink, depth, "Dict with {} elements (pairs) fully parsed\n", count));
    return done;
}

// One part of a datetime, read with the value step at the datetime's own depth. A datetime
// whose part is again a datetime recurses without getting deeper, so open parts are counted
// against the nesting ceiling as well.
template <ByteSink S>
Result<Decoded> decode_datetime_part(Bytes data, std::uint64_t p, DecodeOptions& options, ParseArena& arena,
                                     std::uint32_t depth, S& sink) {
    options.open_datetime_part();
    Result<Decoded> part = [&]() -> Result<Decoded> {
        if (options.datetime_parts_exceeded(depth)) {
            // The level this part would take if each open part counted as one.
            const std::uint64_t level = std::uint64_t{depth} + options.open_datetime_parts() - 1;
            return fail_with_line(sink, std::format("Nesting depth {} exceeded maximum of {} at offset {}\n", level,
                                                    nesting_ceiling, p));
        }
        return decode(data, p, options, arena, depth, sink);
    }();
    options.close_datetime_part();
    return part;
}

// A datetime's timestamp: one value at p at the datetime's own depth, which must be a float.
template <ByteSink S>
Result<dec::FloatAt> parse_float(Bytes data, std::uint64_t p, DecodeOptions& options, ParseArena& arena,
                                 std::uint32_t depth, S& sink) {
    auto v = decode_datetime_part(data, p, options, arena, depth, sink);
    if (!v) return fail(std::move(v.error()));
    if (!v->value.is(ParsedKind::Float))
        return fail_value("Unexpected type while parsing DateTime, expected Float\n");
    return dec::FloatAt{v->value.as_float(), v->next};
}

// Tags 27, 28 and 29 at the datetime's own depth.
template <ByteSink S>
Result<Decoded> decode_datetime(Bytes data, std::uint64_t p, std::uint8_t tag, DecodeOptions& options,
                                ParseArena& arena, std::uint32_t depth, S& sink) {
    switch (static_cast<Variant>(tag)) {
        case Variant::DATETIME:
            QB_SHADOW_TRY(put_indented(
                sink, depth, "Datetime without timezone tag found. A float (timestamp) is now expected.\n"));
            break;
        case Variant::DATETIME_OFFSET:
            QB_SHADOW_TRY(
                put_indented(sink, depth, "Datetime with offset tag found. A float (timestamp) is now expected.\n"));
            break;
        default:
            QB_SHADOW_TRY(
                put_indented(sink, depth, "Datetime with IANA tag found. A float (timestamp) is now expected.\n"));
            break;
    }
    auto ts = parse_float(data, p, options, arena, depth, sink);
    if (!ts) return fail(std::move(ts.error()));
    const FloatText stamp{ts->value};
    if (tag == tag_byte(Variant::DATETIME)) {
        QB_SHADOW_TRY(put_indented(sink, depth, "Datetime without timezone (timestamp={}) parsed\n", stamp));
        return Decoded{ParsedData::datetime(ts->value), ts->next};
    }
    if (tag == tag_byte(Variant::DATETIME_OFFSET)) {
        QB_SHADOW_TRY(put_indented(sink, depth, "Timestamp={} parsed. An integer (offset) is now expected.\n", stamp));
        auto off = decode_datetime_part(data, ts->next, options, arena, depth, sink);
        if (!off) return fail(std::move(off.error()));
        if (!off->value.is(ParsedKind::Int))
            return fail_value("Unexpected type while parsing DateTime, expected Int\n");
        const std::int64_t seconds = off->value.as_int();
        QB_SHADOW_TRY(put_indented(sink, depth, "Datetime with offset (timestamp={}, offset={}) parsed\n", stamp,
                                   seconds));
        return Decoded{ParsedData::datetime_offset(ts->value, seconds), off->next};
    }
    QB_SHADOW_TRY(put_indented(sink, depth, "Timestamp={} parsed. A string (IANA) is now expected.\n", stamp));
    auto key = decode_datetime_part(data, ts->next, options, arena, depth, sink);
    if (!key) return fail(std::move(key.error()));
    if (!key->value.is(ParsedKind::String))
        return fail_value("Unexpected type while parsing DateTimeIana, expected String\n");
    QB_SHADOW_TRY(put_indented(sink, depth, "Datetime with IANA (timestamp={}, IANA='{}') parsed\n", stamp,
                               key->value.text()));
    return Decoded{ParsedData::datetime_iana(ts->value, arena.store(key->value)), key->next};
}

}  // namespace quillbin::shadow
