// Float text form: the shortest digit string that reads back as the same double, in plain
// notation (never an exponent, no point for integral values), "-0", "NaN", "inf", "-inf".
#pragma once

#include <cstddef>
#include <string_view>

namespace quillbin {

// Room for the longest text: the smallest subnormal needs 326 characters in plain notation.
inline constexpr std::size_t float_text_capacity = 352;

// Writes the text of v into out (float_text_capacity bytes); returns its length.
std::size_t write_float_text(double v, char* out) noexcept;

// A double to be written in the float text form.
struct FloatText {
    double value;
};

}  // namespace quillbin
