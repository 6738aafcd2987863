// The encoder caches: admission rules, the freeze at 255 entries, and the single-probe path
// agreeing with find-then-add.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "options/options.hpp"

using namespace quillbin;

TEST(Options, AdmissionRules) {
    Options o(0, 0, 0.0);
    o.add_int(16383);
    o.add_int(-16383);
    o.add_int(16384);
    o.add_int(-16384);
    o.add_int(16384);
    EXPECT_EQ(o.int_count, 2);
    EXPECT_EQ(o.find_int(16384), 0);
    EXPECT_EQ(o.find_int(-16384), 1);
    EXPECT_FALSE(o.find_int(16383).has_value());

    o.add_float(std::numeric_limits<double>::quiet_NaN());
    o.add_float(std::numeric_limits<double>::infinity());
    o.add_float(-std::numeric_limits<double>::infinity());
    o.add_float(1.5);
    EXPECT_EQ(o.float_count, 1);
    EXPECT_EQ(o.find_float(1.5), 0);
    EXPECT_FALSE(o.find_float(std::numeric_limits<double>::quiet_NaN()).has_value());

    const std::string t250(250, 'a'), t251(251, 'b');
    o.add_string(t251);
    o.add_string(t250);
    EXPECT_EQ(o.string_count, 1);
    EXPECT_EQ(o.find_string(t250), 0);
    EXPECT_FALSE(o.find_string(t251).has_value());
    EXPECT_FALSE(o.find_string(std::string(249, 'a')).has_value());
}

TEST(Options, FreezesAt255Entries) {
    Options o(0, 0, 0.0);
    for (int i = 0; i < 300; ++i) {
        o.add_int(100000 + i);
        o.add_float(i + 0.25);
        o.add_string("text" + std::to_string(i));
    }
    EXPECT_EQ(o.int_count, 255);
    EXPECT_EQ(o.float_count, 255);
    EXPECT_EQ(o.string_count, 255);
    EXPECT_EQ(o.find_int(100000 + 254), 254);
    EXPECT_FALSE(o.find_int(100000 + 255).has_value());
    EXPECT_EQ(o.find_float(254.25), 254);
    EXPECT_EQ(o.cached_or_add_float(255.25), no_index);
    EXPECT_EQ(o.float_count, 255);
    EXPECT_EQ(o.cached_or_add_string("text0"), 0);
}

TEST(Options, SingleProbeAgreesWithFindThenAdd) {
    // Two caches fed the same values: one through the writers' single probe, one by find and,
    // on a miss, add. Every answer and the final counts must agree.
    std::mt19937_64 rng(11);
    Options probe(0, 0, 0.0);
    Options split(0, 0, 0.0);
    for (int i = 0; i < 20000; ++i) {
        const std::int64_t v = static_cast<std::int64_t>(rng() % 40000) - 20000;
        auto a = probe.cached_or_add_int(v);
        auto b = split.find_int(v);
        if (!b) split.add_int(v);
        ASSERT_EQ(a, b.value_or(no_index)) << v;

        const double f = static_cast<double>(rng() % 600) / 4.0 - 75.0;
        if (f != 0.0) {
            auto fa = probe.cached_or_add_float(f);
            auto fb = split.find_float(f);
            if (!fb) split.add_float(f);
            ASSERT_EQ(fa, fb.value_or(no_index)) << f;
        }

        const std::string t(1 + rng() % 3, static_cast<char>('a' + rng() % 26));
        const std::string text = t + std::to_string(rng() % 20) + std::string(rng() % 2 ? 0 : 248, 'z');
        auto ta = probe.cached_or_add_string(text);
        auto tb = split.find_string(text);
        if (!tb) split.add_string(text);
        ASSERT_EQ(ta, tb.value_or(no_index)) << text;
    }
    EXPECT_EQ(probe.int_count, split.int_count);
    EXPECT_EQ(probe.float_count, split.float_count);
    EXPECT_EQ(probe.string_count, split.string_count);
    EXPECT_EQ(probe.string_count, 255);
}
