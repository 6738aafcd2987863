// Strict UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF): validation, and the
// one scanner of single sequences that every reader of ill-formed text uses.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Validates `bytes`; the value says whether they are all ASCII. Invalid input fails with
// UnicodeDecodeError carrying the whole byte string, the range of the first ill-formed sequence
// (its maximal subpart, or up to the end when it is cut off) and "invalid utf-8".
Result<bool> validate_utf8(std::span<const std::uint8_t> bytes);

}  // namespace quillbin
