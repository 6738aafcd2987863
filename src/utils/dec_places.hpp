// Decimal places of a float: the digits after the point in the shortest text that reads back
// as the same binary64 value, written without an exponent (integral values have no point).
#pragma once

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

}  // namespace dec_places_detail

// min(dec_places(value), 7) for a value of any sign, without formatting. The scaled float
// forms only need to know whether a float has 0 to 6 decimal places or more.
//
// The shortest round-trip text of m = |value| has at most k decimals exactly when some
// multiple N / 10^k reads back as m, that is when the exact product m * 10^k lies within half
// an ulp of m (times 10^k) of an integer N. While the product stays below 2^53, N and 10^k are
// exact doubles, so the binary64 quotient N / 10^k is the correctly rounded reading of the
// text "N e-k", and comparing it with m is an exact test.
//
// Below 2^50 / 10^6 (about 1.1e9) the whole rounding interval of m is narrower than 10^-6, so
// it holds at most one multiple of 10^-6, and that multiple is n / 10^6 for the integer n
// nearest to the rounded product y = m * 10^6 (half an ulp of m times 10^6 is then under a
// quarter). One test tells whether m has at most six decimals, and the trailing decimal zeros
// of n tell how many: the multiples of 10^-k in the interval are then the ones of 10^-6 that
// happen to be multiples of 10^-k. A y farther than y * 2^-49 from n cannot qualify and skips
// the division. Larger values test each k, or take the formatting route from 2^53 / 10^6 up.
inline unsigned dec_places_capped(double value) {
    constexpr double two50 = 1125899906842624.0;
    constexpr double two52 = 4503599627370496.0;
    constexpr double micro_limit = two50 / 1000000.0;
    constexpr double step_limit = 9007199254740992.0 / 1000000.0;  // 2^53 / 10^6
    const double m = std::fabs(value);
    if (m < micro_limit) {
        const double y = m * 1000000.0;
        const double n = (y + two52) - two52;  // nearest integer to y
        const double d = y - n;                // exact
        if (d > y * 0x1p-49 || -d > y * 0x1p-49 || n / 1000000.0 != m) return 7;
        const auto u = static_cast<std::uint64_t>(n);
        if (u % 1000 == 0) return u % 1000000 == 0 ? 0 : u % 100000 == 0 ? 1 : u % 10000 == 0 ? 2 : 3;
        return u % 100 == 0 ? 4 : u % 10 == 0 ? 5 : 6;
    }
    if (m < step_limit) return dec_places_detail::capped_by_steps(m);
    if (m >= two52) return 0;  // integral, or infinite
    const unsigned k = dec_places(m);  // also NaN, whose text has no point
    return k < 7 ? k : 7;
}

}  // namespace quillbin
