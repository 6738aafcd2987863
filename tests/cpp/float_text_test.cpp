/*
 * Checks that write_float_text prints a double in plain decimal notation, using the fewest digits
 * that still read back as the same value. Fixed cases cover signs, zeros, NaN and the infinities.
 * The limits of the type and a seeded stream of random bit patterns are then parsed back with
 * from_chars, and the random values are also compared with the digits of to_chars.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "utils/float_text.hpp"

using namespace quillbin;

namespace {
// The returned length bounds the string, so no terminator is needed in the buffer.
std::string text(double v) {
    char buf[float_text_capacity];
    return std::string(buf, write_float_text(v, buf));
}
}  // namespace

TEST(FloatText, FixedCases) {
    EXPECT_EQ(text(1.0), "1");
    EXPECT_EQ(text(1.5), "1.5");
    EXPECT_EQ(text(-1.5), "-1.5");
    EXPECT_EQ(text(0.1), "0.1");
    EXPECT_EQ(text(0.0), "0");
    EXPECT_EQ(text(-0.0), "-0");
    EXPECT_EQ(text(1e20), "1" + std::string(20, '0'));
    // Fewest significant digits, then zeros: not the exact binary value.
    EXPECT_EQ(text(18446744073709551616.0), "18446744073709552000");
    EXPECT_EQ(text(1e23), "1" + std::string(23, '0'));
    EXPECT_EQ(text(-1234.5), "-1234.5");
    EXPECT_EQ(text(0.001), "0.001");
    EXPECT_EQ(text(123456789.125), "123456789.125");
    EXPECT_EQ(text(1e-7), "0.0000001");
    EXPECT_EQ(text(-0.000001), "-0.000001");
    EXPECT_EQ(text(std::numeric_limits<double>::quiet_NaN()), "NaN");
    // NaN loses its sign, unlike zero and infinity.
    EXPECT_EQ(text(-std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(text(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(text(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(FloatText, ExtremesFitAndReadBack) {
    // These stretch the buffer: -denorm_min is -5e-324 in shortest form, so it takes 327
    // characters, namely the sign, "0.", 323 zeros and the 5.
    for (double v : {std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
                     std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::min()}) {
        const std::string t = text(v);
        EXPECT_EQ(t.find_first_of("eE"), std::string::npos) << t;
        double back = 0;
        std::from_chars(t.data(), t.data() + t.size(), back);
        EXPECT_EQ(back, v) << t;
    }
}

TEST(FloatText, RandomBitPatternsReadBackWithoutExponent) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // NaN patterns could not pass the bitwise comparison below, as their text keeps neither
        // sign nor payload.
        if (!std::isfinite(v)) continue;
        const std::string t = text(v);
        ASSERT_EQ(t.find_first_of("eE"), std::string::npos) << t;
        double back = 0;
        std::from_chars(t.data(), t.data() + t.size(), back);
        // Comparing bytes rather than values also tells -0 from 0.
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << t;
        // Significant digits are never more than the shortest scientific form has.
        char sci[32];
        const auto r = std::to_chars(sci, sci + 32, v, std::chars_format::scientific);
        std::string digits;
        for (const char* c = sci; c < r.ptr && *c != 'e'; ++c)
            if (*c >= '0' && *c <= '9') digits += *c;
        std::string plain;
        for (char c : t)
            if (c >= '0' && c <= '9') plain += c;
        // Zeros at either end only place the decimal point, so they are cut before comparing:
        // 0.001 gives "0001", then "1", matching the digits of "1e-03".
        const auto first = plain.find_first_not_of('0');
        const auto last = plain.find_last_not_of('0');
        const auto last_digit = digits.find_last_not_of('0');
        // A zero value has no nonzero digit, hence nothing to compare.
        if (first != std::string::npos) {
            ASSERT_EQ(plain.substr(first, last - first + 1), digits.substr(0, last_digit + 1)) << t;
        }
        // Integral values carry no point.
        if (std::trunc(v) == v) {
            ASSERT_EQ(t.find('.'), std::string::npos) << t;
        }
    }
}
