#include "utils/dec_places.hpp"

#include <charconv>
#include <cstring>

namespace quillbin {

unsigned dec_places(double value) {
    // The longest plain shortest text is that of the smallest subnormal: "0." and 324 digits,
    // or 309 digits for the largest finite value; a sign adds one.
    char text[352];
    const auto res = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    const char* end = res.ptr;
    const char* point = static_cast<const char*>(std::memchr(text, '.', static_cast<std::size_t>(end - text)));
    return point ? static_cast<unsigned>(end - point - 1) : 0u;
}

}  // namespace quillbin
