#include "utils/utf8.hpp"

#include <simdutf.h>

#include <optional>
#include <string>

namespace quillbin {

Utf8Step utf8_step(std::span<const std::uint8_t> s, std::size_t i) noexcept {
    const std::uint8_t b = s[i];
    if (b < 0x80) return {1, b, true};
    // Well-formed sequences (Unicode table 3-7): the lead byte fixes the number of
    // continuation bytes and the range of the first one.
    std::size_t len = 0;
    char32_t cp = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return {1, 0, false};
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return {k, 0, false};
        const std::uint8_t c = s[i + k];
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {k, 0, false};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {len, cp, true};
}

namespace {

struct Utf8ErrorRange {
    std::size_t start;  // first byte of the ill-formed sequence
    std::size_t end;    // past its maximal subpart (1 to 3 bytes), or the length when it is cut off
};

// The first ill-formed sequence at or after `from` (which must start a character), if any.
std::optional<Utf8ErrorRange> find_utf8_error(std::span<const std::uint8_t> s, std::size_t from) {
    for (std::size_t i = from; i < s.size();) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = utf8_step(s, i);
        if (!step.ok) return Utf8ErrorRange{i, i + step.length};
        i += step.length;
    }
    return std::nullopt;
}

}  // namespace

Result<bool> validate_utf8(std::span<const std::uint8_t> bytes) {
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    const simdutf::result ascii = simdutf::validate_ascii_with_errors(text, bytes.size());
    if (ascii.is_ok()) return true;
    // Everything before the first non-ASCII byte is whole characters.
    const std::size_t from = ascii.count;
    if (simdutf::validate_utf8(text + from, bytes.size() - from)) return false;
    const auto bad = find_utf8_error(bytes, from);
    const Utf8ErrorRange r = bad ? *bad : Utf8ErrorRange{from, from + 1};
    return fail(Error::unicode_decode(std::string(text, bytes.size()), r.start, r.end));
}

}  // namespace quillbin
