// Reader: the one reader of the stream format. Every byte that `unpack` or `explains` reads is
// read here, with an observer (dec/read_events.hpp) that sees what is read:
//   - the decoder (dec/decode.hpp: dec::decode) uses DecodeObserver, whose hooks do nothing and
//     compile away, and which turns a failure into the decoder's "[KIND] ..." message;
//   - the explainer (shadow/decode.hpp: shadow::decode) uses shadow::TraceObserver, which writes
//     a trace line for every step and the explainer's own failure messages.
// The decoder's observer also lets the reader take its quick path: runs of scalars in a
// container (and the parts of a datetime) read in one loop without the per-value dispatch.
// It reads through the same format helpers as the full step, and a C++ test compares both.
// An observer that needs no tree (the counter: shadow/count_observer.hpp) reads without one:
// no element frames, no datetime parts, no inflated text kept that no cache entry views.
//
// Nesting recurses once per level on the native stack, up to the call's ceiling (the nesting
// ceiling, or less on a small stack: utils/stack_room.hpp), so the frames on that path are
// kept to a few dozen bytes: the steps return a flag, a failure is kept by the observer (one
// Error per call, not one per frame), and scalars, messages and lines are handled out of line.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "constants/format.hpp"
#include "constants/variant.hpp"
#include "dec/parse_arena.hpp"
#include "dec/parsed_data.hpp"
#include "dec/read_events.hpp"
#include "options/decode_options.hpp"
#include "utils/ascii_copy.hpp"
#include "utils/decompress.hpp"
#include "utils/unaligned.hpp"
#include "utils/utf8.hpp"
#include "utils/varint.hpp"

namespace quillbin::dec {

using Bytes = std::span<const std::uint8_t>;

// The byte at p, loaded exactly once. An index byte is checked against a bound and then used:
// both must see the same value even when the input is a file mapping that another process
// writes meanwhile, so the compiler may not load it a second time.
inline std::uint8_t read_once(const std::uint8_t* p) noexcept { return *static_cast<const volatile std::uint8_t*>(p); }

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

// What the quick path hands its nodes to when the elements are only checked (and their
// values admitted): nothing is kept but whether every literal text was ASCII. Values that no
// cache takes are then not even put together.
template <class Out>
concept drops_nodes = requires { requires Out::drops_nodes; };
// What is done with each node before the call that hands it over returns (it drops the node,
// or makes its object at once): a datetime's parts can then lie on the stack, not in the arena.
template <class Out>
concept uses_nodes_at_once = drops_nodes<Out> || requires { requires Out::uses_nodes_at_once; };
struct ScalarsChecked {
    static constexpr bool drops_nodes = true;
    bool texts_ascii = true;
    bool datetimes = false;  // whether any element is a datetime
    void operator()(const ParsedData&) noexcept {}
    void text_read(bool ascii) noexcept { texts_ascii &= ascii; }
    void datetime_read() noexcept { datetimes = true; }
};

template <ReadObserver O>
class Reader {
public:
    // `rereadable`: the input does not change while the tree is in use, so a container of
    // scalars alone may be kept as where its elements lie (ParsedData::reread) and read again
    // when converted, instead of as a node per element. Only for observers with the quick path
    // and the tree.
    Reader(Bytes data, DecodeOptions& options, ParseArena& arena, O& observer, bool rereadable = false) noexcept
        : data_(data), options_(options), arena_(arena), obs_(observer), rereadable_(rereadable) {}

    // The value whose tag is at `offset` (an index into the whole input) at nesting level
    // `depth` (1 for the top-level value): its value and next offset into `out` and true, or
    // false with the failure in the observer's error().
    bool decode(std::uint64_t offset, std::uint32_t depth, Decoded& out);

    // An element of a container kept for reading again, read again at `offset` with the caches
    // as they were when it was first read: `out` is called with its node (a constant kind in
    // each form, so that what out does with it can be chosen where the form is), next set, and
    // true. False when it does not read as it did the first time (a scalar of the quick path, or
    // with `with_datetimes` a datetime without a zone), which only a changed input can make.
    template <bool with_datetimes, class Out>
    [[gnu::always_inline]] bool reread(std::uint64_t offset, Out& out, std::uint64_t& next) {
        return quick_to<with_datetimes>(offset, out, next);
    }

private:
    using V = Variant;
    static constexpr std::uint8_t t(V v) noexcept { return tag_byte(v); }
    // A well-formed varint at p taken by its length alone: next past it, or false.
    [[gnu::always_inline]] bool skip_varint(std::uint64_t p, std::uint64_t& next) const noexcept {
        std::size_t n = 0;
        if (!try_varint_length(data_.data() + p, data_.size() - p, n)) return false;
        next = p + n;
        return true;
    }

    // Containers: `depth` is the level of the elements. The four named readers share two
    // steps: reading a varint count (decode_counted) and reading the elements (items).
    bool decode_list(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    bool decode_tuple(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    bool decode_set(std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool decode_dict(std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool decode_counted(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    bool items(std::uint8_t tag, std::uint64_t count, std::uint64_t first, std::uint32_t depth, Decoded& out);
    // Datetimes and their parts at the datetime's own `depth`.
    bool decode_datetime(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    // The timestamp: one value at p that must be a Float; `out` carries it and the next offset.
    bool parse_float(std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool part(std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool bracketed_part(std::uint64_t p, std::uint32_t depth, Decoded& out);
    // Every tag that holds no other value (and the invalid ones), and its payload readers.
    bool decode_scalar(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    bool decode_varint(std::uint64_t p, std::uint32_t depth, VarintRead& v);
    bool decode_integer(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    bool decode_float(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    bool decode_string(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out);
    bool decode_bytes(std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool decode_cached_string(std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool decode_cached_float(std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool decode_cached_int(std::uint64_t p, std::uint32_t depth, Decoded& out);
    bool decode_cached(std::uint64_t p, Cache cache, std::uint32_t depth, Decoded& out);
    bool cached_entry(Cache cache, std::uint8_t i, ParsedData& node) const;
    // The quick path (observers with quick_path only).
    template <bool with_datetimes>
    bool quick(std::uint64_t offset, ParsedData& node, std::uint64_t& next);
    template <bool with_datetimes, class Out>
    bool quick_to(std::uint64_t offset, Out& out, std::uint64_t& next);
    template <class Out>
    bool quick_cached(std::uint64_t p, Cache cache, Out& out, std::uint64_t& next);
    template <class Out>
    bool quick_datetime(std::uint64_t p, std::uint8_t tag, Out& out, std::uint64_t& next);
    std::uint64_t quick_run(std::uint64_t i, std::uint64_t end, std::uint64_t& q, bool datetimes, ParsedData* w);
    bool scalars_only(std::uint64_t count, std::uint64_t& q, bool datetimes, ScalarsChecked& checked);

    // Hands a failure to the observer; always false.
    [[gnu::cold, gnu::noinline]] bool fail(Fault f, std::uint32_t depth, std::uint64_t a = 0, std::uint64_t b = 0,
                                           std::uint64_t c = 0) {
        obs_.fail(Failure{f, depth, a, b, c});
        return false;
    }
    [[gnu::cold, gnu::noinline]] bool pass(Error&& e) {
        obs_.pass(std::move(e));
        return false;
    }

    Bytes data_;
    DecodeOptions& options_;
    ParseArena& arena_;
    O& obs_;
    bool rereadable_;
};

template <ReadObserver O>
bool Reader<O>::decode(std::uint64_t offset, std::uint32_t depth, Decoded& out) {
    if (options_.depth_exceeded(depth)) [[unlikely]]
        return fail(Fault::Depth, depth, depth, options_.depth_limit(), offset);
    if (offset >= data_.size()) [[unlikely]]
        return fail(Fault::NoData, depth, offset);
    const std::uint8_t tag = data_[offset];
    if (!obs_.begin(offset, tag, depth)) return false;
    const std::uint64_t p = offset + 1;
    switch (tag) {
        case t(V::SET): return decode_set(p, depth + 1, out);
        case t(V::DICT): return decode_dict(p, depth + 1, out);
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
        case t(V::SHORT_LIST_10): return decode_list(p, tag, depth + 1, out);
        case t(V::TUPLE):
        case t(V::SHORT_TUPLE_2):
        case t(V::SHORT_TUPLE_3):
        case t(V::SHORT_TUPLE_4):
        case t(V::SHORT_TUPLE_5): return decode_tuple(p, tag, depth + 1, out);
        case t(V::DATETIME):
        case t(V::DATETIME_OFFSET):
        case t(V::DATETIME_IANA): return decode_datetime(p, tag, depth, out);
        default: return decode_scalar(p, tag, depth, out);
    }
}

// Tags 14 and 81 to 90: the count is a varint at p, or in the tag for the short forms.
template <ReadObserver O>
[[gnu::always_inline]] inline bool Reader<O>::decode_list(std::uint64_t p, std::uint8_t tag, std::uint32_t depth,
                                                          Decoded& out) {
    if (tag == t(V::LIST)) return decode_counted(p, tag, depth, out);
    return items(tag, tag - t(V::SHORT_LIST_1) + 1u, p, depth, out);
}

// Tags 15 and 56 to 59.
template <ReadObserver O>
[[gnu::always_inline]] inline bool Reader<O>::decode_tuple(std::uint64_t p, std::uint8_t tag, std::uint32_t depth,
                                                           Decoded& out) {
    if (tag == t(V::TUPLE)) return decode_counted(p, tag, depth, out);
    return items(tag, tag - t(V::SHORT_TUPLE_2) + 2u, p, depth, out);
}

// Tag 16.
template <ReadObserver O>
[[gnu::always_inline]] inline bool Reader<O>::decode_set(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    return decode_counted(p, t(V::SET), depth, out);
}

// Tag 17: a varint pair count, then the key and the value of each pair.
template <ReadObserver O>
[[gnu::always_inline]] inline bool Reader<O>::decode_dict(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    return decode_counted(p, t(V::DICT), depth, out);
}

// A varint count at p, then the elements.
template <ReadObserver O>
bool Reader<O>::decode_counted(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out) {
    VarintRead n;
    if (!decode_varint(p, depth, n)) return false;
    return items(tag, n.value, p + n.length, depth, out);
}

// Reads the `count` elements (for a dict: pairs of key and value) from `first`: a small
// container straight into an arena array of its own, any other into one element frame. The
// count is not trusted: neither takes more nodes than there are bytes left. Without the tree
// there is neither, and the node has the container's kind alone.
template <ReadObserver O>
bool Reader<O>::items(std::uint8_t tag, std::uint64_t count, std::uint64_t first, std::uint32_t depth,
                      Decoded& out) {
    if (!obs_.length(tag, count, depth)) return false;
    const bool pairs = tag == t(V::DICT);
    // Past 2^63 pairs the node count saturates; the input runs out long before.
    const std::uint64_t nodes = pairs ? (count > UINT64_MAX / 2 ? UINT64_MAX : count * 2) : count;
    // Past the depth limit the first element fails, so the quick path is only for elements
    // that the depth check lets through. A datetime element's parts are read at the element's
    // depth, past the same ceiling check that `part` makes.
    const bool quick = O::quick_path && !options_.depth_exceeded(depth);
    const bool datetimes = !options_.datetime_parts_exceeded(depth + 1);
    // A container of scalars alone (datetimes without a zone count as scalars here), from an
    // input that stays as it is, is kept as where it lies: its elements are read here to check
    // them and fill the caches, and read again when converted. One that is not is read again
    // below with the caches put back. Small ones (those read straight into an array of their
    // own) are always kept as nodes: their nodes cost little memory, and reading them twice
    // would cost a tenth more time in a stream of small records.
    if constexpr (O::quick_path && O::builds_tree) {
        if (rereadable_ && quick && nodes > ParseArena::direct_nodes && first < ParsedData::first_limit) {
            const DecodeOptions::CacheMark mark = options_.cache_mark();
            std::uint64_t q = first;
            ScalarsChecked checked;
            if (scalars_only(nodes, q, datetimes, checked)) {
                out = Decoded{ParsedData::reread(pairs ? ParsedKind::Dict : container_kind(tag),
                                                 static_cast<std::size_t>(count), first,
                                                 static_cast<std::uint8_t>(mark.strings),
                                                 static_cast<std::uint8_t>(mark.ints),
                                                 static_cast<std::uint8_t>(mark.floats), checked.texts_ascii,
                                                 checked.datetimes),
                              q};
                return obs_.end(tag, count, depth);
            }
            options_.rollback(mark);
        }
    }
    // Every value takes at least one byte, so the input left bounds what may be reserved.
    // `slots`: the small container's own array, or null for one read through a frame (an
    // empty one too). A frame holds exactly the i elements read so far, so it starts at
    // arena_.top() - i and needs no mark kept across the elements.
    ParsedData* slots = nullptr;
    [[maybe_unused]] bool owned = false;  // slots is an array of its own (ParseArena::owning)
    if constexpr (O::builds_tree) {
        const std::uint64_t left = data_.size() - first;
        if (nodes - 1 < ParseArena::direct_nodes && nodes <= left) {
            slots = arena_.slots(static_cast<std::size_t>(nodes));
            owned = arena_.owning(static_cast<std::size_t>(nodes));
        }
        else
            arena_.open_frame(nodes, left);
    }
    std::uint64_t q = first;
    for (std::uint64_t i = 0;;) {
        if constexpr (O::quick_path) {
            if (quick && i < nodes) {
                if (slots) {
                    i = quick_run(i, nodes, q, datetimes, slots + i);
                } else {
                    // The frame has a slot for every byte left, so room() never ends a run
                    // early in practice; it bounds the writes all the same.
                    const std::uint64_t end = std::min<std::uint64_t>(nodes, i + arena_.room());
                    const std::uint64_t j = quick_run(i, end, q, datetimes, arena_.cursor());
                    arena_.advance(static_cast<std::size_t>(j - i));
                    i = j;
                }
            }
        }
        if (i == nodes) break;
        if (!obs_.item(tag, i, depth) || !decode(q, depth, out)) {
            if constexpr (O::builds_tree)
                if (!slots) arena_.discard_frame(arena_.top() - static_cast<std::size_t>(i));
            return false;
        }
        if constexpr (O::builds_tree) {
            if (slots)
                slots[i] = out.value;
            else
                arena_.push(out.value);
        }
        q = out.next;
        ++i;
    }
    if constexpr (O::builds_tree) {
        const auto n = static_cast<std::size_t>(nodes);
        if (slots) {
            out = Decoded{pairs ? ParsedData::dict(slots, n / 2, owned)
                                : ParsedData::sequence(container_kind(tag), slots, n, owned),
                          q};
        } else {
            out = Decoded{pairs ? arena_.close_dict(arena_.top() - n)
                                : arena_.close_sequence(container_kind(tag), arena_.top() - n),
                          q};
        }
    } else {
        out = Decoded{pairs ? ParsedData::dict(nullptr, 0) : ParsedData::sequence(container_kind(tag), nullptr, 0), q};
    }
    return obs_.end(tag, count, depth);
}

// One part of a datetime, read at the datetime's own depth. A datetime whose part is again a
// datetime recurses without getting deeper, so open parts count against the call's ceiling.
template <ReadObserver O>
inline bool Reader<O>::part(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    if (options_.datetime_parts_exceeded(depth + 1)) [[unlikely]]
        // The level this part would take if each open part counted as one.
        return fail(Fault::Depth, depth, std::uint64_t{depth} + options_.open_datetime_parts(), options_.ceiling(), p);
    // A scalar part (the usual case) needs neither the bracket nor the full step.
    if constexpr (O::quick_path)
        if (!options_.depth_exceeded(depth) && quick<false>(p, out.value, out.next)) return true;
    // A tail call: the quick reader's locals do not stay on the stack of a datetime whose part
    // is again a datetime (one such frame per open part).
    return bracketed_part(p, depth, out);
}

template <ReadObserver O>
[[gnu::noinline]] bool Reader<O>::bracketed_part(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    options_.open_datetime_part();
    const bool ok = decode(p, depth, out);
    options_.close_datetime_part();
    return ok;
}

// Tags 27, 28 and 29: a Float timestamp, then for 28 an Int offset in seconds, for 29 a
// String zone key. Without the tree the node has the datetime's kind alone.
// Out of line, so that `decode` keeps no frame of its own (it ends in a jump to each step).
template <ReadObserver O>
[[gnu::noinline]] bool Reader<O>::decode_datetime(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out) {
    // The timestamp goes through `out` too: one Decoded per frame on this recursive path.
    if (!parse_float(p, depth, out)) return false;
    const double ts = out.value.as_float();
    if (!obs_.timestamp(tag, ts, depth)) return false;
    if (tag == t(V::DATETIME)) {
        if constexpr (O::builds_tree)
            out.value = arena_.datetime(ts);
        else
            out.value = ParsedData::datetime(ts);
        return obs_.datetime(tag, ts, 0, {}, depth);
    }
    if (!part(out.next, depth, out)) return false;
    if (tag == t(V::DATETIME_OFFSET)) {
        if (!out.value.is(ParsedKind::Int)) [[unlikely]]
            return fail(Fault::NotInt, depth);
        const std::int64_t seconds = out.value.as_int();
        if constexpr (O::builds_tree)
            out.value = arena_.datetime_offset(ts, seconds);
        else
            out.value = ParsedData::datetime_offset(nullptr);
        return obs_.datetime(tag, ts, seconds, {}, depth);
    }
    if (!out.value.is(ParsedKind::String)) [[unlikely]]
        return fail(Fault::NotString, depth);
    if constexpr (!O::builds_tree) {
        const std::string_view zone = out.value.text();
        out.value = ParsedData::datetime_iana(nullptr);
        return obs_.datetime(tag, ts, 0, zone, depth);
    }
    out.value = arena_.datetime_iana(ts, out.value);
    return obs_.datetime(tag, ts, 0, out.value.zone_key().text(), depth);
}

template <ReadObserver O>
[[gnu::always_inline]] inline bool Reader<O>::parse_float(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    if (!part(p, depth, out)) return false;
    if (!out.value.is(ParsedKind::Float)) [[unlikely]]
        return fail(Fault::NotFloat, depth);
    return true;
}

template <ReadObserver O>
[[gnu::noinline]] bool Reader<O>::decode_scalar(std::uint64_t p, std::uint8_t tag, std::uint32_t depth,
                                                Decoded& out) {
    auto done = [&](ParsedData v) {
        out = Decoded{v, p};
        return true;
    };
    switch (tag) {
        case t(V::NONE): return done(ParsedData::none());
        case t(V::TRUE): return done(ParsedData::boolean(true));
        case t(V::FALSE): return done(ParsedData::boolean(false));
        case t(V::FLOAT_ZERO): return done(ParsedData::floating(0.0));
        case t(V::EMPTY_STRING): return done(ParsedData::string({}, true, std::nullopt));
        case t(V::EMPTY_LIST): return done(ParsedData::sequence(ParsedKind::List, nullptr, 0));
        case t(V::EMPTY_TUPLE): return done(ParsedData::sequence(ParsedKind::Tuple, nullptr, 0));
        case t(V::EMPTY_SET): return done(ParsedData::sequence(ParsedKind::Set, nullptr, 0));
        case t(V::EMPTY_DICT): return done(ParsedData::dict(nullptr, 0));
        case t(V::INT_ZERO): return done(ParsedData::integer(0));
        case t(V::EMPTY_BYTES): return done(ParsedData::empty_bytes());
        case t(V::POSITIVE_INT):
        case t(V::NEGATIVE_INT): return decode_integer(p, tag, depth, out);
        case t(V::FLOAT): return decode_float(p, tag, depth, out);
        case t(V::BYTES): return decode_bytes(p, depth, out);
        case t(V::CACHED_STRING): return decode_cached_string(p, depth, out);
        case t(V::CACHED_FLOAT): return decode_cached_float(p, depth, out);
        case t(V::CACHED_INT): return decode_cached_int(p, depth, out);
        default: break;
    }
    if (is_text_tag(tag)) return decode_string(p, tag, depth, out);
    if (is_scaled_float(tag)) return decode_float(p, tag, depth, out);
    if (is_optimized_int(tag)) {
        const std::int64_t value = optimized_int_value(tag);
        out = Decoded{ParsedData::integer(value), p};
        return obs_.integer(tag, static_cast<std::uint64_t>(value), value, depth);
    }
    return fail(Fault::UnknownTag, depth, tag);
}

// Unsigned LEB128 at p (p <= size: it follows a tag byte or lies inside the input).
template <ReadObserver O>
[[gnu::always_inline]] inline bool Reader<O>::decode_varint(std::uint64_t p, std::uint32_t depth, VarintRead& v) {
    if (!try_read_varint(data_.data() + p, data_.size() - p, v.value, v.length)) [[unlikely]]
        return fail(Fault::Varint, depth, p, data_.size());
    return obs_.varint(p, v, depth);
}

// Tags 10 and 11: a magnitude, taken as two's complement (magnitudes of 2^63 and above wrap,
// as the format says), then offered to the integer cache.
template <ReadObserver O>
bool Reader<O>::decode_integer(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out) {
    VarintRead v;
    if (!decode_varint(p, depth, v)) return false;
    const auto value = static_cast<std::int64_t>(tag == t(V::POSITIVE_INT) ? v.value : 0 - v.value);
    if (!obs_.integer(tag, v.value, value, depth)) return false;
    if (const auto slot = options_.add_int(value)) obs_.admitted(Cache::Int, *slot);
    out = Decoded{ParsedData::integer(value), p + v.length};
    return true;
}

// Tag 12 (8 big-endian bytes) and the scaled forms (a varint scaled by 10^-k), offered to the
// float cache.
template <ReadObserver O>
bool Reader<O>::decode_float(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out) {
    double x = 0;
    std::uint64_t raw = 0;
    std::uint64_t next = 0;
    if (tag == t(V::FLOAT)) {
        const std::uint64_t left = data_.size() - p;
        if (left < float_payload_bytes) return fail(Fault::FloatShort, depth, left, p);
        x = load_be_double(data_.data() + p);
        next = p + float_payload_bytes;
    } else {
        VarintRead v;
        if (!decode_varint(p, depth, v)) return false;
        raw = v.value;
        x = scaled_float(v.value, tag);
        next = p + v.length;
    }
    if (!obs_.floating(tag, raw, x, depth)) return false;
    if (const auto slot = options_.add_float(x)) obs_.admitted(Cache::Float, *slot);
    out = Decoded{ParsedData::floating(x), next};
    return true;
}

// Tags 13, 40 and 41 to 55: the payload, inflated for tag 40 (the output is kept in the
// arena: without the tree only while the string cache views it), validated as UTF-8, then
// offered to the string cache.
template <ReadObserver O>
bool Reader<O>::decode_string(std::uint64_t p, std::uint8_t tag, std::uint32_t depth, Decoded& out) {
    std::uint64_t start = p;
    std::uint64_t size = 0;
    if (tag == t(V::STRING) || tag == t(V::COMPRESSED_STRING)) {
        VarintRead n;
        if (!decode_varint(p, depth, n)) return false;
        size = n.value;
        start = p + n.length;
        if (!obs_.length(tag, size, depth)) return false;
        const std::uint64_t left = data_.size() - start;
        if (size > left) return fail(Fault::TextShort, depth, size, left, start);
    } else {
        size = tag - t(V::SHORT_STRING_1) + 1u;
        if (!obs_.length(tag, size, depth)) return false;
        const std::uint64_t left = data_.size() - p;
        if (size > left) return fail(Fault::ShortTextShort, depth, size, left);
    }
    if (!obs_.payload(tag, start, size, depth)) return false;
    std::span<const std::uint8_t> bytes = data_.subspan(start, size);
    if (tag == t(V::COMPRESSED_STRING)) {
        auto inflated = decompress(bytes);
        if (!inflated) return pass(std::move(inflated.error()));
        bytes = arena_.keep(std::move(*inflated));
    }
    auto ascii = validate_utf8(bytes);
    if (!ascii) return pass(std::move(ascii.error()));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!obs_.text(tag, text, *ascii, depth)) return false;
    const auto slot = options_.add_string(text);
    if (slot) obs_.admitted(Cache::String, *slot);
    if constexpr (!O::builds_tree) {
        if (tag == t(V::COMPRESSED_STRING) && !slot) {
            arena_.drop_last_kept();
            out = Decoded{ParsedData::string({}, true, std::nullopt), start + size};
            return true;
        }
    }
    out = Decoded{ParsedData::string(text, *ascii, slot), start + size};
    return true;
}

// Tag 19: a varint length, then that many raw bytes. Bytes are never cached.
template <ReadObserver O>
bool Reader<O>::decode_bytes(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    VarintRead n;
    if (!decode_varint(p, depth, n)) return false;
    if (!obs_.length(t(V::BYTES), n.value, depth)) return false;
    const std::uint64_t start = p + n.length;
    const std::uint64_t left = data_.size() - start;
    if (n.value > left) return fail(Fault::BytesShort, depth, n.value, left, start);
    if (!obs_.payload(t(V::BYTES), start, n.value, depth)) return false;
    const std::span<const std::uint8_t> bytes = data_.subspan(start, n.value);
    out = Decoded{ParsedData::bytes(bytes), start + n.value};
    return obs_.bytes(bytes, depth);
}

// Tags 37, 38 and 39: one index byte into a cache as built so far. The String node of a
// cached text carries its cache slot; whether the text is ASCII is not kept in the cache (the
// conversion finds out if needed).
template <ReadObserver O>
[[gnu::always_inline]] inline bool Reader<O>::decode_cached_string(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    return decode_cached(p, Cache::String, depth, out);
}
template <ReadObserver O>
[[gnu::always_inline]] inline bool Reader<O>::decode_cached_float(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    return decode_cached(p, Cache::Float, depth, out);
}
template <ReadObserver O>
[[gnu::always_inline]] inline bool Reader<O>::decode_cached_int(std::uint64_t p, std::uint32_t depth, Decoded& out) {
    return decode_cached(p, Cache::Int, depth, out);
}

template <ReadObserver O>
bool Reader<O>::decode_cached(std::uint64_t p, Cache cache, std::uint32_t depth, Decoded& out) {
    if (p >= data_.size()) return fail(Fault::CacheNoIndex, depth, p, static_cast<std::uint64_t>(cache));
    const std::uint8_t i = read_once(data_.data() + p);
    if (!obs_.cache_ref(cache, i, depth)) return false;
    if (!cached_entry(cache, i, out.value)) return fail(Fault::CacheMiss, depth, i, static_cast<std::uint64_t>(cache));
    out.next = p + 1;
    return obs_.cache_hit(cache, i, out.value, depth);
}

// Entry i of a cache as built so far, as a node; false when the cache has no entry i yet.
template <ReadObserver O>
[[gnu::always_inline]] inline bool Reader<O>::cached_entry(Cache cache, std::uint8_t i, ParsedData& node) const {
    switch (cache) {
        case Cache::String:
            if (i >= options_.strings().size()) return false;
            node = ParsedData::string(options_.strings()[i], false, i);
            return true;
        case Cache::Float:
            if (i >= options_.floats().size()) return false;
            node = ParsedData::floating(options_.floats()[i]);
            return true;
        case Cache::Int:
            if (i >= options_.ints().size()) return false;
            node = ParsedData::integer(options_.ints()[i]);
            return true;
    }
    return false;
}

// The quick path's cache reference: false, having changed nothing, when the index is missing or
// misses (the full step reports it).
template <ReadObserver O>
template <class Out>
[[gnu::always_inline]] inline bool Reader<O>::quick_cached(std::uint64_t p, Cache cache, Out& out,
                                                           std::uint64_t& next) {
    if (p >= data_.size()) return false;
    ParsedData node;
    if (!cached_entry(cache, read_once(data_.data() + p), node)) return false;
    out(node);
    next = p + 1;
    return true;
}

// The scalar forms, read in the element loop itself, and with `with_datetimes` datetimes whose
// parts are such scalars. Returns false, having changed nothing, whenever the full step is
// needed: a container, an inflated text, a datetime part of another form, or anything that
// fails (the full step reports it). What it does read it reads exactly as the full step does,
// admissions included, through the same format helpers.
template <ReadObserver O>
template <bool with_datetimes>
[[gnu::always_inline]] inline bool Reader<O>::quick(std::uint64_t offset, ParsedData& node, std::uint64_t& next) {
    auto into_node = [&node](const ParsedData& n) { node = n; };
    return quick_to<with_datetimes>(offset, into_node, next);
}

// quick, handing the node to `out` (called once, only on success) rather than storing it.
template <ReadObserver O>
template <bool with_datetimes, class Out>
[[gnu::always_inline]] inline bool Reader<O>::quick_to(std::uint64_t offset, Out& out, std::uint64_t& next) {
    const std::uint64_t size = data_.size();
    if (offset >= size) return false;
    const std::uint8_t* d = data_.data();
    const std::uint8_t tag = d[offset];
    const std::uint64_t p = offset + 1;
    std::uint64_t v = 0;
    std::size_t n = 0;
    switch (tag) {
        case t(V::NONE): out(ParsedData::none()); break;
        case t(V::TRUE): out(ParsedData::boolean(true)); break;
        case t(V::FALSE): out(ParsedData::boolean(false)); break;
        case t(V::INT_ZERO): out(ParsedData::integer(0)); break;
        case t(V::FLOAT_ZERO): out(ParsedData::floating(0.0)); break;
        case t(V::EMPTY_STRING): out(ParsedData::string({}, true, std::nullopt)); break;
        case t(V::EMPTY_BYTES): out(ParsedData::empty_bytes()); break;
        case t(V::EMPTY_LIST): out(ParsedData::sequence(ParsedKind::List, nullptr, 0)); break;
        case t(V::EMPTY_TUPLE): out(ParsedData::sequence(ParsedKind::Tuple, nullptr, 0)); break;
        case t(V::EMPTY_SET): out(ParsedData::sequence(ParsedKind::Set, nullptr, 0)); break;
        case t(V::EMPTY_DICT): out(ParsedData::dict(nullptr, 0)); break;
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
        case t(V::OPT_INT_100): out(ParsedData::integer(optimized_int_value(tag))); break;
        case t(V::POSITIVE_INT):
        case t(V::NEGATIVE_INT): {
            // Where nodes are dropped, the value is put together only for an admission.
            if constexpr (drops_nodes<Out>) {
                if (options_.ints_full()) return skip_varint(p, next);
            }
            if (!try_read_varint(d + p, size - p, v, n)) return false;
            const auto value = static_cast<std::int64_t>(tag == t(V::POSITIVE_INT) ? v : 0 - v);
            options_.add_int(value);
            out(ParsedData::integer(value));
            next = p + n;
            return true;
        }
        case t(V::FLOAT): {
            if (size - p < float_payload_bytes) return false;
            const double x = load_be_double(d + p);
            options_.add_float(x);
            out(ParsedData::floating(x));
            next = p + float_payload_bytes;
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
            if constexpr (drops_nodes<Out>) {
                if (options_.floats_full()) return skip_varint(p, next);
            }
            if (!try_read_varint(d + p, size - p, v, n)) return false;
            const double x = scaled_float(v, tag);
            options_.add_float(x);
            out(ParsedData::floating(x));
            next = p + n;
            return true;
        }
        case t(V::CACHED_STRING): return quick_cached(p, Cache::String, out, next);
        case t(V::CACHED_FLOAT): return quick_cached(p, Cache::Float, out, next);
        case t(V::CACHED_INT): return quick_cached(p, Cache::Int, out, next);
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
            // Read again, the texts of a container found all ASCII the first time need no
            // second check.
            bool ascii = false;
            if constexpr (requires { out.texts_known_ascii(); }) {
                if (out.texts_known_ascii())
                    ascii = true;
                else if (!valid_text(d + s, k, ascii))
                    return false;
            } else if (!valid_text(d + s, k, ascii)) {
                return false;
            }
            if constexpr (requires { out.text_read(ascii); }) out.text_read(ascii);
            const std::string_view text(reinterpret_cast<const char*>(d + s), k);
            out(ParsedData::string(text, ascii, options_.add_string(text)));
            next = s + k;
            return true;
        }
        case t(V::BYTES): {
            if (!try_read_varint(d + p, size - p, v, n)) return false;
            const std::uint64_t s = p + n;
            if (v > size - s) return false;
            out(ParsedData::bytes({d + s, static_cast<std::size_t>(v)}));
            next = s + v;
            return true;
        }
        case t(V::DATETIME):
        case t(V::DATETIME_OFFSET):
        case t(V::DATETIME_IANA):
            if constexpr (with_datetimes) {
                if (!quick_datetime(p, tag, out, next)) return false;
                if constexpr (requires { out.datetime_read(); }) out.datetime_read();
                return true;
            }
            return false;
        default: return false;
    }
    next = p;
    return true;
}

// A datetime whose parts both take the quick path (its depth and the ceiling on open parts
// already checked by the caller), handed to `out`. The timestamp is admitted before the second
// part is looked at; when that part needs the full step after all, the admission is undone and
// the full step reads the datetime again from its tag. Where `out` uses its nodes at once (a
// container checked, or read again), the parts of a fixed offset lie on the stack; a zone's
// datetime is left to the full step there, so that such containers hold no zones.
template <ReadObserver O>
template <class Out>
[[gnu::noinline]] bool Reader<O>::quick_datetime(std::uint64_t p, std::uint8_t tag, Out& out, std::uint64_t& next) {
    const DecodeOptions::CacheMark mark = options_.cache_mark();
    ParsedData ts;
    std::uint64_t q = 0;
    if (!quick<false>(p, ts, q)) return false;
    if (ts.is(ParsedKind::Float)) {
        if (tag == t(V::DATETIME)) {
            out(arena_.datetime(ts.as_float()));
            next = q;
            return true;
        }
        ParsedData second;
        std::uint64_t r = 0;
        if (quick<false>(q, second, r)) {
            if (tag == t(V::DATETIME_OFFSET) && second.is(ParsedKind::Int)) {
                if constexpr (uses_nodes_at_once<Out>) {
                    const ParsedData parts[2] = {ts, second};
                    out(arena_.datetime_offset_over(parts));
                } else {
                    out(arena_.datetime_offset(ts.as_float(), second.as_int()));
                }
                next = r;
                return true;
            }
            if (!uses_nodes_at_once<Out> && tag == t(V::DATETIME_IANA) && second.is(ParsedKind::String)) {
                out(arena_.datetime_iana(ts.as_float(), second));
                next = r;
                return true;
            }
        }
    }
    options_.rollback(mark);
    return false;
}

// Reads elements i, i + 1, ... below `end` at q into w[0], w[1], ... for as long as they take
// the quick path; returns the index of the first one that does not. Out of line: its frame is
// not part of the recursion through containers, and a run of scalars costs one call.
// `datetimes`: whether datetime parts may be read at this level.
template <ReadObserver O>
[[gnu::noinline]] std::uint64_t Reader<O>::quick_run(std::uint64_t i, std::uint64_t end, std::uint64_t& q,
                                                     bool datetimes, ParsedData* w) {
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
    q = at;
    return i;
}

// Tags 10 and 11, without a branch on which (the sign is not predictable).
constexpr bool is_int_tag(std::uint8_t tag) noexcept {
    static_assert(tag_byte(Variant::POSITIVE_INT) % 2 == 0 &&
                  tag_byte(Variant::NEGATIVE_INT) == tag_byte(Variant::POSITIVE_INT) + 1);
    return (tag & 0xFE) == tag_byte(Variant::POSITIVE_INT);
}

// The checking read's run of texts (once the string cache is full) takes references and ASCII
// literals of up to text_run_longest bytes. Without a branch, it takes an element by the row of
// its tag: `header` bytes before the text (0: not taken), a text of `length` bytes or of the
// byte after the tag (`second_is_length` all ones), which may be at most `second_limit`. A
// cache reference is two bytes and no text, its index below the cache's capacity; a long
// literal is taken when its length is a one-byte varint.
constexpr std::uint8_t text_run_longest = 64;
struct TextRunForm {
    std::uint8_t header = 0;
    std::uint8_t length = 0;
    std::uint8_t second_is_length = 0;
    std::uint8_t second_limit = 0xFF;
};
inline constexpr std::array<TextRunForm, 256> text_run_forms = [] {
    std::array<TextRunForm, 256> forms{};
    forms[tag_byte(Variant::CACHED_STRING)] = {2, 0, 0, cache_capacity - 1};
    forms[tag_byte(Variant::STRING)] = {2, 0, 0xFF, text_run_longest};
    for (unsigned k = 1; k <= 15; ++k)
        forms[tag_byte(Variant::SHORT_STRING_1) + k - 1] = {1, static_cast<std::uint8_t>(k), 0, 0xFF};
    return forms;
}();

// Whether all `count` elements at q read as scalars of the quick path, or with `datetimes` as
// datetimes without a zone whose parts are such scalars (q then past them; `checked` notes
// whether every literal text among them is ASCII, and whether any is a datetime). They are read
// as the quick path reads them, caches filled, nodes dropped. Runs of the forms that long
// streams of repeated values take are checked in loops of their own, without the dispatch per
// element: references into one cache (an index below the entries it holds), and, once their
// cache is full, texts (references and ASCII literals, mixed), integers and scaled floats (a
// well-formed varint) and 8-byte floats (eight bytes present). Each loop stops at the first
// element that is anything else, which the quick path then reads (and judges).
template <ReadObserver O>
[[gnu::noinline]] bool Reader<O>::scalars_only(std::uint64_t count, std::uint64_t& q, bool datetimes,
                                               ScalarsChecked& checked) {
    const std::uint8_t* d = data_.data();
    const std::uint64_t size = data_.size();
    std::uint64_t at = q;
    std::uint64_t next = 0;
    std::size_t n = 0;
    for (std::uint64_t i = 0; i < count;) {
        if (at >= size) return false;
        const std::uint8_t tag = d[at];
        const std::uint64_t run_start = i;
        if (options_.strings_full() && (tag == t(V::CACHED_STRING) || tag == t(V::STRING) ||
                                        (tag >= t(V::SHORT_STRING_1) && tag <= t(V::SHORT_STRING_15)))) {
            // Texts once the string cache is full: references and ASCII literals of up to
            // text_run_longest bytes, mixed as a stream of repeated words has them. While the
            // input has room for the longest such element, each is judged without a branch on
            // its form or length (the dispatch would mispredict on a random mix): its form's row
            // of text_run_forms gives where its bytes start and how long they are, and they are
            // checked for ASCII under a mask (a reference has none). Any other text, and those
            // in the input's last bytes, the quick path judges.
            for (; i < count && size - at >= 2 + text_run_longest; ++i) {
                const TextRunForm form = text_run_forms[d[at]];
                const std::uint8_t second = d[at + 1];
                if (!form.header || second > form.second_limit) break;
                const std::uint64_t k = form.length | (second & form.second_is_length);
                const std::uint64_t s = at + form.header;
                if (!ascii_prefix_of_64(d + s, k)) break;
                at = s + k;
            }
        } else if (tag == t(V::CACHED_STRING) || tag == t(V::CACHED_INT) || tag == t(V::CACHED_FLOAT)) {
            const std::size_t entries = tag == t(V::CACHED_STRING) ? options_.strings().size()
                                        : tag == t(V::CACHED_INT)  ? options_.ints().size()
                                                                   : options_.floats().size();
            while (i < count && size - at >= 2 && d[at] == tag && d[at + 1] < entries) {
                at += 2;
                ++i;
            }
        } else if (is_int_tag(tag) && options_.ints_full()) {
            while (i < count && at < size && is_int_tag(d[at]) && try_varint_length(d + at + 1, size - at - 1, n)) {
                at += 1 + n;
                ++i;
            }
        } else if (is_scaled_float(tag) && options_.floats_full()) {
            while (i < count && at < size && is_scaled_float(d[at]) && try_varint_length(d + at + 1, size - at - 1, n)) {
                at += 1 + n;
                ++i;
            }
        } else if (tag == t(V::FLOAT) && options_.floats_full()) {
            while (i < count && size - at > float_payload_bytes && d[at] == t(V::FLOAT)) {
                at += 1 + float_payload_bytes;
                ++i;
            }
        } else if (datetimes && (tag == t(V::DATETIME) || tag == t(V::DATETIME_OFFSET)) && options_.floats_full()) {
            // Datetimes without a zone whose parts no cache takes: an 8-byte or scaled timestamp,
            // and an offset of zero, in its tag or by reference into the int cache.
            const std::size_t ints = options_.ints().size();
            for (; i < count && size - at > 2; ++i) {
                const std::uint8_t form = d[at];
                if (form != t(V::DATETIME) && form != t(V::DATETIME_OFFSET)) break;
                std::uint64_t p = at + 1;
                if (d[p] == t(V::FLOAT) && size - p > float_payload_bytes) {
                    p += 1 + float_payload_bytes;
                } else if (is_scaled_float(d[p]) && try_varint_length(d + p + 1, size - p - 1, n)) {
                    p += 1 + n;
                } else {
                    break;
                }
                if (form == t(V::DATETIME_OFFSET)) {
                    if (p >= size) break;
                    const std::uint8_t offset = d[p];
                    if (offset == t(V::INT_ZERO) || is_optimized_int(offset))
                        p += 1;
                    else if (offset == t(V::CACHED_INT) && size - p >= 2 && d[p + 1] < ints)
                        p += 2;
                    else
                        break;
                }
                at = p;
            }
            if (i != run_start) {
                checked.datetime_read();
                arena_.note_datetime();
            }
        }
        if (i != run_start) continue;
        if (!(datetimes ? quick_to<true>(at, checked, next) : quick_to<false>(at, checked, next))) return false;
        at = next;
        ++i;
    }
    q = at;
    return true;
}

}  // namespace quillbin::dec
