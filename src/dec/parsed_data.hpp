// ParsedData: the value tree a reader builds before anything touches the interpreter.
//
// A node is a small trivially copyable record. Text and bytes payloads are views into the
// input or into a buffer owned by the call's ParseArena; container elements are arrays in
// that arena. The tree is therefore valid exactly as long as the input and the arena of the
// call that built it, and it needs no destruction of its own.
#pragma once

#include <cstddef>
#include <cstdint>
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

class ParsedData {
public:
    ParsedData() noexcept : ParsedData(ParsedKind::None) {}

    ParsedKind kind() const noexcept { return kind_; }
    bool is(ParsedKind k) const noexcept { return kind_ == k; }

    static ParsedData none() noexcept { return ParsedData(ParsedKind::None); }
    static ParsedData boolean(bool v) noexcept { return ParsedData(v ? ParsedKind::True : ParsedKind::False); }
    static ParsedData empty_bytes() noexcept { return ParsedData(ParsedKind::EmptyBytes); }
    static ParsedData bytes(std::span<const std::uint8_t> b) noexcept {
        ParsedData d(ParsedKind::Bytes);
        d.u_.view = {b.data(), b.size()};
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
    static ParsedData string(std::string_view text, bool ascii, std::optional<std::uint8_t> slot) noexcept {
        ParsedData d(ParsedKind::String);
        d.u_.view = {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
        d.ascii_ = ascii;
        d.slot_ = slot ? *slot : no_slot;
        return d;
    }
    static ParsedData datetime(double timestamp) noexcept {
        ParsedData d(ParsedKind::DateTime);
        d.u_.dt.timestamp = timestamp;
        return d;
    }
    static ParsedData datetime_offset(double timestamp, std::int64_t offset_seconds) noexcept {
        ParsedData d(ParsedKind::DateTimeOffset);
        d.u_.dt.timestamp = timestamp;
        d.u_.dt.offset = offset_seconds;
        return d;
    }
    // `key` is a String node with a stable address (stored in the call's ParseArena).
    static ParsedData datetime_iana(double timestamp, const ParsedData* key) noexcept {
        ParsedData d(ParsedKind::DateTimeIana);
        d.u_.dz.timestamp = timestamp;
        d.u_.dz.key = key;
        return d;
    }
    // List, Tuple or Set over `count` stored elements.
    static ParsedData sequence(ParsedKind k, const ParsedData* items, std::size_t count) noexcept {
        ParsedData d(k);
        d.u_.seq = {items, count};
        return d;
    }
    // Dict over 2 * pairs stored nodes: key, value, key, value, ...
    static ParsedData dict(const ParsedData* items, std::size_t pairs) noexcept {
        ParsedData d(ParsedKind::Dict);
        d.u_.seq = {items, pairs};
        return d;
    }

    // Int
    std::int64_t as_int() const noexcept { return u_.i; }
    // Float
    double as_float() const noexcept { return u_.f; }
    // String
    std::string_view text() const noexcept {
        return {reinterpret_cast<const char*>(u_.view.data), u_.view.size};
    }
    bool ascii() const noexcept { return ascii_; }
    std::optional<std::uint8_t> cache_slot() const noexcept {
        if (slot_ == no_slot) return std::nullopt;
        return static_cast<std::uint8_t>(slot_);
    }
    // Bytes
    std::span<const std::uint8_t> byte_view() const noexcept { return {u_.view.data, u_.view.size}; }
    // DateTime, DateTimeOffset, DateTimeIana
    double timestamp() const noexcept { return kind_ == ParsedKind::DateTimeIana ? u_.dz.timestamp : u_.dt.timestamp; }
    std::int64_t utc_offset() const noexcept { return u_.dt.offset; }
    const ParsedData& zone_key() const noexcept { return *u_.dz.key; }
    // List, Tuple, Set: the element count. Dict: the pair count.
    std::size_t size() const noexcept { return u_.seq.count; }
    // List, Tuple, Set: the elements.
    std::span<const ParsedData> items() const noexcept { return {u_.seq.items, u_.seq.count}; }
    // Dict: pair i.
    const ParsedData& key(std::size_t i) const noexcept { return u_.seq.items[2 * i]; }
    const ParsedData& value(std::size_t i) const noexcept { return u_.seq.items[2 * i + 1]; }

private:
    static constexpr std::uint16_t no_slot = 0xFFFF;

    explicit ParsedData(ParsedKind k) noexcept : kind_(k) { u_.seq = {nullptr, 0}; }

    struct View {
        const std::uint8_t* data;
        std::size_t size;
    };
    struct Seq {
        const ParsedData* items;
        std::size_t count;
    };
    struct Dt {
        double timestamp;
        std::int64_t offset;
    };
    struct Dz {
        double timestamp;
        const ParsedData* key;
    };

    ParsedKind kind_;
    bool ascii_ = false;
    std::uint16_t slot_ = no_slot;
    union {
        std::int64_t i;
        double f;
        View view;
        Seq seq;
        Dt dt;
        Dz dz;
    } u_;
};

static_assert(sizeof(ParsedData) == 24);

// What every reader step returns: the value and the offset just past it.
struct Decoded {
    ParsedData value;
    std::uint64_t next;
};

}  // namespace quillbin
