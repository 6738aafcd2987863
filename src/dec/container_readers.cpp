#include "dec/container_readers.hpp"

#include <optional>

#include "constants/variant.hpp"
#include "dec/decode.hpp"
#include "utils/varint.hpp"

namespace quillbin::dec {
namespace {

struct Count {
    std::uint64_t n;
    std::uint64_t first;  // offset of the first element
};

Result<Count> varint_count(Bytes data, std::uint64_t p) {
    auto v = read_varint(data, p);
    if (!v) return fail(std::move(v.error()));
    return Count{v->value, p + v->length};
}

// Reads `nodes_per_item` values per announced item into one element frame.
Result<Decoded> read_items(ParsedKind kind, Bytes data, Count count, DecodeOptions& options, ParseArena& arena,
                           std::uint32_t depth) {
    const bool pairs = kind == ParsedKind::Dict;
    // Every value takes at least one byte, so the input left bounds what may be reserved.
    const std::uint64_t announced = pairs ? (count.n > UINT64_MAX / 2 ? UINT64_MAX : count.n * 2) : count.n;
    const std::size_t mark = arena.open_frame(announced, data.size() - count.first);
    std::uint64_t q = count.first;
    for (std::uint64_t i = 0; i < announced; ++i) {
        auto item = decode(data, q, options, arena, depth);
        if (!item) {
            arena.discard_frame(mark);
            return fail(std::move(item.error()));
        }
        arena.push(item->value);
        q = item->next;
    }
    return Decoded{pairs ? arena.close_dict(mark) : arena.close_sequence(kind, mark), q};
}

// Reads one part of a datetime at the datetime's own depth.
Result<Decoded> datetime_part(Bytes data, std::uint64_t p, DecodeOptions& options, ParseArena& arena,
                              std::uint32_t depth) {
    options.open_datetime_part();
    Result<Decoded> part = options.datetime_parts_exceeded(depth)
                               ? Result<Decoded>(fail(options.ceiling_error()))
                               : decode(data, p, options, arena, depth);
    options.close_datetime_part();
    return part;
}

}  // namespace

Result<Decoded> decode_list(Bytes data, std::uint64_t p, std::uint8_t tag, DecodeOptions& options,
                            ParseArena& arena, std::uint32_t depth) {
    Count count{0, p};
    if (tag == tag_byte(Variant::LIST)) {
        auto c = varint_count(data, p);
        if (!c) return fail(std::move(c.error()));
        count = *c;
    } else {
        count.n = tag - tag_byte(Variant::SHORT_LIST_1) + 1;
    }
    return read_items(ParsedKind::List, data, count, options, arena, depth);
}

Result<Decoded> decode_tuple(Bytes data, std::uint64_t p, std::uint8_t tag, DecodeOptions& options,
                             ParseArena& arena, std::uint32_t depth) {
    Count count{0, p};
    if (tag == tag_byte(Variant::TUPLE)) {
        auto c = varint_count(data, p);
        if (!c) return fail(std::move(c.error()));
        count = *c;
    } else {
        count.n = tag - tag_byte(Variant::SHORT_TUPLE_2) + 2;
    }
    return read_items(ParsedKind::Tuple, data, count, options, arena, depth);
}

Result<Decoded> decode_set(Bytes data, std::uint64_t p, DecodeOptions& options, ParseArena& arena,
                           std::uint32_t depth) {
    auto c = varint_count(data, p);
    if (!c) return fail(std::move(c.error()));
    return read_items(ParsedKind::Set, data, *c, options, arena, depth);
}

Result<Decoded> decode_dict(Bytes data, std::uint64_t p, DecodeOptions& options, ParseArena& arena,
                            std::uint32_t depth) {
    auto c = varint_count(data, p);
    if (!c) return fail(std::move(c.error()));
    return read_items(ParsedKind::Dict, data, *c, options, arena, depth);
}

Result<FloatAt> parse_float(Bytes data, std::uint64_t p, DecodeOptions& options, ParseArena& arena,
                            std::uint32_t depth) {
    auto v = datetime_part(data, p, options, arena, depth);
    if (!v) return fail(std::move(v.error()));
    if (!v->value.is(ParsedKind::Float))
        return fail_value("Unexpected type while parsing DateTime, expected Float");
    return FloatAt{v->value.as_float(), v->next};
}

Result<Decoded> decode_datetime(Bytes data, std::uint64_t p, std::uint8_t tag, DecodeOptions& options,
                                ParseArena& arena, std::uint32_t depth) {
    auto ts = parse_float(data, p, options, arena, depth);
    if (!ts) return fail(std::move(ts.error()));
    if (tag == tag_byte(Variant::DATETIME)) return Decoded{ParsedData::datetime(ts->value), ts->next};

    auto second = datetime_part(data, ts->next, options, arena, depth);
    if (!second) return fail(std::move(second.error()));
    if (tag == tag_byte(Variant::DATETIME_OFFSET)) {
        if (!second->value.is(ParsedKind::Int))
            return fail_value("Unexpected type while parsing DateTime, expected Int");
        return Decoded{ParsedData::datetime_offset(ts->value, second->value.as_int()), second->next};
    }
    if (!second->value.is(ParsedKind::String))
        return fail_value("Unexpected type while parsing DateTimeIana, expected String");
    return Decoded{ParsedData::datetime_iana(ts->value, arena.store(second->value)), second->next};
}

}  // namespace quillbin::dec
