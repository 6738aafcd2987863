// Trace of the values that hold no other value and are not text or bytes: None, booleans,
// integers and floats in every form, and the explainer's own traced varint reader.
#pragma once

#include <cstdint>

#include "constants/format.hpp"
#include "shadow/trace_walk.hpp"
#include "utils/float_text.hpp"

namespace quillbin::shadow {

// Unsigned LEB128 at p, one line per byte; at most 10 bytes, of the tenth only bit 0 counts.
template <ByteSink S>
[[gnu::noinline]] bool TraceWalk<S>::decode_varint(std::uint64_t p, std::uint32_t depth, VarintRead& out) {
    if (!put(depth, "Parsing of a var_int started at offset {}\n", p)) return false;
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint64_t q = p;
    for (;;) {
        if (!put(depth, "Var_int parsing, offset {}\n", q)) return false;
        if (q >= data_.size()) return fail_text("While parsing var_int - no data to read at offset {}\n", q);
        const std::uint8_t b = data_[q++];
        value |= static_cast<std::uint64_t>(b & 0x7F) << shift;  // at shift 63 only bit 0 survives
        if (!(b & 0x80)) {
            if (!put(depth, "Var_int parsed {}, {} bytes read\n", value, q - p)) return false;
            out = VarintRead{value, static_cast<std::size_t>(q - p)};
            return true;
        }
        if (shift == 63) return fail_text("While parsing var_int - int is too long or data corrupted at offset: {}\n", q);
        shift += 7;
    }
}

// Tag 12: the 8 big-endian bytes of a binary64 at p.
template <ByteSink S>
bool TraceWalk<S>::decode_float(std::uint64_t p, std::uint32_t depth, double& out) {
    if (!put(depth, "Parsing of an 8-byte float started at offset {}\n", p)) return false;
    const std::uint64_t left = data_.size() - p;  // p follows a tag byte, so p <= size
    if (left < 8) return fail_text("Not enough bytes, need {}, but have only {} bytes left at offset {}\n", 8, left, p);
    out = load_be_double(data_.data() + p);
    return put(depth, "An 8-byte float ({}) parsed; 8 bytes read\n", FloatText{out});
}

// Tags 20 to 26 and 30 to 36: a varint scaled by 10^-k, with the decoder's arithmetic.
template <ByteSink S>
bool TraceWalk<S>::decode_optimized_float(std::uint64_t p, std::uint8_t tag, std::uint32_t depth,
                                          dec::FloatRead& out) {
    if (!put(depth, "Parsing of an optimized float started; expecting an int at offset {}\n", p)) return false;
    VarintRead v;
    if (!decode_varint(p, depth, v)) return false;
    const double value = scaled_float(v.value, tag);
    out = dec::FloatRead{value, v.length};
    if (tag == tag_byte(Variant::OPT_FLOAT_POS_0))
        return put(depth, "Positive float without decimals parsed: {}\n", v.value);
    if (tag < tag_byte(Variant::OPT_FLOAT_NEG_0)) return put(depth, "Positive float parsed: {}\n", FloatText{value});
    if (tag == tag_byte(Variant::OPT_FLOAT_NEG_0))
        return put(depth, "Negative float without decimals parsed: {}\n", FloatText{value});
    return put(depth, "Negative float parsed: {}\n", FloatText{value});
}

// Tag 39: an index byte into the integer cache as built so far.
template <ByteSink S>
bool TraceWalk<S>::decode_cached_int(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    if (!put(depth, "Integer cache tag found; expecting a 1-byte cache index at offset {}\n", p)) return false;
    if (p >= data_.size()) return fail_text("Expect integer cache index, but nothing to read at offset {}\n", p);
    const std::uint8_t i = data_[p];
    if (!put(depth, "Integer cache requested index {}\n", i)) return false;
    if (i >= options_.ints().size()) return fail_text("Unexpected integer cache failure - no data at index {}\n", i);
    const std::int64_t value = options_.ints()[i];
    out = Decoded{ParsedData::integer(value), p + 1};
    return put(depth, "Retrieved from integer cache: index={}, value={}\n", i, value);
}

// Tag 38: an index byte into the float cache as built so far.
template <ByteSink S>
bool TraceWalk<S>::decode_cached_float(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    if (!put(depth, "Float cache tag found; expecting a 1-byte cache index at offset {}\n", p)) return false;
    if (p >= data_.size()) return fail_text("Expect float cache index, but nothing to read at offset {}\n", p);
    const std::uint8_t i = data_[p];
    if (!put(depth, "Float cache requested index {}\n", i)) return false;
    if (i >= options_.floats().size()) return fail_text("Unexpected float cache failure - no data at index {}\n", i);
    const double value = options_.floats()[i];
    out = Decoded{ParsedData::floating(value), p + 1};
    return put(depth, "Retrieved from float cache: index={}, value={}\n", i, FloatText{value});
}

// Tags 10 and 11: a magnitude varint, taken as two's complement like the decoder does, then
// offered to the integer cache.
template <ByteSink S>
bool TraceWalk<S>::integer_value(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out) {
    const bool positive = tag == tag_byte(Variant::POSITIVE_INT);
    if (!(positive ? put(depth, "Positive integer tag found, attempting to parse it\n")
                   : put(depth, "Negative integer tag found, attempting to parse it\n")))
        return false;
    VarintRead v;
    if (!decode_varint(p, depth, v)) return false;
    const auto value = static_cast<std::int64_t>(positive ? v.value : 0 - v.value);
    if (!(positive ? put(depth, "Integer={} parsed, pushing to cache\n", v.value)
                   : put(depth, "Integer={} parsed, pushing to cache\n", value)))
        return false;
    options_.add_int(value);
    out = Decoded{ParsedData::integer(value), p + v.length};
    return true;
}

// Tags 20 to 26 and 30 to 36, the whole value: offered to the float cache.
template <ByteSink S>
bool TraceWalk<S>::scaled_float_value(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out) {
    if (!put(depth, "Optimized float tag found, attempting to parse it\n")) return false;
    dec::FloatRead f;
    if (!decode_optimized_float(p, tag, depth, f)) return false;
    if (!put(depth, "Float={} parsed, pushing to cache\n", FloatText{f.value})) return false;
    options_.add_float(f.value);
    out = Decoded{ParsedData::floating(f.value), p + f.length};
    return true;
}

// Every tag that holds no other value. Kept out of `decode` so that the frames of the
// recursion through containers stay small.
template <ByteSink S>
[[gnu::noinline]] bool TraceWalk<S>::decode_scalar(std::uint64_t p, std::uint8_t tag, std::uint32_t depth,
                                                   Decoded& out) {
    using V = Variant;
    const auto simple = [&](std::string_view line, ParsedData value) {
        out = Decoded{value, p};
        return put(depth, "{}", line);
    };
    switch (static_cast<V>(tag)) {
        case V::NONE: return simple("None object parsed.\n", ParsedData::none());
        case V::TRUE: return simple("Boolean True parsed.\n", ParsedData::boolean(true));
        case V::FALSE: return simple("Boolean False parsed.\n", ParsedData::boolean(false));
        case V::FLOAT_ZERO: return simple("Float zero 0.0 parsed.\n", ParsedData::floating(0.0));
        case V::INT_ZERO: return simple("Integer zero 0 parsed.\n", ParsedData::integer(0));
        case V::EMPTY_STRING: return simple("Empty string '' parsed.\n", ParsedData::string({}, true, std::nullopt));
        case V::EMPTY_BYTES: return simple("Empty bytes b'' parsed.\n", ParsedData::empty_bytes());
        case V::EMPTY_LIST:
            return simple("Empty list [] parsed.\n", ParsedData::sequence(ParsedKind::List, nullptr, 0));
        case V::EMPTY_TUPLE:
            return simple("Empty tuple (,) parsed.\n", ParsedData::sequence(ParsedKind::Tuple, nullptr, 0));
        case V::EMPTY_SET: return simple("Empty set parsed.\n", ParsedData::sequence(ParsedKind::Set, nullptr, 0));
        case V::EMPTY_DICT: return simple("Empty dict parsed.\n", ParsedData::dict(nullptr, 0));
        case V::POSITIVE_INT:
        case V::NEGATIVE_INT: return integer_value(p, tag, depth, out);
        case V::FLOAT: {
            if (!put(depth, "Float tag found, attempting to parse it\n")) return false;
            double f;
            if (!decode_float(p, depth, f)) return false;
            if (!put(depth, "Float={} parsed, pushing to cache\n", FloatText{f})) return false;
            options_.add_float(f);
            out = Decoded{ParsedData::floating(f), p + 8};
            return true;
        }
        case V::BYTES: return bytes_value(p, depth, out);
        case V::CACHED_STRING: return decode_cached_string(p, depth, out);
        case V::CACHED_FLOAT: return decode_cached_float(p, depth, out);
        case V::CACHED_INT: return decode_cached_int(p, depth, out);
        default: break;
    }
    if (tag == tag_byte(V::STRING) || tag == tag_byte(V::COMPRESSED_STRING) ||
        (tag >= tag_byte(V::SHORT_STRING_1) && tag <= tag_byte(V::SHORT_STRING_15)))
        return text_value(p, tag, depth, out);
    if (is_scaled_float(tag))
        return scaled_float_value(p, tag, depth, out);
    // Tags 60 to 78: `decode` has sent every other valid tag elsewhere.
    if (!put(depth, "Optimized int tag found, attempting to parse it\n")) return false;
    const std::int64_t value = optimized_int_value(tag);
    out = Decoded{ParsedData::integer(value), p};
    return put(depth, "Integer={} parsed\n", value);
}

}  // namespace quillbin::shadow
