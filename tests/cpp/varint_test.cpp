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
