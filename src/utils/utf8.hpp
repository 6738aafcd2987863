// Strict UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF): validation, and the
// one scanner of single sequences that every reader of ill-formed text uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "utils/error.hpp"

namespace quillbin {

// The sequence starting at s[i] (i < s.size()): its length and code point when well-formed,
// else the length of its maximal ill-formed subpart (1 to 3 bytes), with `ok` false.
struct Utf8Step {
    std::size_t length;
    char32_t code_point;
    bool ok;
};
Utf8Step utf8_step(std::span<const std::uint8_t> s, std::size_t i) noexcept;

struct Utf8ErrorRange {
    std::size_t start;  // first byte of the ill-formed sequence
    std::size_t end;    // past its maximal subpart (1 to 3 bytes), or the length when it is cut off
};

// The first ill-formed sequence at or after `from` (which must start a character), if any.
std::optional<Utf8ErrorRange> find_utf8_error(std::span<const std::uint8_t> bytes, std::size_t from = 0);

// Validates `bytes`; the value says whether they are all ASCII. Invalid input fails with
// UnicodeDecodeError carrying the whole byte string, the error range and "invalid utf-8".
Result<bool> validate_utf8(std::span<const std::uint8_t> bytes);

}  // namespace quillbin
