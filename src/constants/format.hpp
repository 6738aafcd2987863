// The payload rules of the forms whose value is folded into the tag or scaled by it, stated
// once for the writer and every reader: the optimized integers, the scaled floats and the
// 8-byte float; and which tags carry a literal text. The tags themselves are in
// constants/variant.hpp.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "constants/variant.hpp"

namespace quillbin {

// --- optimized integers (tags 60 to 78): the value is the tag --------------------------

constexpr bool is_optimized_int(std::uint8_t tag) noexcept {
    return tag >= tag_byte(Variant::OPT_INT_1000) && tag <= tag_byte(Variant::OPT_INT_100);
}

// The value of an optimized-integer tag.
constexpr std::int64_t optimized_int_value(std::uint8_t tag) noexcept {
    switch (static_cast<Variant>(tag)) {
        case Variant::OPT_INT_1000: return 1000;
        case Variant::OPT_INT_15: return 15;
        case Variant::OPT_INT_20: return 20;
        case Variant::OPT_INT_24: return 24;
        case Variant::OPT_INT_50: return 50;
        case Variant::OPT_INT_100: return 100;
        default: return tag - tag_byte(Variant::OPT_INT_1) + 1;
    }
}

// The inverse for 0 to 100: the tag of each integer that has one of its own (0 is INT_ZERO),
// 0 where there is none. 1000 is the one value above 100 with a tag of its own.
inline constexpr std::array<std::uint8_t, 101> small_int_tags = [] {
    std::array<std::uint8_t, 101> t{};
    t[0] = tag_byte(Variant::INT_ZERO);
    for (std::uint8_t tag = tag_byte(Variant::OPT_INT_1000); tag <= tag_byte(Variant::OPT_INT_100); ++tag) {
        const std::int64_t v = optimized_int_value(tag);
        if (v <= 100) t[static_cast<std::size_t>(v)] = tag;
    }
    return t;
}();
static_assert(small_int_tags[13] == tag_byte(Variant::OPT_INT_13) && small_int_tags[14] == 0 &&
              small_int_tags[24] == tag_byte(Variant::OPT_INT_24));

// --- scaled floats (tags 20 to 26 and 30 to 36) ----------------------------------------
// A varint v that stands for (v / 10^k), negated for tags 30 to 36; k is the tag's last digit.

inline constexpr unsigned max_scaled_float_decimals = 6;
inline constexpr double powers_of_ten[max_scaled_float_decimals + 1] = {1, 10, 100, 1000, 10000, 100000, 1000000};

// By table, without a branch: the sign of a float (which range its tag is in) is not
// predictable.
inline constexpr auto scaled_float_tags = [] {
    std::array<bool, 256> is{};
    for (unsigned k = 0; k <= max_scaled_float_decimals; ++k) {
        is[tag_byte(Variant::OPT_FLOAT_POS_0) + k] = true;
        is[tag_byte(Variant::OPT_FLOAT_NEG_0) + k] = true;
    }
    return is;
}();
constexpr bool is_scaled_float(std::uint8_t tag) noexcept { return scaled_float_tags[tag]; }

// The tag of a scaled float with k decimals (k <= 6).
constexpr std::uint8_t scaled_float_tag(bool negative, unsigned k) noexcept {
    return static_cast<std::uint8_t>((negative ? tag_byte(Variant::OPT_FLOAT_NEG_0) : tag_byte(Variant::OPT_FLOAT_POS_0)) + k);
}

// The value of a scaled float with varint v. Without a branch on the sign or on k, which
// alternate unpredictably in real data: the sign goes straight into the sign bit, and
// dividing by 10^0 = 1 is exact.
inline double scaled_float(std::uint64_t v, std::uint8_t tag) noexcept {
    const unsigned negative = tag >= tag_byte(Variant::OPT_FLOAT_NEG_0);
    const unsigned k = tag - tag_byte(Variant::OPT_FLOAT_POS_0) - 10u * negative;
    const double x = std::bit_cast<double>(std::bit_cast<std::uint64_t>(static_cast<double>(v)) |
                                           std::uint64_t{negative} << 63);
    return x / powers_of_ten[k];
}

// --- literal texts (tags 13, 40 and 41 to 55): a length, then UTF-8 (zlib-compressed for 40) ---

constexpr bool is_text_tag(std::uint8_t tag) noexcept {
    return tag == tag_byte(Variant::STRING) || tag == tag_byte(Variant::COMPRESSED_STRING) ||
           (tag >= tag_byte(Variant::SHORT_STRING_1) && tag <= tag_byte(Variant::SHORT_STRING_15));
}

// --- the 8-byte float (tag 12): the binary64 bit pattern, most significant byte first ----

inline constexpr std::size_t float_payload_bytes = 8;

inline double load_be_double(const std::uint8_t* p) noexcept {
    std::uint64_t bits = 0;
    std::memcpy(&bits, p, sizeof bits);
    if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
    return std::bit_cast<double>(bits);
}

inline void store_be_double(std::uint8_t* p, double value) noexcept {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
    std::memcpy(p, &bits, sizeof bits);
}

}  // namespace quillbin
