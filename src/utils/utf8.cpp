#include "utils/utf8.hpp"

#include <simdutf.h>
#include <string>

namespace quillbin {

std::optional<Utf8ErrorRange> find_utf8_error(std::span<const std::uint8_t> s, std::size_t from) {
    const std::size_t n = s.size();
    std::size_t i = from;
    while (i < n) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        // Well-formed sequences (Unicode table 3-7): the lead byte fixes the number of
        // continuation bytes and the range of the first one.
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            need = 2;
            lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
        } else if (b == 0xED) {
            need = 2;
            hi = 0x9F;
        } else if (b == 0xF0) {
            need = 3;
            lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            need = 3;
            hi = 0x8F;
        } else {
            return Utf8ErrorRange{i, i + 1};
        }
        for (std::size_t j = 1; j <= need; ++j) {
            if (i + j >= n) return Utf8ErrorRange{i, n};
            const std::uint8_t c = s[i + j];
            const bool ok = j == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) return Utf8ErrorRange{i, i + j};
        }
        i += need + 1;
    }
    return std::nullopt;
}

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
