// One read of an input by the decoder's reader, with its quick path or without (every value
// through the full step), and with containers of scalars kept to be read again or not, as text
// that two reads can be compared by: the tree, the end offset, the caches and the failure.
// Shared by the reader's C++ test and the decoder's fuzz target.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "dec/decode.hpp"
#include "dec/parse_arena.hpp"
#include "dec/reader.hpp"
#include "dec/reread.hpp"
#include "options/decode_options.hpp"

namespace quillbin::read_outcome {

// The decoder's observer with the quick path turned off: every value takes the full step.
struct FullStepObserver : dec::DecodeObserver {
    static constexpr bool quick_path = false;
};

// Small containers' arrays taken from malloc one by one, each from the first (largest_block 0),
// with the arrays taken and not yet given back counted in arrays_out.
inline std::size_t arrays_out = 0;
inline void* take_counted(std::size_t bytes) noexcept {
    void* p = std::malloc(bytes);
    if (p) ++arrays_out;
    return p;
}
inline void give_counted(void* p) noexcept {
    --arrays_out;
    std::free(p);
}
inline constexpr NodeMemory counted_memory{take_counted, give_counted, 0};

// One read: the tree (rendered), end offset, caches and failure.
struct Outcome {
    bool ok = false;
    std::string tree;
    std::uint64_t next = 0;
    std::string caches;
    ErrorKind kind = ErrorKind::ValueError;
    std::string message;
};

inline std::string bits(double x) { return std::to_string(std::bit_cast<std::uint64_t>(x)); }

// Everything a node says, as text: kinds, values (floats by their bits), texts, the ASCII flag
// and cache slots, elements in order. The elements of a container kept to be read again are
// read again through `again` (in input order, as the conversion does), so that the text is the
// one of the same container stored.
inline void render(const ParsedData& d, std::string& out, dec::Rereader* again = nullptr) {
    if ((d.is(ParsedKind::List) || d.is(ParsedKind::Tuple) || d.is(ParsedKind::Set) || d.is(ParsedKind::Dict)) &&
        d.rereads()) {
        const bool dict = d.is(ParsedKind::Dict);
        out += std::to_string(static_cast<int>(d.kind())) + (dict ? "{" : "[");
        if (!again || !again->start(d)) {
            out += "<no second reading>";
            return;
        }
        std::uint64_t at = d.first_element();
        auto each = [&](const ParsedData& e) { render(e, out); };
        // As the conversion does: the datetime forms only for a container that holds one.
        auto next = [&] {
            return d.holds_datetimes() ? again->next<true>(at, each) : again->next<false>(at, each);
        };
        for (std::size_t i = 0; i < d.size(); ++i) {
            if (!next()) {
                out += "<changed>";
                return;
            }
            if (dict) {
                out += ":";
                if (!next()) {
                    out += "<changed>";
                    return;
                }
            }
            out += ",";
        }
        out += dict ? "}" : "]";
        return;
    }
    out += std::to_string(static_cast<int>(d.kind()));
    switch (d.kind()) {
        case ParsedKind::Int: out += "i" + std::to_string(d.as_int()); break;
        case ParsedKind::Float: out += "f" + bits(d.as_float()); break;
        case ParsedKind::String:
            out += "s" + std::to_string(d.ascii()) + std::to_string(d.cache_slot().value_or(255)) + "'" +
                   std::string(d.text()) + "'";
            break;
        case ParsedKind::Bytes:
            out += "b'" + std::string(reinterpret_cast<const char*>(d.byte_view().data()), d.size()) + "'";
            break;
        case ParsedKind::DateTime: out += "t" + bits(d.timestamp()); break;
        case ParsedKind::DateTimeOffset: out += "t" + bits(d.timestamp()) + "o" + std::to_string(d.utc_offset()); break;
        case ParsedKind::DateTimeIana:
            out += "t" + bits(d.timestamp()) + "z";
            render(d.zone_key(), out, again);
            break;
        case ParsedKind::List:
        case ParsedKind::Tuple:
        case ParsedKind::Set:
            out += "[";
            for (const ParsedData& e : d.items()) render(e, out, again), out += ",";
            out += "]";
            break;
        case ParsedKind::Dict:
            out += "{";
            for (std::size_t i = 0; i < d.size(); ++i)
                render(d.key(i), out, again), out += ":", render(d.value(i), out, again), out += ",";
            out += "}";
            break;
        default: break;
    }
}

// `rereadable`: containers of scalars may be kept to be read again (as unpack of a bytes
// object keeps them), and are read again to be rendered. `memory`: where small containers'
// arrays are taken (ParseArena's NodeMemory), or null for the arena's blocks.
template <class Observer>
Outcome read(std::span<const std::uint8_t> input, std::uint64_t offset, std::uint32_t max_depth,
             bool rereadable = false, const NodeMemory* memory = nullptr) {
    DecodeOptions options(max_depth);
    ParseArena arena(memory);
    Observer observer;
    dec::Reader<Observer> reader(input, options, arena, observer, rereadable);
    Outcome o;
    Decoded out;
    o.ok = reader.decode(offset, 1, out);
    if (o.ok) {
        dec::Rereader again(input, options);
        render(out.value, o.tree, &again);
        o.next = out.next;
    } else {
        o.kind = observer.error().kind;
        o.message = observer.error().message;
    }
    for (auto s : options.strings()) o.caches += "s'" + std::string(s) + "'";
    for (auto i : options.ints()) o.caches += "i" + std::to_string(i);
    for (auto f : options.floats()) o.caches += "f" + bits(f);
    return o;
}

// Whether two reads agree in everything they produced.
inline bool operator==(const Outcome& a, const Outcome& b) {
    return a.ok == b.ok && a.tree == b.tree && a.next == b.next && a.caches == b.caches && a.kind == b.kind &&
           a.message == b.message;
}

}  // namespace quillbin::read_outcome
