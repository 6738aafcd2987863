#include "dec/value_reader.hpp"

#include <algorithm>
#include <format>
#include <utility>

#include "constants/variant.hpp"
#include "utils/unaligned.hpp"
#include "utils/utf8.hpp"
#include "utils/varint.hpp"

namespace quillbin::dec {
namespace {

using V = Variant;

constexpr std::uint8_t t(V v) noexcept { return tag_byte(v); }

template <class T>
bool take(Result<T>& r, Error& sink) {
    if (r) return true;
    sink = std::move(r.error());
    return false;
}

}  // namespace

// Failures are built out of line, straight into the reader, so that no Error ever lives in a
// frame of the recursion.
bool ValueReader::failed(Error&& e) {
    error_ = std::move(e);
    return false;
}

[[gnu::cold, gnu::noinline]] bool ValueReader::fail_depth() { return failed(options_.depth_error()); }

[[gnu::cold, gnu::noinline]] bool ValueReader::fail_ceiling() { return failed(options_.ceiling_error()); }

[[gnu::cold, gnu::noinline]] bool ValueReader::fail_no_data(std::uint64_t offset) {
    return failed(Error::value(std::format("[DATA] Data corrupted at offset {}", offset)));
}

[[gnu::cold, gnu::noinline]] bool ValueReader::fail_text(const char* text) { return failed(Error::value(text)); }

bool ValueReader::value(std::uint64_t offset, std::uint32_t depth, Decoded& out) {
    if (options_.depth_exceeded(depth)) [[unlikely]]
        return fail_depth();
    if (offset >= data_.size()) [[unlikely]]
        return fail_no_data(offset);
    const std::uint8_t tag = data_[offset];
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
        case t(V::SHORT_LIST_10): return list(p, tag, depth + 1, out);
        case t(V::TUPLE):
        case t(V::SHORT_TUPLE_2):
        case t(V::SHORT_TUPLE_3):
        case t(V::SHORT_TUPLE_4):
        case t(V::SHORT_TUPLE_5): return tuple(p, tag, depth + 1, out);
        case t(V::SET): return set(p, depth + 1, out);
        case t(V::DICT): return dict(p, depth + 1, out);
        case t(V::DATETIME):
        case t(V::DATETIME_OFFSET):
        case t(V::DATETIME_IANA): return datetime(p, tag, depth, out);
        default: return scalar(p, tag, out);
    }
}

// Every tag that holds no other value (and the invalid ones).
[[gnu::noinline]] bool ValueReader::scalar(std::uint64_t p, std::uint8_t tag, Decoded& out) {
    auto done = [&](ParsedData v, std::uint64_t next) {
        out = Decoded{v, next};
        return true;
    };
    switch (tag) {
        case t(V::NONE): return done(ParsedData::none(), p);
        case t(V::TRUE): return done(ParsedData::boolean(true), p);
        case t(V::FALSE): return done(ParsedData::boolean(false), p);
        case t(V::FLOAT_ZERO): return done(ParsedData::floating(0.0), p);
        case t(V::EMPTY_STRING): return done(ParsedData::string({}, true, std::nullopt), p);
        case t(V::EMPTY_LIST): return done(ParsedData::sequence(ParsedKind::List, nullptr, 0), p);
        case t(V::EMPTY_TUPLE): return done(ParsedData::sequence(ParsedKind::Tuple, nullptr, 0), p);
        case t(V::EMPTY_SET): return done(ParsedData::sequence(ParsedKind::Set, nullptr, 0), p);
        case t(V::EMPTY_DICT): return done(ParsedData::dict(nullptr, 0), p);
        case t(V::INT_ZERO): return done(ParsedData::integer(0), p);
        case t(V::EMPTY_BYTES): return done(ParsedData::empty_bytes(), p);
        case t(V::POSITIVE_INT):
        case t(V::NEGATIVE_INT): {
            auto v = read_varint(data_, p);
            if (!take(v, error_)) return false;
            // Two's complement: magnitudes of 2^63 and above wrap, as the format says.
            const std::uint64_t bits = tag == t(V::POSITIVE_INT) ? v->value : 0 - v->value;
            const auto value = static_cast<std::int64_t>(bits);
            options_.add_int(value);
            return done(ParsedData::integer(value), p + v->length);
        }
        case t(V::FLOAT): {
            auto f = decode_float(data_, p);
            if (!take(f, error_)) return false;
            options_.add_float(f->value);
            return done(ParsedData::floating(f->value), p + f->length);
        }
        case t(V::BYTES): {
            auto b = decode_bytes(data_, p);
            if (!take(b, error_)) return false;
            return done(ParsedData::bytes(b->bytes), b->next);
        }
        case t(V::CACHED_STRING):
        case t(V::CACHED_FLOAT):
        case t(V::CACHED_INT): {
            auto r = tag == t(V::CACHED_STRING)  ? decode_cached_string(data_, p, options_)
                     : tag == t(V::CACHED_FLOAT) ? decode_cached_float(data_, p, options_)
                                                 : decode_cached_int(data_, p, options_);
            if (!take(r, error_)) return false;
            out = *r;
            return true;
        }
        default: break;
    }
    if (tag == t(V::STRING) || tag == t(V::COMPRESSED_STRING) ||
        (tag >= t(V::SHORT_STRING_1) && tag <= t(V::SHORT_STRING_15))) {
        auto s = decode_string(data_, p, tag, arena_);
        if (!take(s, error_)) return false;
        const auto slot = options_.add_string(s->text);
        return done(ParsedData::string(s->text, s->ascii, slot), s->next);
    }
    if (is_scaled_float(tag)) {
        auto f = decode_optimized_float(data_, p, tag);
        if (!take(f, error_)) return false;
        options_.add_float(f->value);
        return done(ParsedData::floating(f->value), p + f->length);
    }
    if (is_optimized_int(tag)) return done(ParsedData::integer(optimized_int_value(tag)), p);
    return failed(Error::value(std::format("[TAG] Unknown tag {}", tag)));
}

[[gnu::noinline]] bool ValueReader::count_at(std::uint64_t p, std::uint64_t& count, std::uint64_t& first) {
    auto v = read_varint(data_, p);
    if (!take(v, error_)) return false;
    count = v->value;
    first = p + v->length;
    return true;
}

// Text at s[0 .. k), validated: true with `ascii` set when it is well-formed UTF-8. Short texts
// are checked for ASCII a word at a time (the last word overlapping the one before); anything
// else goes to the full validation (whose failure the full step reports).
[[gnu::always_inline]] inline bool valid_text(const std::uint8_t* s, std::uint64_t k, bool& ascii) {
    if (k <= 64) {
        std::uint64_t high = 0;
        if (k >= 8) {
            for (std::uint64_t i = 0; i + 8 < k; i += 8) high |= load_u64(s + i);
            high |= load_u64(s + k - 8);
        } else if (k >= 4) {
            high = load_u32(s) | load_u32(s + k - 4);
        } else if (k > 0) {
            high = s[0] | s[k / 2] | s[k - 1];
        }
        if (!(high & 0x8080808080808080u)) {
            ascii = true;
            return true;
        }
    }
    auto r = validate_utf8({s, static_cast<std::size_t>(k)});
    if (!r) return false;
    ascii = *r;
    return true;
}

// The scalar forms, read in the element loop itself, and with `with_datetimes` datetimes whose
// parts are such scalars. Returns false, having changed nothing, whenever the full step is
// needed: a container, an inflated text, a datetime part of another form, or anything that
// fails (the full step builds the message). What it does read it reads exactly as `scalar`
// and `datetime` do, admissions included.
template <bool with_datetimes>
[[gnu::always_inline]] inline bool ValueReader::quick(std::uint64_t offset, ParsedData& node, std::uint64_t& next) {
    const std::uint64_t size = data_.size();
    if (offset >= size) return false;
    const std::uint8_t* d = data_.data();
    const std::uint8_t tag = d[offset];
    const std::uint64_t p = offset + 1;
    std::uint64_t v = 0;
    std::size_t n = 0;
    switch (tag) {
        case t(V::NONE): node = ParsedData::none(); break;
        case t(V::TRUE): node = ParsedData::boolean(true); break;
        case t(V::FALSE): node = ParsedData::boolean(false); break;
        case t(V::INT_ZERO): node = ParsedData::integer(0); break;
        case t(V::FLOAT_ZERO): node = ParsedData::floating(0.0); break;
        case t(V::EMPTY_STRING): node = ParsedData::string({}, true, std::nullopt); break;
        case t(V::EMPTY_BYTES): node = ParsedData::empty_bytes(); break;
        case t(V::EMPTY_LIST): node = ParsedData::sequence(ParsedKind::List, nullptr, 0); break;
        case t(V::EMPTY_TUPLE): node = ParsedData::sequence(ParsedKind::Tuple, nullptr, 0); break;
        case t(V::EMPTY_SET): node = ParsedData::sequence(ParsedKind::Set, nullptr, 0); break;
        case t(V::EMPTY_DICT): node = ParsedData::dict(nullptr, 0); break;
        case t(V::OPT_INT_1000):
        case t(V::OPT_INT_1):
        case t(V::OPT_INT_2):
        case t(V::OPT_INT_3):
        case t(V::OPT_INT_4):
        case t(V::OPT_INT_5):
        case t(V::OPT_INT_6):
        case t(V::OPT_INT_7):
        case t(V::OPT_INT_8):
        case t(V::OPT_INT_9):
        case t(V::OPT_INT_10):
        case t(V::OPT_INT_11):
        case t(V::OPT_INT_12):
        case t(V::OPT_INT_13):
        case t(V::OPT_INT_15):
        case t(V::OPT_INT_20):
        case t(V::OPT_INT_24):
        case t(V::OPT_INT_50):
        case t(V::OPT_INT_100): node = ParsedData::integer(optimized_int_value(tag)); break;
        case t(V::POSITIVE_INT):
        case t(V::NEGATIVE_INT): {
            if (!try_read_varint(d + p, size - p, v, n)) return false;
            const auto value = static_cast<std::int64_t>(tag == t(V::POSITIVE_INT) ? v : 0 - v);
            options_.add_int(value);
            node = ParsedData::integer(value);
            next = p + n;
            return true;
        }
        case t(V::FLOAT): {
            if (size - p < 8) return false;
            const double x = load_be_double(d + p);
            options_.add_float(x);
            node = ParsedData::floating(x);
            next = p + 8;
            return true;
        }
        case t(V::OPT_FLOAT_POS_0):
        case t(V::OPT_FLOAT_POS_1):
        case t(V::OPT_FLOAT_POS_2):
        case t(V::OPT_FLOAT_POS_3):
        case t(V::OPT_FLOAT_POS_4):
        case t(V::OPT_FLOAT_POS_5):
        case t(V::OPT_FLOAT_POS_6):
        case t(V::OPT_FLOAT_NEG_0):
        case t(V::OPT_FLOAT_NEG_1):
        case t(V::OPT_FLOAT_NEG_2):
        case t(V::OPT_FLOAT_NEG_3):
        case t(V::OPT_FLOAT_NEG_4):
        case t(V::OPT_FLOAT_NEG_5):
        case t(V::OPT_FLOAT_NEG_6): {
            if (!try_read_varint(d + p, size - p, v, n)) return false;
            const double x = scaled_float(v, tag);
            options_.add_float(x);
            node = ParsedData::floating(x);
            next = p + n;
            return true;
        }
        case t(V::CACHED_STRING): {
            if (p >= size) return false;
            const std::uint8_t i = read_once(d + p);
            if (i >= options_.strings().size()) return false;
            node = ParsedData::string(options_.strings()[i], false, i);
            next = p + 1;
            return true;
        }
        case t(V::CACHED_FLOAT): {
            if (p >= size) return false;
            const std::uint8_t i = read_once(d + p);
            if (i >= options_.floats().size()) return false;
            node = ParsedData::floating(options_.floats()[i]);
            next = p + 1;
            return true;
        }
        case t(V::CACHED_INT): {
            if (p >= size) return false;
            const std::uint8_t i = read_once(d + p);
            if (i >= options_.ints().size()) return false;
            node = ParsedData::integer(options_.ints()[i]);
            next = p + 1;
            return true;
        }
        case t(V::STRING):
        case t(V::SHORT_STRING_1):
        case t(V::SHORT_STRING_2):
        case t(V::SHORT_STRING_3):
        case t(V::SHORT_STRING_4):
        case t(V::SHORT_STRING_5):
        case t(V::SHORT_STRING_6):
        case t(V::SHORT_STRING_7):
        case t(V::SHORT_STRING_8):
        case t(V::SHORT_STRING_9):
        case t(V::SHORT_STRING_10):
        case t(V::SHORT_STRING_11):
        case t(V::SHORT_STRING_12):
        case t(V::SHORT_STRING_13):
        case t(V::SHORT_STRING_14):
        case t(V::SHORT_STRING_15): {
            std::uint64_t s = p;
            std::uint64_t k = tag - t(V::SHORT_STRING_1) + 1u;
            if (tag == t(V::STRING)) {
                if (!try_read_varint(d + p, size - p, k, n)) return false;
                s = p + n;
            }
            if (k > size - s) return false;
            bool ascii = false;
            if (!valid_text(d + s, k, ascii)) return false;
            const std::string_view text(reinterpret_cast<const char*>(d + s), k);
            node = ParsedData::string(text, ascii, options_.add_string(text));
            next = s + k;
            return true;
        }
        case t(V::BYTES): {
            if (!try_read_varint(d + p, size - p, v, n)) return false;
            const std::uint64_t s = p + n;
            if (v > size - s) return false;
            node = ParsedData::bytes({d + s, static_cast<std::size_t>(v)});
            next = s + v;
            return true;
        }
        case t(V::DATETIME):
        case t(V::DATETIME_OFFSET):
        case t(V::DATETIME_IANA):
            if constexpr (with_datetimes) return quick_datetime(p, tag, node, next);
            return false;
        default: return false;
    }
    next = p;
    return true;
}

// A datetime whose parts both take the quick path (its depth and the ceiling on open parts
// already checked by the caller). The timestamp is admitted before the second part is looked
// at; when that part needs the full step after all, the admission is undone and the full
// step reads the datetime again from its tag.
[[gnu::noinline]] bool ValueReader::quick_datetime(std::uint64_t p, std::uint8_t tag, ParsedData& node,
                                                   std::uint64_t& next) {
    const DecodeOptions::CacheMark mark = options_.cache_mark();
    ParsedData ts;
    std::uint64_t q = 0;
    if (!quick<false>(p, ts, q)) return false;
    if (ts.is(ParsedKind::Float)) {
        if (tag == t(V::DATETIME)) {
            node = arena_.datetime(ts.as_float());
            next = q;
            return true;
        }
        ParsedData second;
        std::uint64_t r = 0;
        if (quick<false>(q, second, r)) {
            if (tag == t(V::DATETIME_OFFSET) && second.is(ParsedKind::Int)) {
                node = arena_.datetime_offset(ts.as_float(), second.as_int());
                next = r;
                return true;
            }
            if (tag == t(V::DATETIME_IANA) && second.is(ParsedKind::String)) {
                node = arena_.datetime_iana(ts.as_float(), second);
                next = r;
                return true;
            }
        }
    }
    options_.rollback(mark);
    return false;
}

// Reads elements i, i + 1, ... below `nodes` at q straight onto the element stack for as long
// as they take the quick path; returns the index of the first one that does not. Out of line:
// its frame is not part of the recursion through containers, and a run of scalars costs one
// call. `datetimes`: whether datetime parts may be read at this level.
[[gnu::noinline]] std::uint64_t ValueReader::quick_run(std::uint64_t i, std::uint64_t nodes, std::uint64_t& q,
                                                       bool datetimes) {
    // The frame has a slot for every byte left, so room() never ends a run early in practice;
    // it bounds the writes all the same.
    ParsedData* w = arena_.cursor();
    const std::uint64_t end = std::min<std::uint64_t>(nodes, i + arena_.room());
    std::uint64_t at = q;
    std::uint64_t next = 0;
    if (datetimes) {
        while (i < end && quick<true>(at, *w, next)) {
            ++w;
            at = next;
            ++i;
        }
    } else {
        while (i < end && quick<false>(at, *w, next)) {
            ++w;
            at = next;
            ++i;
        }
    }
    arena_.advance(w);
    q = at;
    return i;
}

bool ValueReader::items(ParsedKind kind, std::uint64_t count, std::uint64_t first, std::uint32_t depth,
                        Decoded& out) {
    const bool pairs = kind == ParsedKind::Dict;
    const std::uint64_t nodes = pairs ? (count > UINT64_MAX / 2 ? UINT64_MAX : count * 2) : count;
    // Every value takes at least one byte, so the input left bounds what may be reserved.
    const std::size_t mark = arena_.open_frame(nodes, data_.size() - first);
    std::uint64_t q = first;
    // Past the depth limit the first element fails, so the quick path is only for elements
    // that the depth check lets through.
    const bool shallow = !options_.depth_exceeded(depth);
    // A datetime element's parts are read at the element's depth, past the same ceiling check
    // that `part` makes.
    const bool datetimes = !options_.datetime_parts_exceeded(depth + 1);
    for (std::uint64_t i = 0;;) {
        if (shallow && i < nodes) i = quick_run(i, nodes, q, datetimes);
        if (i == nodes) break;
        if (!value(q, depth, out)) {
            arena_.discard_frame(mark);
            return false;
        }
        arena_.push(out.value);
        q = out.next;
        ++i;
    }
    out = Decoded{pairs ? arena_.close_dict(mark) : arena_.close_sequence(kind, mark), q};
    return true;
}

bool ValueReader::counted(ParsedKind kind, std::uint64_t p, std::uint32_t depth, Decoded& out) {
    std::uint64_t count = 0;
    std::size_t length = 0;
    // p <= size: it follows the tag byte. A count that cannot be read gets its message from
    // the full varint reader.
    if (!try_read_varint(data_.data() + p, data_.size() - p, count, length)) [[unlikely]] {
        std::uint64_t first = 0;
        if (!count_at(p, count, first)) return false;
        return items(kind, count, first, depth, out);
    }
    return items(kind, count, p + length, depth, out);
}

bool ValueReader::list(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out) {
    if (tag == t(V::LIST)) return counted(ParsedKind::List, p, depth, out);
    return items(ParsedKind::List, tag - t(V::SHORT_LIST_1) + 1, p, depth, out);
}

bool ValueReader::tuple(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out) {
    if (tag == t(V::TUPLE)) return counted(ParsedKind::Tuple, p, depth, out);
    return items(ParsedKind::Tuple, tag - t(V::SHORT_TUPLE_2) + 2, p, depth, out);
}

bool ValueReader::set(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    return counted(ParsedKind::Set, p, depth, out);
}

bool ValueReader::dict(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    return counted(ParsedKind::Dict, p, depth, out);
}

// One part of a datetime, read at the datetime's own depth.
inline bool ValueReader::part(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    if (options_.datetime_parts_exceeded(depth + 1)) [[unlikely]]
        return fail_ceiling();
    // A scalar part (the usual case) needs neither the bracket nor the full step.
    if (!options_.depth_exceeded(depth) && quick<false>(p, out.value, out.next)) return true;
    // A tail call: the quick reader's locals do not stay on the stack of a datetime whose part
    // is again a datetime (one such frame per open part).
    return bracketed_part(p, depth, out);
}

[[gnu::noinline]] bool ValueReader::bracketed_part(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    options_.open_datetime_part();
    const bool ok = value(p, depth, out);
    options_.close_datetime_part();
    return ok;
}

bool ValueReader::timestamp(std::uint64_t p, std::uint32_t depth, double& ts, std::uint64_t& next) {
    Decoded v;
    if (!part(p, depth, v)) return false;
    if (!v.value.is(ParsedKind::Float)) [[unlikely]]
        return fail_text("Unexpected type while parsing DateTime, expected Float");
    ts = v.value.as_float();
    next = v.next;
    return true;
}

bool ValueReader::datetime(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out) {
    // The timestamp goes through `out` too: one Decoded per frame on this recursive path.
    if (!part(p, depth, out)) return false;
    if (!out.value.is(ParsedKind::Float)) [[unlikely]]
        return fail_text("Unexpected type while parsing DateTime, expected Float");
    const double ts = out.value.as_float();
    if (tag == t(V::DATETIME)) {
        out.value = arena_.datetime(ts);
        return true;
    }
    if (!part(out.next, depth, out)) return false;
    if (tag == t(V::DATETIME_OFFSET)) {
        if (!out.value.is(ParsedKind::Int)) [[unlikely]]
            return fail_text("Unexpected type while parsing DateTime, expected Int");
        out.value = arena_.datetime_offset(ts, out.value.as_int());
        return true;
    }
    if (!out.value.is(ParsedKind::String)) [[unlikely]]
        return fail_text("Unexpected type while parsing DateTimeIana, expected String");
    out.value = arena_.datetime_iana(ts, out.value);
    return true;
}

}  // namespace quillbin::dec
