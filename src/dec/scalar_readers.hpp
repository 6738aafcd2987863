// The decoder's payload readers for everything that is not a container or a datetime.
// Each takes the whole input and the offset p of the payload (the byte after the tag) and
// returns its result with the offset just past the payload, or a failure with the decoder's
// own message. None of them admits anything to the caches; `decode` does that.
//
// The explainer reuses the message-free pieces (decompress,
// validate_utf8) and the decoder's readers wherever its wording is the decoder's.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "constants/format.hpp"
#include "dec/parse_arena.hpp"
#include "dec/parsed_data.hpp"
#include "options/decode_options.hpp"
#include "utils/error.hpp"

namespace quillbin::dec {

using Bytes = std::span<const std::uint8_t>;

struct FloatRead {
    double value;
    std::size_t length;  // payload bytes read: 8, or the length of the varint
};

// A payload located in the input: its bytes and the offset just past it.
struct PayloadRead {
    std::span<const std::uint8_t> bytes;
    std::uint64_t next;
};

// A validated text (in the input, or in the arena when it was decompressed).
struct TextRead {
    std::string_view text;
    bool ascii;
    std::uint64_t next;
};

// The byte at p, loaded exactly once. An index byte is checked against a bound and then used:
// both must see the same value even when the input is a file mapping that another process
// writes meanwhile, so the compiler may not load it a second time.
inline std::uint8_t read_once(const std::uint8_t* p) noexcept { return *static_cast<const volatile std::uint8_t*>(p); }

// Tag 12: 8 bytes, big-endian. "[FLOAT] Not enough bytes, ..." when fewer remain.
Result<FloatRead> decode_float(Bytes data, std::uint64_t p);
// Tags 20 to 26 and 30 to 36: a varint scaled by 10^-k.
Result<FloatRead> decode_optimized_float(Bytes data, std::uint64_t p, std::uint8_t tag);

// Tags 41 to 55: the tag - 40 bytes at p, unvalidated.
Result<PayloadRead> read_short_string(Bytes data, std::uint64_t p, std::uint8_t tag);
// Tags 13 and 40: a varint length n, then n bytes (compressed for tag 40), unvalidated.
Result<PayloadRead> read_string_payload(Bytes data, std::uint64_t p);
// Tags 13, 40 and 41 to 55 in full: the payload, inflated for tag 40 (the output is kept in
// `arena`), then validated as UTF-8.
Result<TextRead> decode_string(Bytes data, std::uint64_t p, std::uint8_t tag, ParseArena& arena);

// Tag 19: a varint length n, then n raw bytes.
Result<PayloadRead> decode_bytes(Bytes data, std::uint64_t p);

// Tags 37, 38, 39: one index byte into the cache as built so far. The String node of a
// cached text carries its cache slot.
Result<Decoded> decode_cached_string(Bytes data, std::uint64_t p, const DecodeOptions& options);
Result<Decoded> decode_cached_float(Bytes data, std::uint64_t p, const DecodeOptions& options);
Result<Decoded> decode_cached_int(Bytes data, std::uint64_t p, const DecodeOptions& options);

}  // namespace quillbin::dec
