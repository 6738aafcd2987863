// Decimal places of a float: the digits after the point in the shortest text that reads back
// as the same binary64 value, written without an exponent (integral values have no point).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace quillbin {

// The exact count, taken from the formatted shortest round-trip text.
unsigned dec_places(double value);

namespace dec_places_detail {

// Decimal places of m in the general case: for each k, whether the floor or the ceiling of the
// exact product m * 10^k reads back as m. Needs m * 10^6 below 2^53.
inline unsigned capped_by_steps(double m) {
    static constexpr double pow10[7] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};
    for (unsigned k = 0; k < 7; ++k) {
        const double p = pow10[k];
        const double y = m * p;
        const double err = std::fma(m, p, -y);  // y + err is the exact product
        double lo = std::floor(y);
        if (lo == y && err < 0) lo -= 1.0;      // floor of the exact product
        if (lo / p == m || (lo + 1.0) / p == m) return k;
    }
    return 7;
}

// Divides x by 10^j when 10^j divides it, in one multiplication: with 10^j = 5^j * 2^j, x is
// a multiple exactly when x times the inverse of 5^j (mod 2^64), rotated right by j, is at
// most (2^64 - 1) / 10^j, and that rotation is then the quotient.
template <unsigned J>
[[gnu::always_inline]] inline bool take_tens(std::uint64_t& x) noexcept {
    constexpr std::uint64_t five_j = [] {
        std::uint64_t f = 1;
        for (unsigned i = 0; i < J; ++i) f *= 5;
        return f;
    }();
    constexpr std::uint64_t inverse = [] {
        std::uint64_t v = five_j;  // Newton steps: each doubles the correct low bits
        for (int i = 0; i < 5; ++i) v *= 2 - five_j * v;
        return v;
    }();
    static_assert(five_j * inverse == 1);
    constexpr std::uint64_t bound = ~std::uint64_t{0} / (five_j << J);
    const std::uint64_t r = std::rotr(x * inverse, static_cast<int>(J));
    if (r > bound) return false;
    x = r;
    return true;
}

}  // namespace dec_places_detail

// Magnitudes below this take micro_decimals.
inline constexpr double micro_decimals_limit = 1125899906842624.0 / 1000000.0;  // 2^50 / 10^6

// For 0 <= m < micro_decimals_limit: the decimal places k of m when they are at most six, and
// `scaled` = m * 10^k as an exact integer (the integer nearest the product); 7 otherwise, with
// `scaled` unspecified.
//
// The shortest round-trip text of m has at most k decimals exactly when some multiple N / 10^k
// reads back as m. Below 2^50 / 10^6 the whole rounding interval of m is narrower than 10^-6,
// so it holds at most one multiple of 10^-6, and that multiple is n / 10^6 for the integer n
// nearest to the rounded product y = m * 10^6 (half an ulp of m times 10^6 is then under a
// quarter). N and 10^6 are exact doubles, so the binary64 quotient n / 10^6 is the correctly
// rounded reading of the text "n e-6", and comparing it with m is an exact test. A y farther
// than y * 2^-49 from n cannot qualify and skips the division (most floats with more than six
// decimals stop there). The trailing decimal zeros of n, up to six, then give k, and n without
// them is m * 10^k: the exact product lies within a quarter of it.
[[gnu::always_inline]] inline unsigned micro_decimals(double m, std::uint64_t& scaled) noexcept {
    constexpr double two52 = 4503599627370496.0;
    const double y = m * 1000000.0;
    const double n = (y + two52) - two52;  // nearest integer to y
    const double d = y - n;                // exact
    // One test of |d|: its sign is a coin toss on floats with more decimals, and two tests
    // of it would mispredict every other such float.
    if (std::fabs(d) > y * 0x1p-49 || n / 1000000.0 != m) return 7;
    std::uint64_t u = static_cast<std::uint64_t>(n);
    unsigned k = 6;
    // Up to six trailing zeros, removed as three, two and one.
    if (dec_places_detail::take_tens<3>(u)) k -= 3;
    if (dec_places_detail::take_tens<2>(u)) k -= 2;
    if (dec_places_detail::take_tens<1>(u)) k -= 1;
    scaled = u;
    return k;
}

// min(dec_places(value), 7) for a value of any sign, without formatting. The scaled float
// forms only need to know whether a float has 0 to 6 decimal places or more.
//
// Below micro_decimals_limit see micro_decimals; larger values test each k, or take the
// formatting route from 2^53 / 10^6 up.
inline unsigned dec_places_capped(double value) {
    constexpr double two52 = 4503599627370496.0;
    constexpr double step_limit = 9007199254740992.0 / 1000000.0;  // 2^53 / 10^6
    const double m = std::fabs(value);
    if (m < micro_decimals_limit) {
        std::uint64_t scaled;
        return micro_decimals(m, scaled);
    }
    if (m < step_limit) return dec_places_detail::capped_by_steps(m);
    if (m >= two52) return 0;  // integral, or infinite
    const unsigned k = dec_places(m);  // also NaN, whose text has no point
    return k < 7 ? k : 7;
}

}  // namespace quillbin
