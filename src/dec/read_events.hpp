// What the reader (dec/reader.hpp) tells its observer: the hooks, and the failures it reports
// as a kind with its numbers. Each observer turns a failure into its own message and class.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>

#include "constants/variant.hpp"
#include "dec/parsed_data.hpp"
#include "utils/error.hpp"
#include "utils/varint.hpp"

namespace quillbin::dec {

enum class Cache : std::uint8_t { String, Int, Float };

// The kind of node a container tag opens (the `tag` of the item and end hooks).
constexpr ParsedKind container_kind(std::uint8_t tag) noexcept {
    if (tag == tag_byte(Variant::SET)) return ParsedKind::Set;
    if (tag == tag_byte(Variant::DICT)) return ParsedKind::Dict;
    if (tag == tag_byte(Variant::TUPLE) || (tag >= tag_byte(Variant::SHORT_TUPLE_2) && tag <= tag_byte(Variant::SHORT_TUPLE_5)))
        return ParsedKind::Tuple;
    return ParsedKind::List;
}

// Why a read stopped. The numbers a, b, c of each kind:
enum class Fault : std::uint8_t {
    Depth,           // a: the level reached, b: the limit in force, c: the value's offset
    NoData,          // a: the offset past the input's end
    UnknownTag,      // a: the tag
    Varint,          // a: where the varint starts, b: the input's size
    FloatShort,      // a: the bytes left, b: the payload's offset
    ShortTextShort,  // a: the bytes a short-form text needs, b: the bytes left
    TextShort,       // a: the announced length, b: the bytes left, c: the payload's offset
    BytesShort,      // as TextShort
    CacheNoIndex,    // a: where the index byte should be, b: the Cache
    CacheMiss,       // a: the index, b: the Cache
    NotFloat,        // a datetime's timestamp of another form
    NotInt,          // a datetime's offset of another form
    NotString,       // a datetime's zone of another form
};

struct Failure {
    Fault fault;
    std::uint32_t depth;  // the level whose lines the failure ends
    std::uint64_t a, b, c;
};

// The observer of one read. Hooks that return bool end the read when they return false, with
// the failure in error(). The read calls them in input order:
//   begin(offset, tag, depth)       every value whose tag was read (before the tag is judged)
//   varint(p, v, depth)             a varint read at p: a count or a payload's number or length
//   length(tag, n, depth)           a container's element count (dict: pairs), a text's or
//                                   bytes' length, for short forms too
//   payload(tag, start, size, depth) a text's or bytes' payload located in the input
//   item(tag, index, depth)         before each element node of a container (dict: 2 per pair)
//   end(tag, count, depth)          a container read whole
//   integer(tag, raw, value, depth) an integer: raw is the varint (or the value of a tag form)
//   floating(tag, raw, value, depth) a float: raw is the scaled form's varint (else 0)
//   text(tag, text, ascii, depth)   a literal text, validated (inflated first for tag 40)
//   bytes(payload, depth)           a literal bytes value
//   cache_ref(cache, index, depth)  a cache reference's index, before it is looked up
//   cache_hit(cache, index, value, depth) the entry it found
//   admitted(cache, index)          a value admitted to a cache
//   timestamp(tag, ts, depth)       a datetime's timestamp read
//   datetime(tag, ts, offset, zone, depth) a datetime read whole (offset / zone as the tag has)
//   fail(failure)                   the read stops: the observer makes error() of it
//   pass(error)                     the read stops with an error made below it (inflate, UTF-8)
// `quick_path`: whether the decoder's quick path may read runs of scalars without any hook.
// An observer that needs a report of every value sets it false.
// `builds_tree`: whether the reader builds the value tree in the call's ParseArena. Without it
// a container or a datetime is a node of its kind alone (no elements, no parts: the kind is
// all that later steps look at), and an inflated text that the string cache does not admit is
// freed once its text hook returns, its node then being an empty String. The caches are
// filled and checked as with the tree.
template <class O>
concept ReadObserver = requires(O& o, std::uint8_t tag, std::uint32_t depth, std::uint64_t n, VarintRead v,
                                std::int64_t i, double x, std::string_view s, std::span<const std::uint8_t> b,
                                Cache c, const ParsedData& node, const Failure& f, Error&& e) {
    { O::quick_path } -> std::convertible_to<bool>;
    { O::builds_tree } -> std::convertible_to<bool>;
    { o.begin(n, tag, depth) } -> std::same_as<bool>;
    { o.varint(n, v, depth) } -> std::same_as<bool>;
    { o.length(tag, n, depth) } -> std::same_as<bool>;
    { o.payload(tag, n, n, depth) } -> std::same_as<bool>;
    { o.item(tag, n, depth) } -> std::same_as<bool>;
    { o.end(tag, n, depth) } -> std::same_as<bool>;
    { o.integer(tag, n, i, depth) } -> std::same_as<bool>;
    { o.floating(tag, n, x, depth) } -> std::same_as<bool>;
    { o.text(tag, s, true, depth) } -> std::same_as<bool>;
    { o.bytes(b, depth) } -> std::same_as<bool>;
    { o.cache_ref(c, tag, depth) } -> std::same_as<bool>;
    { o.cache_hit(c, tag, node, depth) } -> std::same_as<bool>;
    o.admitted(c, tag);
    { o.timestamp(tag, x, depth) } -> std::same_as<bool>;
    { o.datetime(tag, x, i, s, depth) } -> std::same_as<bool>;
    o.fail(f);
    o.pass(std::move(e));
    { o.error() } -> std::same_as<Error&>;
};

}  // namespace quillbin::dec
