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
    EXPECT_EQ(text(1e-7), "0.0000001");
    EXPECT_EQ(text(-0.000001), "-0.000001");
    EXPECT_EQ(text(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(text(-std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(text(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(text(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(FloatText, ExtremesFitAndReadBack) {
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
        if (!std::isfinite(v)) continue;
        const std::string t = text(v);
        ASSERT_EQ(t.find_first_of("eE"), std::string::npos) << t;
        double back = 0;
        std::from_chars(t.data(), t.data() + t.size(), back);
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << t;
        // Integral values carry no point.
        if (std::trunc(v) == v) {
            ASSERT_EQ(t.find('.'), std::string::npos) << t;
        }
    }
}
