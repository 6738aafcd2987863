// Trace of the values that hold other values: lists, tuples, sets, dicts and the three
// datetime forms. Their elements and parts are read through the value step `decode`.
// These functions lie on the recursion path: they keep only a few scalars in their frames.
#pragma once

#include <cstdint>
#include <string_view>

#include "constants/variant.hpp"
#include "shadow/trace_walk.hpp"
#include "utils/float_text.hpp"

namespace quillbin::shadow {

template <ByteSink S>
[[gnu::noinline]] bool TraceWalk<S>::announce(ItemLine line, std::uint32_t depth, std::uint64_t i) {
    switch (line) {
        case ItemLine::List: return put(depth, "Processed {} element {}\n", std::string_view("List"), i);
        case ItemLine::Set: return put(depth, "Processed {} element {}\n", std::string_view("Set"), i);
        case ItemLine::Tuple: return put(depth, "Processed tuple element {}\n", i);
        case ItemLine::DictPair: break;
    }
    return put(depth, "Start parsing {} element (pair) for dict\n", i);
}

template <ByteSink S>
[[gnu::noinline]] void TraceWalk<S>::push_element(const ParsedData& node) {
    arena_.push(node);
}

template <ByteSink S>
[[gnu::noinline]] ParsedData TraceWalk<S>::close_frame(ItemLine line, std::size_t mark) {
    switch (line) {
        case ItemLine::List: return arena_.close_sequence(ParsedKind::List, mark);
        case ItemLine::Set: return arena_.close_sequence(ParsedKind::Set, mark);
        case ItemLine::Tuple: return arena_.close_sequence(ParsedKind::Tuple, mark);
        case ItemLine::DictPair: break;
    }
    return arena_.close_dict(mark);
}

template <ByteSink S>
[[gnu::noinline]] bool TraceWalk<S>::finish(ItemLine line, std::uint32_t depth, std::uint64_t count) {
    switch (line) {
        case ItemLine::List: return put(depth, "{} with {} elements fully parsed\n", std::string_view("List"), count);
        case ItemLine::Set: return put(depth, "{} with {} elements fully parsed\n", std::string_view("Set"), count);
        case ItemLine::Tuple: return put(depth, "Tuple with {} elements fully parsed\n", count);
        case ItemLine::DictPair: break;
    }
    return put(depth, "Dict with {} elements (pairs) fully parsed\n", count);
}

// Reads the `count` elements (for a dict: pairs of key and value) from `first` into one
// element frame, announcing each, then writes the container's closing line. The count is not
// trusted: the frame reserves no more nodes than there are bytes left. The container readers
// end in a call of this, so their own frames do not stay on the recursion path.
template <ByteSink S>
bool TraceWalk<S>::read_elements(ItemLine line, std::uint64_t count, std::uint64_t first, std::uint32_t depth,
                                 Decoded& out) {
    const bool pairs = line == ItemLine::DictPair;
    // Past 2^63 pairs the node count saturates; the input runs out long before.
    const std::uint64_t nodes = !pairs ? count : count > UINT64_MAX / 2 ? UINT64_MAX : count * 2;
    const std::size_t mark = arena_.open_frame(nodes, data_.size() - first);
    std::uint64_t q = first;
    for (std::uint64_t i = 0; i < nodes; ++i) {
        if ((!pairs || i % 2 == 0) && !announce(line, depth, pairs ? i / 2 : i)) return false;
        Decoded item;
        if (!decode(q, depth, item)) {
            arena_.discard_frame(mark);
            return false;
        }
        push_element(item.value);
        q = item.next;
    }
    out = Decoded{close_frame(line, mark), q};
    return finish(line, depth, count);
}

// Tags 14 and 81 to 90 (kind List), and 16 (kind Set) through decode_set.
template <ByteSink S>
bool TraceWalk<S>::decode_list(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out) {
    const bool set = tag == tag_byte(Variant::SET);
    const std::string_view kind = set ? "Set" : "List";
    std::uint64_t count = 0;
    std::uint64_t first = p;
    if (tag >= tag_byte(Variant::SHORT_LIST_1)) {
        if (!put(depth, "It is an optimized list, no need to parse its size\n")) return false;
        count = tag - tag_byte(Variant::SHORT_LIST_1) + 1;
    } else {
        if (!put(depth, "Expect {} size, parse int at {}\n", kind, p)) return false;
        VarintRead n;
        if (!decode_varint(p, depth, n)) return false;
        count = n.value;
        first = p + n.length;
    }
    if (!put(depth, "{} expects {} elements\n", kind, count)) return false;
    return read_elements(set ? ItemLine::Set : ItemLine::List, count, first, depth, out);
}

// Tag 16: the list reader with the kind name Set.
template <ByteSink S>
bool TraceWalk<S>::decode_set(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    return decode_list(p, tag_byte(Variant::SET), depth, out);
}

// Tags 15 and 56 to 59.
template <ByteSink S>
bool TraceWalk<S>::decode_tuple(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out) {
    std::uint64_t count = 0;
    std::uint64_t first = p;
    if (tag != tag_byte(Variant::TUPLE)) {
        if (!put(depth, "It is optimized tuple, no need to parse its size\n")) return false;
        count = tag - tag_byte(Variant::SHORT_TUPLE_2) + 2;
    } else {
        if (!put(depth, "Expect tuple size, parse int at {}\n", p)) return false;
        VarintRead n;
        if (!decode_varint(p, depth, n)) return false;
        count = n.value;
        first = p + n.length;
    }
    if (!put(depth, "Tuple expects {} elements\n", count)) return false;
    return read_elements(ItemLine::Tuple, count, first, depth, out);
}

// Tag 17: a varint pair count, then the key and the value of each pair.
template <ByteSink S>
bool TraceWalk<S>::decode_dict(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    if (!put(depth, "Expect dict size, parse int at {}\n", p)) return false;
    VarintRead n;
    if (!decode_varint(p, depth, n)) return false;
    if (!put(depth, "Dict expects {} elements(pairs)\n", n.value)) return false;
    return read_elements(ItemLine::DictPair, n.value, p + n.length, depth, out);
}

// One part of a datetime, read with the value step at the datetime's own depth. A datetime
// whose part is again a datetime recurses without getting deeper, so open parts count
// against the call's ceiling, as in the decoder.
template <ByteSink S>
bool TraceWalk<S>::datetime_part(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    options_.open_datetime_part();
    const bool ok = options_.datetime_parts_exceeded(depth)
                        // The level this part would take if each open part counted as one.
                        ? fail_with_line("Nesting depth {} exceeded maximum of {} at offset {}\n",
                                         std::uint64_t{depth} + options_.open_datetime_parts() - 1, options_.ceiling(), p)
                        : decode(p, depth, out);
    options_.close_datetime_part();
    return ok;
}

// A datetime's timestamp: one value at p at the datetime's own depth, which must be a float.
template <ByteSink S>
bool TraceWalk<S>::parse_float(std::uint64_t p, std::uint32_t depth, double& timestamp, std::uint64_t& next) {
    Decoded v;
    if (!datetime_part(p, depth, v)) return false;
    if (!v.value.is(ParsedKind::Float)) return fail_text("Unexpected type while parsing DateTime, expected Float\n");
    timestamp = v.value.as_float();
    next = v.next;
    return true;
}

// Tags 27, 28 and 29 at the datetime's own depth.
template <ByteSink S>
bool TraceWalk<S>::decode_datetime(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out) {
    const bool naive = tag == tag_byte(Variant::DATETIME);
    const bool offset = tag == tag_byte(Variant::DATETIME_OFFSET);
    if (!(naive    ? put(depth, "Datetime without timezone tag found. A float (timestamp) is now expected.\n")
          : offset ? put(depth, "Datetime with offset tag found. A float (timestamp) is now expected.\n")
                   : put(depth, "Datetime with IANA tag found. A float (timestamp) is now expected.\n")))
        return false;
    double ts;
    std::uint64_t next;
    if (!parse_float(p, depth, ts, next)) return false;
    if (naive) {
        out = Decoded{ParsedData::datetime(ts), next};
        return put(depth, "Datetime without timezone (timestamp={}) parsed\n", FloatText{ts});
    }
    if (!(offset ? put(depth, "Timestamp={} parsed. An integer (offset) is now expected.\n", FloatText{ts})
                 : put(depth, "Timestamp={} parsed. A string (IANA) is now expected.\n", FloatText{ts})))
        return false;
    if (!datetime_part(next, depth, out)) return false;
    if (offset) {
        if (!out.value.is(ParsedKind::Int)) return fail_text("Unexpected type while parsing DateTime, expected Int\n");
        const std::int64_t seconds = out.value.as_int();
        out.value = arena_.datetime_offset(ts, seconds);
        return put(depth, "Datetime with offset (timestamp={}, offset={}) parsed\n", FloatText{ts}, seconds);
    }
    if (!out.value.is(ParsedKind::String))
        return fail_text("Unexpected type while parsing DateTimeIana, expected String\n");
    out.value = arena_.datetime_iana(ts, out.value);
    return put(depth, "Datetime with IANA (timestamp={}, IANA='{}') parsed\n", FloatText{ts},
               InputText{out.value.zone_key().text()});
}

}  // namespace quillbin::shadow
