#include "utils/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quillbin {

std::size_t write_float_text(double v, char* out) noexcept {
    auto put = [out](std::string_view s) {
        std::memcpy(out, s.data(), s.size());
        return s.size();
    };
    if (std::isnan(v)) return put("NaN");
    if (std::isinf(v)) return put(v < 0 ? "-inf" : "inf");
    // Fixed format without a precision gives the shortest round-trip digits in plain notation.
    const auto r = std::to_chars(out, out + float_text_capacity, v, std::chars_format::fixed);
    return static_cast<std::size_t>(r.ptr - out);
}

}  // namespace quillbin
