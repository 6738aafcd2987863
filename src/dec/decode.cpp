#include "dec/decode.hpp"

#include <format>

#include "constants/variant.hpp"
#include "dec/container_readers.hpp"
#include "utils/varint.hpp"

namespace quillbin::dec {
namespace {

using V = Variant;

constexpr std::uint8_t t(V v) noexcept { return tag_byte(v); }

// Values of OPT_INT_1000 and OPT_INT_1 .. OPT_INT_100 (tags 60 to 78).
constexpr std::int64_t optimized_int(std::uint8_t tag) noexcept {
    switch (tag) {
        case t(V::OPT_INT_1000): return 1000;
        case t(V::OPT_INT_15): return 15;
        case t(V::OPT_INT_20): return 20;
        case t(V::OPT_INT_24): return 24;
        case t(V::OPT_INT_50): return 50;
        case t(V::OPT_INT_100): return 100;
        default: return tag - t(V::OPT_INT_1) + 1;
    }
}

Decoded at(ParsedData v, std::uint64_t next) noexcept { return Decoded{v, next}; }

// Every tag that holds no other value. Kept out of `decode` so that the frames of the
// recursion through containers stay small.
[[gnu::noinline]] Result<Decoded> decode_scalar(Bytes data, std::uint64_t p, std::uint8_t tag,
                                                DecodeOptions& options, ParseArena& arena) {
    switch (tag) {
        case t(V::NONE): return at(ParsedData::none(), p);
        case t(V::TRUE): return at(ParsedData::boolean(true), p);
        case t(V::FALSE): return at(ParsedData::boolean(false), p);
        case t(V::FLOAT_ZERO): return at(ParsedData::floating(0.0), p);
        case t(V::EMPTY_STRING): return at(ParsedData::string({}, true, std::nullopt), p);
        case t(V::EMPTY_LIST): return at(ParsedData::sequence(ParsedKind::List, nullptr, 0), p);
        case t(V::EMPTY_TUPLE): return at(ParsedData::sequence(ParsedKind::Tuple, nullptr, 0), p);
        case t(V::EMPTY_SET): return at(ParsedData::sequence(ParsedKind::Set, nullptr, 0), p);
        case t(V::EMPTY_DICT): return at(ParsedData::dict(nullptr, 0), p);
        case t(V::INT_ZERO): return at(ParsedData::integer(0), p);
        case t(V::EMPTY_BYTES): return at(ParsedData::empty_bytes(), p);
        case t(V::POSITIVE_INT):
        case t(V::NEGATIVE_INT): {
            auto v = read_varint(data, p);
            if (!v) return fail(std::move(v.error()));
            // Two's complement: magnitudes of 2^63 and above wrap, as the format says.
            const std::uint64_t bits = tag == t(V::POSITIVE_INT) ? v->value : 0 - v->value;
            const auto value = static_cast<std::int64_t>(bits);
            options.add_int(value);
            return at(ParsedData::integer(value), p + v->length);
        }
        case t(V::FLOAT): {
            auto f = decode_float(data, p);
            if (!f) return fail(std::move(f.error()));
            options.add_float(f->value);
            return at(ParsedData::floating(f->value), p + f->length);
        }
        case t(V::BYTES): {
            auto b = decode_bytes(data, p);
            if (!b) return fail(std::move(b.error()));
            return at(ParsedData::bytes(b->bytes), b->next);
        }
        case t(V::CACHED_STRING): return decode_cached_string(data, p, options);
        case t(V::CACHED_FLOAT): return decode_cached_float(data, p, options);
        case t(V::CACHED_INT): return decode_cached_int(data, p, options);
        default: break;
    }
    if (tag == t(V::STRING) || tag == t(V::COMPRESSED_STRING) ||
        (tag >= t(V::SHORT_STRING_1) && tag <= t(V::SHORT_STRING_15))) {
        auto s = decode_string(data, p, tag, arena);
        if (!s) return fail(std::move(s.error()));
        const auto slot = options.add_string(s->text);
        return at(ParsedData::string(s->text, s->ascii, slot), s->next);
    }
    if ((tag >= t(V::OPT_FLOAT_POS_0) && tag <= t(V::OPT_FLOAT_POS_6)) ||
        (tag >= t(V::OPT_FLOAT_NEG_0) && tag <= t(V::OPT_FLOAT_NEG_6))) {
        auto f = decode_optimized_float(data, p, tag);
        if (!f) return fail(std::move(f.error()));
        options.add_float(f->value);
        return at(ParsedData::floating(f->value), p + f->length);
    }
    if (tag >= t(V::OPT_INT_1000) && tag <= t(V::OPT_INT_100)) return at(ParsedData::integer(optimized_int(tag)), p);
    return fail_value(std::format("[TAG] Unknown tag {}", tag));
}

}  // namespace

Result<Decoded> decode(Bytes data, std::uint64_t offset, DecodeOptions& options, ParseArena& arena,
                       std::uint32_t depth) {
    if (options.depth_exceeded(depth)) return fail(options.depth_error());
    if (offset >= data.size()) return fail_value(std::format("[DATA] Data corrupted at offset {}", offset));
    const std::uint8_t tag = data[offset];
    const std::uint64_t p = offset + 1;
    switch (tag) {
        case t(V::LIST):
        case t(V::SHORT_LIST_1):
        case t(V::SHORT_LIST_2):
        case t(V::SHORT_LIST_3):
        case t(V::SHORT_LIST_4):
        case t(V::SHORT_LIST_5):
        case t(V::SHORT_LIST_6):
        case t(V::SHORT_LIST_7):
        case t(V::SHORT_LIST_8):
        case t(V::SHORT_LIST_9):
        case t(V::SHORT_LIST_10): return decode_list(data, p, tag, options, arena, depth + 1);
        case t(V::TUPLE):
        case t(V::SHORT_TUPLE_2):
        case t(V::SHORT_TUPLE_3):
        case t(V::SHORT_TUPLE_4):
        case t(V::SHORT_TUPLE_5): return decode_tuple(data, p, tag, options, arena, depth + 1);
        case t(V::SET): return decode_set(data, p, options, arena, depth + 1);
        case t(V::DICT): return decode_dict(data, p, options, arena, depth + 1);
        case t(V::DATETIME):
        case t(V::DATETIME_OFFSET):
        case t(V::DATETIME_IANA): return decode_datetime(data, p, tag, options, arena, depth);
        default: return decode_scalar(data, p, tag, options, arena);
    }
}

}  // namespace quillbin::dec
