// The writer of one element of a container. The values that fill large containers (a float,
// an int below 2^60 in magnitude, an ASCII text, None and the booleans) are written inline in
// the container's loop, without a call per element; every other value goes through the
// dispatcher.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

#include "enc/number_writers.hpp"
#include "enc/text_writers.hpp"
#include "enc/walk.hpp"

namespace quillbin::enc {

// The value of an int whose magnitude is below 2^60 (one or two 30-bit digits), read from
// its digits as the interpreter's compact form is; false for any larger int.
inline bool read_small_int(PyObject* value, std::int64_t& out) noexcept {
    auto* number = reinterpret_cast<PyLongObject*>(value);
    if (PyUnstable_Long_IsCompact(number)) {
        out = PyUnstable_Long_CompactValue(number);
        return true;
    }
#if PyLong_SHIFT == 30
    const std::uintptr_t tag = number->long_value.lv_tag;
    if ((tag >> _PyLong_NON_SIZE_BITS) == 2) {
        const auto magnitude = static_cast<std::int64_t>(number->long_value.ob_digit[0]) |
                               static_cast<std::int64_t>(number->long_value.ob_digit[1]) << PyLong_SHIFT;
        out = (tag & _PyLong_SIGN_MASK) ? -magnitude : magnitude;
        return true;
    }
#endif
    return false;
}

// A compact ASCII text is its own UTF-8: it is read in place.
inline std::string_view ascii_text(PyObject* value) noexcept {
    return {static_cast<const char*>(PyUnicode_DATA(value)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(value))};
}

// Writes one element at nesting level `level`, exactly as `encode` would.
template <ByteSink S>
[[gnu::always_inline]] inline bool encode_element(Walk<S>& walk, PyObject* value, std::uint32_t level) {
    if (level <= walk.options.depth_limit) [[likely]] {
        if (PyTypesCmp::is(value, walk.types.float_type)) return write_float(walk, PyFloat_AS_DOUBLE(value));
        if (PyTypesCmp::is(value, walk.types.int_type)) {
            std::int64_t v;
            if (read_small_int(value, v)) return write_int(walk, v);
        } else if (PyTypesCmp::is(value, walk.types.string_type) && PyUnicode_IS_COMPACT_ASCII(value)) {
            return write_text(walk, ascii_text(value), value);
        } else if constexpr (RoomSink<S> || LendingSink<S>) {
            // The three singletons are one byte each.
            if (value == Py_None || value == Py_True || value == Py_False) {
                const Variant tag = value == Py_None ? Variant::NONE : value == Py_True ? Variant::TRUE : Variant::FALSE;
                return write_head(walk, [tag](std::uint8_t* out)
                                            __attribute__((always_inline)) { return tag_at(out, tag_byte(tag)); });
            }
        }
    }
    return encode(walk, value, level);
}

}  // namespace quillbin::enc
