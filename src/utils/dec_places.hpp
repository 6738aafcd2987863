// Decimal places of a float: the digits after the point in the shortest text that reads back
// as the same binary64 value, written without an exponent (integral values have no point).
#pragma once

#include <cmath>
#include <cstdint>

namespace quillbin {

// The exact count, taken from the formatted shortest round-trip text.
unsigned dec_places(double value);

// min(dec_places(value), 7) for a value of any sign, without formatting. The scaled float
// forms only need to know whether a float has 0 to 6 decimal places or more.
//
// The shortest round-trip text has at most k decimals exactly when some multiple N / 10^k
// reads back as m = |value|, that is when the exact product m * 10^k lies within half an ulp
// of m (times 10^k) of an integer N. Such an N can only be the floor or the ceiling of the
// exact product. While the product stays below 2^53, N and 10^k are exact doubles, so the
// quotient N / 10^k in binary64 is the correctly rounded reading of the text "N e-k" and
// comparing it with m is the exact test. Below 2^50 the half ulp is under a quarter, so N can
// only be the integer nearest to the rounded product y, and only when y lies within about
// y * 2^-52 of it: most k are ruled out by one comparison. Values of 2^53 / 10^6 and more
// take the formatting route.
inline unsigned dec_places_capped(double value) {
    constexpr double pow10[7] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};
    constexpr double two50 = 1125899906842624.0;
    constexpr double two52 = 4503599627370496.0;
    constexpr double fast_limit = 9007199254740992.0 / 1000000.0;  // 2^53 / 10^6
    const double m = std::fabs(value);
    if (!(m < fast_limit)) {
        if (m >= two52) return 0;  // integral, or infinite
        const unsigned k = dec_places(m);
        return k < 7 ? k : 7;
    }
    for (unsigned k = 0; k < 7; ++k) {
        const double p = pow10[k];
        const double y = m * p;
        if (y < two50) {
            const double n = (y + two52) - two52;  // nearest integer to y
            const double d = y - n;                // exact
            if (d > y * 0x1p-49 || -d > y * 0x1p-49) continue;
            if (n / p == m) return k;
        } else {
            const double err = std::fma(m, p, -y);  // y + err is the exact product
            double lo = std::floor(y);
            if (lo == y && err < 0) lo -= 1.0;      // floor of the exact product
            if (lo / p == m || (lo + 1.0) / p == m) return k;
        }
    }
    return 7;
}

}  // namespace quillbin
