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

// Any ten or more bytes read as the plain byte-by-byte rule reads them: the word-wide path for
// varints of up to eight bytes, non-shortest forms and bytes after the end included.
TEST(Varint, WordAtATimeAgreesWithTheByteRule) {
    const auto by_bytes = [](const std::uint8_t* p, std::uint64_t& value, std::size_t& length) {
        value = 0;
        for (std::size_t i = 0; i < max_varint_len; ++i) {
            if (i == max_varint_len - 1) {
                if (p[i] & 0x80) return false;
                value |= static_cast<std::uint64_t>(p[i] & 1) << 63;
            } else {
                value |= static_cast<std::uint64_t>(p[i] & 0x7F) << (7 * i);
            }
            if (!(p[i] & 0x80)) {
                length = i + 1;
                return true;
            }
        }
        return false;
    };
    std::mt19937_64 rng(11);
    for (int round = 0; round < 200000; ++round) {
        std::uint8_t buf[16];
        for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
        // Clear high bits from a random byte on, so that every length (and none) comes up.
        const std::size_t end = rng() % 12;
        for (std::size_t i = 0; i < end && i < 10; ++i) buf[i] |= 0x80;
        if (end < 10) buf[end] &= rng() % 2 ? 0x7F : 0x00;
        std::uint64_t want = 0, got = 0;
        std::size_t want_len = 0, got_len = 0;
        const bool ok = by_bytes(buf, want, want_len);
        ASSERT_EQ(try_read_varint(buf, sizeof buf, got, got_len), ok) << round;
        if (ok) {
            ASSERT_EQ(got, want) << round;
            ASSERT_EQ(got_len, want_len) << round;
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
