// The decoder's entry to the reader (dec/reader.hpp): the reader with an observer that sees
// nothing but failures, which it turns into the decoder's "[KIND] ..." messages. The explainer
// reads through the same reader with its trace observer (shadow/decode.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "dec/parse_arena.hpp"
#include "dec/parsed_data.hpp"
#include "dec/read_events.hpp"
#include "options/decode_options.hpp"
#include "utils/error.hpp"

namespace quillbin::dec {

using Bytes = std::span<const std::uint8_t>;

// The decoder's message and class for a failure of the reader.
Error decode_failure(const Failure& f);

// Every hook does nothing and compiles away; the reader may take its quick path.
struct DecodeObserver {
    static constexpr bool quick_path = true;
    static constexpr bool builds_tree = true;

    bool begin(std::uint64_t, std::uint8_t, std::uint32_t) noexcept { return true; }
    bool varint(std::uint64_t, VarintRead, std::uint32_t) noexcept { return true; }
    bool length(std::uint8_t, std::uint64_t, std::uint32_t) noexcept { return true; }
    bool payload(std::uint8_t, std::uint64_t, std::uint64_t, std::uint32_t) noexcept { return true; }
    bool item(std::uint8_t, std::uint64_t, std::uint32_t) noexcept { return true; }
    bool end(std::uint8_t, std::uint64_t, std::uint32_t) noexcept { return true; }
    bool integer(std::uint8_t, std::uint64_t, std::int64_t, std::uint32_t) noexcept { return true; }
    bool floating(std::uint8_t, std::uint64_t, double, std::uint32_t) noexcept { return true; }
    bool text(std::uint8_t, std::string_view, bool, std::uint32_t) noexcept { return true; }
    bool bytes(std::span<const std::uint8_t>, std::uint32_t) noexcept { return true; }
    bool cache_ref(Cache, std::uint8_t, std::uint32_t) noexcept { return true; }
    bool cache_hit(Cache, std::uint8_t, const ParsedData&, std::uint32_t) noexcept { return true; }
    void admitted(Cache, std::uint8_t) noexcept {}
    bool timestamp(std::uint8_t, double, std::uint32_t) noexcept { return true; }
    bool datetime(std::uint8_t, double, std::int64_t, std::string_view, std::uint32_t) noexcept { return true; }
    void fail(const Failure& f) { error_ = decode_failure(f); }
    void pass(Error&& e) noexcept { error_ = std::move(e); }
    Error& error() noexcept { return error_; }

    Error error_;
};
static_assert(ReadObserver<DecodeObserver>);

// Reads the value whose tag is at `offset` (an index into the whole input) at nesting level
// `depth` (1 for the top-level value). Literal ints, floats and strings are admitted to the
// caches of `options` once read; containers and inflated texts live in `arena`.
// `rereadable`: nothing changes `data` while the tree is in use, so containers of scalars may
// be kept as where they lie, to be read again (dec/reread.hpp).
Result<Decoded> decode(Bytes data, std::uint64_t offset, DecodeOptions& options, ParseArena& arena,
                       std::uint32_t depth, bool rereadable = false);

}  // namespace quillbin::dec
