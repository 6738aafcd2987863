#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>

#include "constants/variant.hpp"
#include "utils/varint.hpp"

using namespace quillbin;

TEST(Varint, RoundTripsEveryLength) {
    std::mt19937_64 rng(7);
    for (int shift = 0; shift < 64; ++shift) {
        for (int k = 0; k < 200; ++k) {
            std::uint64_t v = rng() >> shift;
            std::uint8_t buf[max_varint_len];
            std::size_t n = write_varint(v, buf);
            auto r = read_varint(std::span<const std::uint8_t>(buf, n), 0);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->value, v);
            EXPECT_EQ(r->length, n);
        }
    }
}

// The length-only reader gives try_read_varint's verdict and length on any bytes: every
// length and none, non-shortest forms, and spans shorter than ten bytes.
TEST(Varint, LengthAloneAgreesWithTheFullRead) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 200000; ++round) {
        std::uint8_t buf[16];
        for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
        // High bits set up to a random byte, cleared there, so that every length comes up.
        const std::size_t end = rng() % 12;
        for (std::size_t i = 0; i < end && i < 10; ++i) buf[i] |= 0x80;
        if (end < 10) buf[end] &= rng() % 2 ? 0x7F : 0x00;
        const std::size_t span = rng() % 4 == 0 ? rng() % 11 : sizeof buf;
        std::uint64_t value = 0;
        std::size_t full_len = 0, len = 0;
        const bool full = try_read_varint(buf, span, value, full_len);
        ASSERT_EQ(try_varint_length(buf, span, len), full) << round;
        if (full) ASSERT_EQ(len, full_len) << round;
    }
}

TEST(Varint, NeverReadsPastTheSpan) {
    const std::uint8_t data[] = {0x80, 0x80, 0x80};
    for (std::size_t len = 0; len <= 3; ++len) {
        auto r = read_varint(std::span<const std::uint8_t>(data, len), 0);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "[END] Nothing to read at offset: " + std::to_string(len));
    }
}

TEST(Variant, ValidTags) {
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(is_valid_tag(static_cast<std::uint8_t>(b)), b <= 78 || (b >= 81 && b <= 90)) << b;
}
