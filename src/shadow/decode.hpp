// The explainer's value step: the decoder's checks and dispatch, each written to the trace.
// It reads exactly what the decoder reads (same tags, payloads, caches and depth limit) and
// builds the same ParsedData tree, so a trace shows what the decoder sees.
#pragma once

#include <cstdint>
#include <format>
#include <string>

#include "constants/variant.hpp"
#include "dec/parse_arena.hpp"
#include "dec/parsed_data.hpp"
#include "options/decode_options.hpp"
#include "shadow/container_trace.hpp"
#include "shadow/scalar_trace.hpp"
#include "shadow/string_trace.hpp"
#include "shadow/trace_line.hpp"
#include "shadow/walk_status.hpp"
#include "utils/error.hpp"

namespace quillbin::shadow {

// Every tag that holds no other value. Kept out of `decode` so that the frames of the
// recursion through containers stay small.
template <ByteSink S>
[[gnu::noinline]] Result<Decoded> decode_scalar(Bytes data, std::uint64_t p, std::uint8_t tag,
                                                DecodeOptions& options, ParseArena& arena, std::uint32_t depth,
                                                S& sink) {
    using V = Variant;
    const auto simple = [&](std::string_view line, ParsedData value) -> Result<Decoded> {
        QB_SHADOW_TRY(put_indented(sink, depth, "{}", line));
        return Decoded{value, p};
    };
    switch (static_cast<V>(tag)) {
        case V::NONE: return simple("None object parsed.\n", ParsedData::none());
        case V::TRUE: return simple("Boolean True parsed.\n", ParsedData::boolean(true));
        case V::FALSE: return simple("Boolean False parsed.\n", ParsedData::boolean(false));
        case V::FLOAT_ZERO: return simple("Float zero 0.0 parsed.\n", ParsedData::floating(0.0));
        case V::INT_ZERO: return simple("Integer zero 0 parsed.\n", ParsedData::integer(0));
        case V::EMPTY_STRING:
            return simple("Empty string '' parsed.\n", ParsedData::string({}, true, std::nullopt));
        case V::EMPTY_BYTES: return simple("Empty bytes b'' parsed.\n", ParsedData::empty_bytes());
        case V::EMPTY_LIST:
            return simple("Empty list [] parsed.\n", ParsedData::sequence(ParsedKind::List, nullptr, 0));
        case V::EMPTY_TUPLE:
            return simple("Empty tuple (,) parsed.\n", ParsedData::sequence(ParsedKind::Tuple, nullptr, 0));
        case V::EMPTY_SET:
            return simple("Empty set parsed.\n", ParsedData::sequence(ParsedKind::Set, nullptr, 0));
        case V::EMPTY_DICT: return simple("Empty dict parsed.\n", ParsedData::dict(nullptr, 0));
        case V::POSITIVE_INT:
        case V::NEGATIVE_INT: return decode_varint_int(data, p, tag, options, depth, sink);
        case V::FLOAT: {
            QB_SHADOW_TRY(put_indented(sink, depth, "Float tag found, attempting to parse it\n"));
            auto f = decode_float(data, p, depth, sink);
            if (!f) return fail(std::move(f.error()));
            QB_SHADOW_TRY(put_indented(sink, depth, "Float={} parsed, pushing to cache\n", FloatText{*f}));
            options.add_float(*f);
            return Decoded{ParsedData::floating(*f), p + 8};
        }
        case V::BYTES: return decode_bytes_value(data, p, depth, sink);
        case V::CACHED_STRING: return decode_cached_string(data, p, options, depth, sink);
        case V::CACHED_FLOAT: return decode_cached_float(data, p, options, depth, sink);
        case V::CACHED_INT: return decode_cached_int(data, p, options, depth, sink);
        default: break;
    }
    if (tag == tag_byte(V::STRING) || tag == tag_byte(V::COMPRESSED_STRING) ||
        (tag >= tag_byte(V::SHORT_STRING_1) && tag <= tag_byte(V::SHORT_STRING_15)))
        return decode_text(data, p, tag, options, arena, depth, sink);
    if ((tag >= tag_byte(V::OPT_FLOAT_POS_0) && tag <= tag_byte(V::OPT_FLOAT_POS_6)) ||
        (tag >= tag_byte(V::OPT_FLOAT_NEG_0) && tag <= tag_byte(V::OPT_FLOAT_NEG_6))) {
        QB_SHADOW_TRY(put_indented(sink, depth, "Optimized float tag found, attempting to parse it\n"));
        auto f = decode_optimized_float(data, p, tag, depth, sink);
        if (!f) return fail(std::move(f.error()));
        QB_SHADOW_TRY(put_indented(sink, depth, "Float={} parsed, pushing to cache\n", FloatText{f->value}));
        options.add_float(f->value);
        return Decoded{ParsedData::floating(f->value), p + f->length};
    }
    // Tags 60 to 78: every other valid tag has been handled above or by `decode`.
    QB_SHADOW_TRY(put_indented(sink, depth, "Optimized int tag found, attempting to parse it\n"));
    const std::int64_t value = optimized_int(tag);
    QB_SHADOW_TRY(put_indented(sink, depth, "Integer={} parsed\n", value));
    return Decoded{ParsedData::integer(value), p};
}

// Reads the value whose tag is at `offset` (an index into the whole input) at nesting level
// `depth` (1 for the top-level value), writing its lines to `sink`. Literal ints, floats and
// strings are admitted to the caches of `options`; containers and inflated texts live in
// `arena`. A failure comes back as the error whose text the closing line shows.
template <ByteSink S>
Result<Decoded> decode(Bytes data, std::uint64_t offset, DecodeOptions& options, ParseArena& arena,
                       std::uint32_t depth, S& sink) {
    if (options.depth_exceeded(depth))
        return fail_with_line(sink, std::format("Nesting depth {} exceeded maximum of {} at offset {}\n", depth,
                                                options.depth_limit(), offset));
    if (offset >= data.size()) return fail_with_line(sink, std::format("No data at offset {}\n", offset));
    const std::uint8_t tag = data[offset];
    QB_SHADOW_TRY(put_header(sink, offset, tag, depth));
    if (!is_valid_tag(tag)) return fail_with_line(sink, std::format("Unknown tag {}\n", tag));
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
            QB_SHADOW_TRY(put_indented(sink, depth, "List tag found, attempting to parse it\n"));
            return decode_list(data, p, tag, options, arena, depth + 1, sink, "List");
        case Variant::SET:
            QB_SHADOW_TRY(put_indented(sink, depth, "Set tag found, attempting to parse it\n"));
            return decode_set(data, p, options, arena, depth + 1, sink);
        case Variant::TUPLE:
        case Variant::SHORT_TUPLE_2:
        case Variant::SHORT_TUPLE_3:
        case Variant::SHORT_TUPLE_4:
        case Variant::SHORT_TUPLE_5:
            QB_SHADOW_TRY(put_indented(sink, depth, "Tuple tag found, attempting to parse it\n"));
            return decode_tuple(data, p, tag, options, arena, depth + 1, sink);
        case Variant::DICT:
            QB_SHADOW_TRY(put_indented(sink, depth, "Dict tag found, attempting to parse it\n"));
            return decode_dict(data, p, options, arena, depth + 1, sink);
        case Variant::DATETIME:
        case Variant::DATETIME_OFFSET:
        case Variant::DATETIME_IANA: return decode_datetime(data, p, tag, options, arena, depth, sink);
        default: return decode_scalar(data, p, tag, options, arena, depth, sink);
    }
}

}  // namespace quillbin::shadow
