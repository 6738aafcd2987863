/*
 * Turns a double into plain decimal text. NaN and the infinities are written directly; other
 * values go through std::to_chars, whose sign, digits and exponent are taken apart and laid out
 * again in one of three ways, by where the decimal point falls. No terminator is written.
 */
#include "utils/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quillbin {

std::size_t write_float_text(double v, char* out) noexcept {
    auto put = [out](std::string_view s) {
        std::memcpy(out, s.data(), s.size());
        return s.size();
    };
    if (std::isnan(v)) return put("NaN");
    if (std::isinf(v)) return put(v < 0 ? "-inf" : "inf");

    // The shortest round-trip digits come in scientific form, d[.ddd]e±x; lay them out plainly.
    char sci[32];
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
    const std::size_t e_at = s.find('e');
    int exponent = 0;
    // from_chars accepts a leading minus but not a plus, so a plus is skipped.
    std::from_chars(s.data() + e_at + (s[e_at + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);

    char digits[20];
    std::size_t nd = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < e_at; ++i) {
        if (s[i] == '-') out[n++] = '-';
        else if (s[i] != '.') digits[nd++] = s[i];
    }
    const auto zeros = [&](std::size_t k) {
        std::memset(out + n, '0', k);
        n += k;
    };
    const auto copy = [&](std::size_t from, std::size_t to) {
        std::memcpy(out + n, digits + from, to - from);
        n += to - from;
    };
    // 1500 gives digits 15 and point 4, so two zeros follow; 12.5 gives 125 and point 2; 0.00125
    // gives 125 and point -2, so two zeros come after "0.".
    const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
    if (point <= 0) {
        out[n++] = '0';
        out[n++] = '.';
        zeros(static_cast<std::size_t>(-point));
        copy(0, nd);
    } else if (static_cast<std::size_t>(point) >= nd) {
        copy(0, nd);
        zeros(static_cast<std::size_t>(point) - nd);
    } else {
        copy(0, static_cast<std::size_t>(point));
        out[n++] = '.';
        copy(static_cast<std::size_t>(point), nd);
    }
    return n;
}

}  // namespace quillbin
