// ParsedData: the value tree a reader builds before anything touches the interpreter.
//
// A node is a small trivially copyable record. Text and bytes payloads are views into the
// input or into a buffer owned by the call's ParseArena; container elements are arrays in
// that arena. The tree is therefore valid exactly as long as the input and the arena of the
// call that built it, and it needs no destruction of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string_view>

namespace quillbin {

// The fifteen kinds of value, in this order.
enum class ParsedKind : std::uint8_t {
    None,
    True,
    False,
    EmptyBytes,
    Bytes,
    Int,
    Float,
    String,
    DateTime,
    DateTimeOffset,
    DateTimeIana,
    List,
    Tuple,
    Set,
    Dict,
};

// 16 bytes: a head word (kind, cache slot, ASCII flag, payload length or element count) and
// one payload word (the number, or a pointer to the text, bytes or elements; for a container
// read again, where its elements lie). A datetime with
// an offset or a zone keeps its two parts, a Float and an Int or String node, in the arena.
class ParsedData {
public:
    // Payload lengths and element counts are below 2^47: no object in a 64-bit process's
    // address space is larger.
    static constexpr std::uint64_t max_size = (std::uint64_t{1} << 47) - 1;

    ParsedData() noexcept : ParsedData(ParsedKind::None) {}

    ParsedKind kind() const noexcept { return static_cast<ParsedKind>(head_ & 0xFF); }
    bool is(ParsedKind k) const noexcept { return kind() == k; }

    static ParsedData none() noexcept { return ParsedData(ParsedKind::None); }
    static ParsedData boolean(bool v) noexcept { return ParsedData(v ? ParsedKind::True : ParsedKind::False); }
    static ParsedData empty_bytes() noexcept { return ParsedData(ParsedKind::EmptyBytes); }
    static ParsedData bytes(std::span<const std::uint8_t> b) {
        ParsedData d(ParsedKind::Bytes, no_slot, false, b.size());
        d.u_.data = b.data();
        return d;
    }
    static ParsedData integer(std::int64_t v) noexcept {
        ParsedData d(ParsedKind::Int);
        d.u_.i = v;
        return d;
    }
    static ParsedData floating(double v) noexcept {
        ParsedData d(ParsedKind::Float);
        d.u_.f = v;
        return d;
    }
    // Validated UTF-8 text. `ascii`: known to be all ASCII. `slot`: its index in the string
    // cache, when it was admitted there or read from there.
    static ParsedData string(std::string_view text, bool ascii, std::optional<std::uint8_t> slot) {
        ParsedData d(ParsedKind::String, slot ? *slot : no_slot, ascii, text.size());
        d.u_.data = reinterpret_cast<const std::uint8_t*>(text.data());
        return d;
    }
    static ParsedData datetime(double timestamp) noexcept {
        ParsedData d(ParsedKind::DateTime);
        d.u_.f = timestamp;
        return d;
    }
    // `parts`: two nodes with a stable address (stored in the call's ParseArena), the Float
    // timestamp and the Int offset in seconds.
    static ParsedData datetime_offset(const ParsedData* parts) noexcept {
        ParsedData d(ParsedKind::DateTimeOffset);
        d.u_.items = parts;
        return d;
    }
    // `parts`: as above, the Float timestamp and the String zone key.
    static ParsedData datetime_iana(const ParsedData* parts) noexcept {
        ParsedData d(ParsedKind::DateTimeIana);
        d.u_.items = parts;
        return d;
    }
    // List, Tuple or Set over `count` stored elements. `owned`: the array was taken on its own
    // (ParseArena::slots with a NodeMemory) and is given back once converted.
    static ParsedData sequence(ParsedKind k, const ParsedData* items, std::size_t count, bool owned = false) {
        ParsedData d(k, owned ? owned_items : no_slot, false, count);
        d.u_.items = items;
        return d;
    }
    // Dict over 2 * pairs stored nodes: key, value, key, value, ...
    static ParsedData dict(const ParsedData* items, std::size_t pairs, bool owned = false) {
        ParsedData d(ParsedKind::Dict, owned ? owned_items : no_slot, false, pairs);
        d.u_.items = items;
        return d;
    }
    // A List, Tuple, Set or Dict whose elements are all scalars (or datetimes without a zone,
    // whose parts are scalars), stored as where they lie rather than as nodes: they are read
    // again from the input when the container is converted (dec/reread.hpp), which the input
    // must allow (it may not change meanwhile). `size`: the element count (Dict: the pair
    // count); `first`: the offset of the first element, below first_limit; `strings`, `ints`,
    // `floats`: the sizes of the caches before it, so that reading again sees the caches as
    // they were; `texts_ascii`: every literal text among the elements is ASCII; `datetimes`:
    // some element is a datetime. The two flags are kept in the cache-slot byte.
    static constexpr std::uint64_t first_limit = std::uint64_t{1} << 40;
    static ParsedData reread(ParsedKind k, std::size_t size, std::uint64_t first, std::uint8_t strings,
                             std::uint8_t ints, std::uint8_t floats, bool texts_ascii, bool datetimes) {
        ParsedData d(k, static_cast<std::uint8_t>(texts_ascii | datetimes << 1), true, size);
        d.u_.i = static_cast<std::int64_t>(first | std::uint64_t{strings} << 40 | std::uint64_t{ints} << 48 |
                                           std::uint64_t{floats} << 56);
        return d;
    }

    // Int
    std::int64_t as_int() const noexcept { return u_.i; }
    // Float
    double as_float() const noexcept { return u_.f; }
    // String
    std::string_view text() const noexcept { return {reinterpret_cast<const char*>(u_.data), size()}; }
    bool ascii() const noexcept { return (head_ >> ascii_shift) & 1; }
    std::optional<std::uint8_t> cache_slot() const noexcept {
        const auto slot = static_cast<std::uint8_t>(head_ >> slot_shift);
        if (slot == no_slot) return std::nullopt;
        return slot;
    }
    // Bytes
    std::span<const std::uint8_t> byte_view() const noexcept { return {u_.data, size()}; }
    // DateTime, DateTimeOffset, DateTimeIana
    double timestamp() const noexcept { return kind() == ParsedKind::DateTime ? u_.f : u_.items[0].as_float(); }
    std::int64_t utc_offset() const noexcept { return u_.items[1].as_int(); }
    const ParsedData& zone_key() const noexcept { return u_.items[1]; }
    // Bytes, String: the length. List, Tuple, Set: the element count. Dict: the pair count.
    std::size_t size() const noexcept { return static_cast<std::size_t>(head_ >> size_shift); }
    // List, Tuple, Set: the elements.
    std::span<const ParsedData> items() const noexcept { return {u_.items, size()}; }
    // List, Tuple, Set, Dict: whether its elements are read again from the input (reread()),
    // and then where they start and the cache sizes before them.
    bool rereads() const noexcept { return ascii(); }
    // List, Tuple, Set, Dict: whether its array of elements is its own (sequence(), dict()).
    bool owns_items() const noexcept { return static_cast<std::uint8_t>(head_ >> slot_shift) == owned_items && !rereads(); }
    std::uint64_t first_element() const noexcept { return static_cast<std::uint64_t>(u_.i) & (first_limit - 1); }
    std::uint8_t strings_before() const noexcept { return static_cast<std::uint8_t>(static_cast<std::uint64_t>(u_.i) >> 40); }
    std::uint8_t ints_before() const noexcept { return static_cast<std::uint8_t>(static_cast<std::uint64_t>(u_.i) >> 48); }
    std::uint8_t floats_before() const noexcept { return static_cast<std::uint8_t>(static_cast<std::uint64_t>(u_.i) >> 56); }
    bool texts_ascii() const noexcept { return head_ >> slot_shift & 1; }
    bool holds_datetimes() const noexcept { return head_ >> slot_shift & 2; }
    // Dict: pair i.
    const ParsedData& key(std::size_t i) const noexcept { return u_.items[2 * i]; }
    const ParsedData& value(std::size_t i) const noexcept { return u_.items[2 * i + 1]; }

private:
    // Slots are 0 to 254 (the cache holds 255 entries), so 255 can mean none.
    static constexpr std::uint8_t no_slot = 0xFF;
    // In the slot byte of a container stored as nodes: its array is its own.
    static constexpr std::uint8_t owned_items = 0xFE;
    static constexpr unsigned slot_shift = 8;
    static constexpr unsigned ascii_shift = 16;
    static constexpr unsigned size_shift = 17;

    explicit ParsedData(ParsedKind k) noexcept
        : head_(static_cast<std::uint64_t>(k) | std::uint64_t{no_slot} << slot_shift) {
        u_.i = 0;
    }
    ParsedData(ParsedKind k, std::uint8_t slot, bool ascii, std::uint64_t size)
        : head_(static_cast<std::uint64_t>(k) | std::uint64_t{slot} << slot_shift |
                std::uint64_t{ascii} << ascii_shift | size << size_shift) {
        if (size > max_size) [[unlikely]]
            too_large();
    }
    [[noreturn, gnu::cold]] static void too_large() { throw std::bad_alloc(); }

    std::uint64_t head_;
    union {
        std::int64_t i;
        double f;
        const std::uint8_t* data;
        const ParsedData* items;
    } u_;
};

static_assert(sizeof(ParsedData) == 16);

// What every reader step returns: the value and the offset just past it.
struct Decoded {
    ParsedData value;
    std::uint64_t next;
};

}  // namespace quillbin
