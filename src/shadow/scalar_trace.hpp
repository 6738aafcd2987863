// Trace of the values that hold no other value and are not text or bytes: None, booleans,
// integers and floats in every form, and the explainer's own traced varint reader.
#pragma once

#include <cstdint>
#include <format>
#include <span>

#include "constants/variant.hpp"
#include "dec/parsed_data.hpp"
#include "dec/scalar_readers.hpp"
#include "options/decode_options.hpp"
#include "shadow/trace_line.hpp"
#include "shadow/walk_status.hpp"
#include "utils/error.hpp"
#include "utils/float_text.hpp"
#include "utils/varint.hpp"

namespace quillbin::shadow {

using Bytes = std::span<const std::uint8_t>;

// Unsigned LEB128 at p, one line per byte; at most 10 bytes, of the tenth only bit 0 counts.
template <ByteSink S>
Result<VarintRead> decode_varint(Bytes data, std::uint64_t p, std::uint32_t depth, S& sink) {
    QB_SHADOW_TRY(put_indented(sink, depth, "Parsing of a var_int started at offset {}\n", p));
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint64_t q = p;
    for (;;) {
        QB_SHADOW_TRY(put_indented(sink, depth, "Var_int parsing, offset {}\n", q));
        if (q >= data.size())
            return fail_value(std::format("While parsing var_int - no data to read at offset {}\n", q));
        const std::uint8_t b = data[q++];
        value |= static_cast<std::uint64_t>(b & 0x7F) << shift;  // at shift 63 only bit 0 survives
        if (!(b & 0x80)) {
            QB_SHADOW_TRY(put_indented(sink, depth, "Var_int parsed {}, {} bytes read\n", value, q - p));
            return VarintRead{value, static_cast<std::size_t>(q - p)};
        }
        if (shift == 63)
            return fail_value(
                std::format("While parsing var_int - int is too long or data corrupted at offset: {}\n", q));
        shift += 7;
    }
}

// Tag 12: the 8 big-endian bytes of a binary64 at p.
template <ByteSink S>
Result<double> decode_float(Bytes data, std::uint64_t p, std::uint32_t depth, S& sink) {
    QB_SHADOW_TRY(put_indented(sink, depth, "Parsing of an 8-byte float started at offset {}\n", p));
    const std::uint64_t left = data.size() - p;  // p follows a tag byte, so p <= size
    if (left < 8)
        return fail_value(
            std::format("Not enough bytes, need {}, but have only {} bytes left at offset {}\n", 8, left, p));
    const double value = dec::load_be_double(data.data() + p);
    QB_SHADOW_TRY(put_indented(sink, depth, "An 8-byte float ({}) parsed; 8 bytes read\n", FloatText{value}));
    return value;
}

// Tags 20 to 26 and 30 to 36: a varint scaled by 10^-k, the decoder's arithmetic.
template <ByteSink S>
Result<dec::FloatRead> decode_optimized_float(Bytes data, std::uint64_t p, std::uint8_t tag, std::uint32_t depth,
                                              S& sink) {
    QB_SHADOW_TRY(put_indented(sink, depth, "Parsing of an optimized float started; expecting an int at offset {}\n", p));
    auto v = decode_varint(data, p, depth, sink);
    if (!v) return fail(std::move(v.error()));
    const double value = dec::scaled_float(v->value, tag);
    if (tag == tag_byte(Variant::OPT_FLOAT_POS_0)) {
        QB_SHADOW_TRY(put_indented(sink, depth, "Positive float without decimals parsed: {}\n", v->value));
    } else if (tag < tag_byte(Variant::OPT_FLOAT_NEG_0)) {
        QB_SHADOW_TRY(put_indented(sink, depth, "Positive float parsed: {}\n", FloatText{value}));
    } else if (tag == tag_byte(Variant::OPT_FLOAT_NEG_0)) {
        QB_SHADOW_TRY(put_indented(sink, depth, "Negative float without decimals parsed: {}\n", FloatText{value}));
    } else {
        QB_SHADOW_TRY(put_indented(sink, depth, "Negative float parsed: {}\n", FloatText{value}));
    }
    return dec::FloatRead{value, v->length};
}

// Tag 39: an index byte into the integer cache as built so far.
template <ByteSink S>
Result<Decoded> decode_cached_int(Bytes data, std::uint64_t p, const DecodeOptions& options, std::uint32_t depth,
                                  S& sink) {
    QB_SHADOW_TRY(
        put_indented(sink, depth, "Integer cache tag found; expecting a 1-byte cache index at offset {}\n", p));
    if (p >= data.size())
        return fail_value(std::format("Expect integer cache index, but nothing to read at offset {}\n", p));
    const std::uint8_t i = data[p];
    QB_SHADOW_TRY(put_indented(sink, depth, "Integer cache requested index {}\n", i));
    if (i >= options.ints().size())
        return fail_value(std::format("Unexpected integer cache failure - no data at index {}\n", i));
    const std::int64_t value = options.ints()[i];
    QB_SHADOW_TRY(put_indented(sink, depth, "Retrieved from integer cache: index={}, value={}\n", i, value));
    return Decoded{ParsedData::integer(value), p + 1};
}

// Tag 38: an index byte into the float cache as built so far.
template <ByteSink S>
Result<Decoded> decode_cached_float(Bytes data, std::uint64_t p, const DecodeOptions& options, std::uint32_t depth,
                                    S& sink) {
    QB_SHADOW_TRY(put_indented(sink, depth, "Float cache tag found; expecting a 1-byte cache index at offset {}\n", p));
    if (p >= data.size())
        return fail_value(std::format("Expect float cache index, but nothing to read at offset {}\n", p));
    const std::uint8_t i = data[p];
    QB_SHADOW_TRY(put_indented(sink, depth, "Float cache requested index {}\n", i));
    if (i >= options.floats().size())
        return fail_value(std::format("Unexpected float cache failure - no data at index {}\n", i));
    const double value = options.floats()[i];
    QB_SHADOW_TRY(
        put_indented(sink, depth, "Retrieved from float cache: index={}, value={}\n", i, FloatText{value}));
    return Decoded{ParsedData::floating(value), p + 1};
}

// Tags 10 and 11: a magnitude varint, taken as two's complement like the decoder does.
template <ByteSink S>
Result<Decoded> decode_varint_int(Bytes data, std::uint64_t p, std::uint8_t tag, DecodeOptions& options,
                                  std::uint32_t depth, S& sink) {
    const bool positive = tag == tag_byte(Variant::POSITIVE_INT);
    QB_SHADOW_TRY(positive ? put_indented(sink, depth, "Positive integer tag found, attempting to parse it\n")
                           : put_indented(sink, depth, "Negative integer tag found, attempting to parse it\n"));
    auto v = decode_varint(data, p, depth, sink);
    if (!v) return fail(std::move(v.error()));
    const auto value = static_cast<std::int64_t>(positive ? v->value : 0 - v->value);
    if (positive) {
        QB_SHADOW_TRY(put_indented(sink, depth, "Integer={} parsed, pushing to cache\n", v->value));
    } else {
        QB_SHADOW_TRY(put_indented(sink, depth, "Integer={} parsed, pushing to cache\n", value));
    }
    options.add_int(value);
    return Decoded{ParsedData::integer(value), p + v->length};
}

// Tags 60 to 78: the value is folded into the tag.
constexpr std::int64_t optimized_int(std::uint8_t tag) noexcept {
    switch (static_cast<Variant>(tag)) {
        case Variant::OPT_INT_1000: return 1000;
        case Variant::OPT_INT_15: return 15;
        case Variant::OPT_INT_20: return 20;
        case Variant::OPT_INT_24: return 24;
        case Variant::OPT_INT_50: return 50;
        case Variant::OPT_INT_100: return 100;
        default: return tag - tag_byte(Variant::OPT_INT_1) + 1;
    }
}

}  // namespace quillbin::shadow
