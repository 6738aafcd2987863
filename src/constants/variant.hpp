// The tag byte that starts every value of a stream.
#pragma once

#include <cstdint>
#include <optional>

namespace quillbin {

// These numbers are the stream format, so changing one makes existing streams read as something
// else. An enumerator without a number is one more than the one above it. The number on the last
// of a run does not guard the run: a name inserted in the middle would shift those after it, and
// two names could share a value without a compile error.
enum class Variant : std::uint8_t {
    NONE = 0,
    TRUE = 1,
    FALSE = 2,
    FLOAT_ZERO = 3,
    EMPTY_STRING = 4,
    EMPTY_LIST = 5,
    EMPTY_TUPLE = 6,
    EMPTY_SET = 7,
    EMPTY_DICT = 8,
    INT_ZERO = 9,
    POSITIVE_INT = 10,
    NEGATIVE_INT = 11,
    FLOAT = 12,
    STRING = 13,
    LIST = 14,
    TUPLE = 15,
    SET = 16,
    DICT = 17,
    EMPTY_BYTES = 18,
    BYTES = 19,
    // The digit k must stay consecutive and the negative run exactly ten above the positive one,
    // because scaled_float computes k from the tag: 32 gives 32 - 20 - 10 = 2 decimals.
    OPT_FLOAT_POS_0 = 20,
    OPT_FLOAT_POS_1 = 21,
    OPT_FLOAT_POS_2 = 22,
    OPT_FLOAT_POS_3 = 23,
    OPT_FLOAT_POS_4 = 24,
    OPT_FLOAT_POS_5 = 25,
    OPT_FLOAT_POS_6 = 26,
    DATETIME = 27,
    DATETIME_OFFSET = 28,
    DATETIME_IANA = 29,
    OPT_FLOAT_NEG_0 = 30,
    OPT_FLOAT_NEG_1 = 31,
    OPT_FLOAT_NEG_2 = 32,
    OPT_FLOAT_NEG_3 = 33,
    OPT_FLOAT_NEG_4 = 34,
    OPT_FLOAT_NEG_5 = 35,
    OPT_FLOAT_NEG_6 = 36,
    CACHED_STRING = 37,
    CACHED_FLOAT = 38,
    CACHED_INT = 39,
    COMPRESSED_STRING = 40,
    SHORT_STRING_1 = 41,
    SHORT_STRING_2,
    SHORT_STRING_3,
    SHORT_STRING_4,
    SHORT_STRING_5,
    SHORT_STRING_6,
    SHORT_STRING_7,
    SHORT_STRING_8,
    SHORT_STRING_9,
    SHORT_STRING_10,
    SHORT_STRING_11,
    SHORT_STRING_12,
    SHORT_STRING_13,
    SHORT_STRING_14,
    SHORT_STRING_15 = 55,
    SHORT_TUPLE_2 = 56,
    SHORT_TUPLE_3,
    SHORT_TUPLE_4,
    SHORT_TUPLE_5 = 59,
    // 1000 sits just before 1 so that 60 to 78 is one range to test. From 61 to 73 the value is
    // tag - 61 + 1, so 73 gives 13.
    OPT_INT_1000 = 60,
    OPT_INT_1 = 61,
    OPT_INT_2,
    OPT_INT_3,
    OPT_INT_4,
    OPT_INT_5,
    OPT_INT_6,
    OPT_INT_7,
    OPT_INT_8,
    OPT_INT_9,
    OPT_INT_10,
    OPT_INT_11,
    OPT_INT_12,
    OPT_INT_13 = 73,
    // From here the values leave the sequence, so each needs its own case in optimized_int_value.
    OPT_INT_15 = 74,
    OPT_INT_20 = 75,
    OPT_INT_24 = 76,
    OPT_INT_50 = 77,
    OPT_INT_100 = 78,
    SHORT_LIST_1 = 81,
    SHORT_LIST_2,
    SHORT_LIST_3,
    SHORT_LIST_4,
    SHORT_LIST_5,
    SHORT_LIST_6,
    SHORT_LIST_7,
    SHORT_LIST_8,
    SHORT_LIST_9,
    SHORT_LIST_10 = 90,
};

constexpr std::uint8_t tag_byte(Variant v) noexcept { return static_cast<std::uint8_t>(v); }

// Valid tags are 0 to 78 and 81 to 90.
constexpr bool is_valid_tag(std::uint8_t b) noexcept { return b <= 78 || (b >= 81 && b <= 90); }

// The check must come before the cast, which would turn 79 or 200 into a Variant that matches no
// enumerator.
constexpr std::optional<Variant> variant_from_byte(std::uint8_t b) noexcept {
    if (!is_valid_tag(b)) return std::nullopt;
    return static_cast<Variant>(b);
}

}  // namespace quillbin
