// dec_places against its definition (the shortest round-trip text), and the formatting-free
// dec_places_capped against dec_places over millions of random and edge-case doubles.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdlib>
#include <string>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "utils/dec_places.hpp"

using namespace quillbin;

namespace {

unsigned capped_reference(double x) {
    const unsigned k = dec_places(x);
    return k < 7 ? k : 7;
}

// Checks x and its neighbours up to `spread` ulps away on each side; returns the first value
// that disagrees, or NaN when all agree.
double first_mismatch(double x, int spread = 2) {
    double lo = x;
    double hi = x;
    for (int i = 0; i < spread; ++i) {
        lo = std::nextafter(lo, -std::numeric_limits<double>::infinity());
        hi = std::nextafter(hi, std::numeric_limits<double>::infinity());
    }
    for (double v = lo;; v = std::nextafter(v, std::numeric_limits<double>::infinity())) {
        if (dec_places_capped(v) != capped_reference(v)) return v;
        if (v == hi) break;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// The digits of the shortest plain text of x, point removed, as an integer, when it has at
// most six decimals and fits 64 bits; `places` gets the decimals (7 for more).
std::uint64_t shortest_digits(double x, unsigned& places) {
    char text[400];
    const auto res = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed);
    std::string digits;
    places = 0;
    bool after_point = false;
    for (const char* p = text; p != res.ptr; ++p) {
        if (*p == '.') {
            after_point = true;
            continue;
        }
        digits += *p;
        places += after_point;
    }
    if (places > 6) {
        places = 7;
        return 0;
    }
    return std::stoull(digits);
}

// The scaled integer beside the places: both as the shortest text gives them.
void expect_micro(double x) {
    unsigned places = 0;
    const std::uint64_t digits = shortest_digits(x, places);
    std::uint64_t scaled = 0;
    const unsigned k = micro_decimals(x, scaled);
    ASSERT_EQ(k, places) << std::hexfloat << x;
    if (k < 7) ASSERT_EQ(scaled, digits) << std::hexfloat << x;
}

// Rounds of the longer tests: QUILLBIN_DEC_PLACES_ROUNDS times the short run's (for a run by
// hand; ctest takes one).
int rounds() {
    const char* env = std::getenv("QUILLBIN_DEC_PLACES_ROUNDS");
    return env ? std::atoi(env) : 1;
}

}  // namespace

TEST(MicroDecimals, ScaledIntegerIsTheShortestTextsDigits) {
    // Short decimals N / 10^k across the whole range of the route, their neighbours one and two
    // ulps away, and random bit patterns in range.
    std::mt19937_64 rng(5);
    const double pow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    const long total = 400'000L * rounds();
    for (long i = 0; i < total; ++i) {
        const int k = static_cast<int>(rng() % 9);
        const int digits = 1 + static_cast<int>(rng() % 15);
        const std::uint64_t n = rng() % static_cast<std::uint64_t>(std::pow(10.0, digits));
        double x = static_cast<double>(n) / pow10[k];
        if (!(x < micro_decimals_limit)) continue;
        for (int step = 0; step < 5 && x < micro_decimals_limit; ++step) {
            ASSERT_NO_FATAL_FAILURE(expect_micro(x));
            x = std::nextafter(x, 2.0 * micro_decimals_limit);
        }
        const double random = std::bit_cast<double>(rng() & 0x41CFFFFFFFFFFFFFULL);  // below 2^30
        if (random < micro_decimals_limit) ASSERT_NO_FATAL_FAILURE(expect_micro(random));
    }
    for (double x : {0.0, 1e-6, 0.5e-6, 1.0, 10.0, 1e6, 1e7, 268435455.0, 123456.789012,
                     std::nextafter(micro_decimals_limit, 0.0)})
        ASSERT_NO_FATAL_FAILURE(expect_micro(x));
}

TEST(DecPlaces, CountsDigitsOfTheShortestPlainText) {
    struct Case {
        double value;
        unsigned places;
    };
    const Case cases[] = {
        {1.5, 1},     {2.25, 2},    {0.1, 1},         {654.321, 3},     {1e-7, 7},
        {0.1 + 0.2, 17}, {5.0, 0},  {3.0, 0},         {1e20, 0},        {123456.789012, 6},
        {0.000001, 6}, {1e-6 * 3, 6}, {5e-324, 324},  {std::numeric_limits<double>::max(), 0},
        {std::numeric_limits<double>::infinity(), 0}, {std::numeric_limits<double>::quiet_NaN(), 0},
        {-2.5, 1},    {268435455.0, 0}, {0.30000000000000004, 17},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dec_places(c.value), c.places) << c.value;
        EXPECT_EQ(dec_places_capped(c.value), c.places < 7 ? c.places : 7u) << c.value;
    }
}

TEST(DecPlacesCapped, AgreesOnRandomBitPatterns) {
    std::mt19937_64 rng(1);
    for (int i = 0; i < 2'000'000; ++i) {
        const double x = std::bit_cast<double>(rng());
        ASSERT_EQ(dec_places_capped(x), capped_reference(x)) << std::hexfloat << x;
    }
}

TEST(DecPlacesCapped, AgreesOnRandomMagnitudes) {
    // Uniform in log scale over the whole range where the scaled forms can apply, and beyond.
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> exponent(-12.0, 20.0);
    for (int i = 0; i < 2'000'000; ++i) {
        const double x = std::pow(10.0, exponent(rng));
        ASSERT_EQ(dec_places_capped(x), capped_reference(x)) << std::hexfloat << x;
    }
}

TEST(DecPlacesCapped, AgreesOnShortDecimalsAndTheirNeighbours) {
    // Values typed as decimals (N / 10^k) are where the answer is 0 to 6; the neighbours one and
    // two ulps away probe the edges of their rounding intervals.
    std::mt19937_64 rng(3);
    const double pow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    for (int i = 0; i < 600'000; ++i) {
        const int k = static_cast<int>(rng() % 10);
        const int digits = 1 + static_cast<int>(rng() % 17);
        const std::uint64_t n = rng() % static_cast<std::uint64_t>(std::pow(10.0, digits));
        const double x = static_cast<double>(n) / pow10[k];
        const double bad = first_mismatch(x);
        ASSERT_TRUE(std::isnan(bad)) << std::hexfloat << bad << " near " << n << "e-" << k;
    }
}

TEST(DecPlacesCapped, AgreesWhereHalfAnUlpSpansMostOfADecimalStep) {
    // From about 10^9 up, half an ulp of the value is a large part of 10^-6: both integers
    // around the exact product can be the one that reads back.
    std::mt19937_64 rng(4);
    std::uniform_int_distribution<std::uint64_t> micro(std::uint64_t{1} << 49, std::uint64_t{1} << 53);
    for (int i = 0; i < 300'000; ++i) {
        const double x = static_cast<double>(micro(rng)) / 1e6;
        const double bad = first_mismatch(x, 3);
        ASSERT_TRUE(std::isnan(bad)) << std::hexfloat << bad;
    }
}

TEST(DecPlacesCapped, AgreesOnEveryMicroUnitBelowSixteen) {
    // Every multiple of 10^-6 (and 10^-7) over a range, as the scaled forms meet them in data.
    for (std::uint64_t n = 0; n < 16'000'000; ++n) {
        const double x = static_cast<double>(n) / 1e6;
        ASSERT_EQ(dec_places_capped(x), capped_reference(x)) << n << "e-6";
    }
    for (std::uint64_t n = 0; n < 2'000'000; ++n) {
        const double x = static_cast<double>(n) / 1e7;
        ASSERT_EQ(dec_places_capped(x), capped_reference(x)) << n << "e-7";
    }
}

TEST(DecPlacesCapped, AgreesAtPowersOfTwoAndRangeEdges) {
    // Powers of two have the narrow interval below them; the other edges are the ends of the
    // fast route, of exact integers and of the subnormals.
    for (int e = -1074; e <= 1023; ++e) {
        const double bad = first_mismatch(std::ldexp(1.0, e), 3);
        ASSERT_TRUE(std::isnan(bad)) << std::hexfloat << bad;
    }
    const double edges[] = {
        9007199254.740992, 9007199254740992.0 / 1e5, 4503599627370496.0, 9007199254740992.0,
        std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::max(), 1e-6, 1e-7, 0.5e-6, 268435455.0, 268435455.5,
        0.05, 0.005, 0.0005, 0.00005, 0.000005, 0.0000005, 1.0, 10.0, 1e6, 1e7,
    };
    for (double x : edges) {
        const double bad = first_mismatch(x, 64);
        ASSERT_TRUE(std::isnan(bad)) << std::hexfloat << bad << " near " << x;
    }
    for (double x : {0.0, -0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(dec_places_capped(x), capped_reference(x)) << x;
}
