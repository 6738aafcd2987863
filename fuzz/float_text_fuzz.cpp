// The float text form and the decimal-place counts on arbitrary doubles: the text reads back
// as the same double, has the fewest significant digits that do (those of the standard
// library's shortest scientific form), is plain (no exponent; below 2^53 it is the standard
// library's shortest plain text), and the quick count of up to six decimals agrees with the
// count taken from it. Half the inputs are bit patterns, half are n / 10^k and their
// neighbours, the values the scaled float forms are made of.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "utils/dec_places.hpp"
#include "utils/float_text.hpp"

using namespace quillbin;

namespace {

[[noreturn]] void mismatch(const char* what, double v, std::string_view text) {
    std::fprintf(stderr, "%s: %a (bits %016llx), text \"%.*s\"\n", what, v,
                 static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)), static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

// The digits of a decimal text without sign, point, leading and trailing zeros.
std::string significant_digits(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
}

void check(double v) {
    char text[float_text_capacity];
    const std::size_t n = write_float_text(v, text);
    if (n == 0 || n > float_text_capacity) mismatch("text length", v, {});
    const std::string_view ours(text, n);
    if (std::isnan(v)) {
        if (ours != "NaN") mismatch("NaN text", v, ours);
    } else if (std::isinf(v)) {
        if (ours != (v < 0 ? "-inf" : "inf")) mismatch("infinity text", v, ours);
    } else {
        double back = 0;
        const auto parsed = std::from_chars(text, text + n, back);
        if (parsed.ec != std::errc{} || parsed.ptr != text + n ||
            std::bit_cast<std::uint64_t>(back) != std::bit_cast<std::uint64_t>(v))
            mismatch("does not read back", v, ours);
        // The fewest significant digits: those of the shortest scientific form.
        char sci[32];
        const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
        const std::string_view mantissa(sci, static_cast<std::size_t>(std::find(sci, r.ptr, 'e') - sci));
        if (significant_digits(ours) != significant_digits(mantissa)) mismatch("not the fewest digits", v, ours);
        // Below 2^53 that is also the shortest plain text.
        if (std::fabs(v) < 0x1p53) {
            char fixed[float_text_capacity];
            const auto f = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
            if (ours != std::string_view(fixed, static_cast<std::size_t>(f.ptr - fixed)))
                mismatch("not the shortest plain text", v, ours);
        }
    }
    const unsigned places = dec_places(v);
    const auto point = ours.find('.');
    if (places != (point == std::string_view::npos ? 0 : n - point - 1)) mismatch("dec_places", v, ours);
    if (dec_places_capped(v) != (places < 7 ? places : 7)) mismatch("dec_places_capped", v, ours);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
    constexpr double pow10[7] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    for (; n >= 9; p += 9, n -= 9) {
        std::uint64_t bits;
        std::memcpy(&bits, p + 1, 8);
        if (p[0] & 0x80) {
            check(std::bit_cast<double>(bits));
            continue;
        }
        // n / 10^k with n below 2^(p[0] bits), and its two neighbours.
        const unsigned width = (p[0] & 0x3F) % 64 + 1;
        const auto m = static_cast<double>(bits >> (64 - width));
        const double x = (p[0] & 0x40 ? -m : m) / pow10[bits % 7];
        check(x);
        check(std::nextafter(x, std::numeric_limits<double>::infinity()));
        check(std::nextafter(x, -std::numeric_limits<double>::infinity()));
    }
    return 0;
}
