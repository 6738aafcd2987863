// The writer of one element of a container. The values that fill large containers (a float,
// an int below 2^60 in magnitude, an ASCII text, None and the booleans) are written inline in
// the container's loop, without a call per element; every other value goes through the
// dispatcher.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

#include "enc/encode_fwd.hpp"
#include "enc/number_writers.hpp"
#include "enc/text_writers.hpp"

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

// An ASCII text that the length limit sends to compression.
template <ByteSink S>
[[gnu::noinline]] bool write_ascii_text(PyObject* value, S& sink, Options& options, Error& error) {
    return settle(encode_string(ascii_text(value), sink, options, value), error);
}

// Writes one element at nesting level `level`, exactly as `encode` would.
template <ByteSink S>
[[gnu::always_inline]] inline bool encode_element(PyObject* value, S& sink, std::uint32_t level, Options& options,
                                                  const PyTypesCmp& types, Error& error) {
    if (level <= options.depth_limit) [[likely]] {
        if (PyTypesCmp::is(value, types.float_type)) {
            const double v = PyFloat_AS_DOUBLE(value);
            if constexpr (RoomSink<S>) {
                std::uint8_t* out = sink.room(max_head_len);
                sink.advance(static_cast<std::size_t>(float_at(out, v, options) - out));
                return true;
            }
            return settle(encode_float(v, sink, options), error);
        }
        if (PyTypesCmp::is(value, types.int_type)) {
            std::int64_t v;
            if (read_small_int(value, v)) {
                if constexpr (RoomSink<S>) {
                    std::uint8_t* out = sink.room(max_head_len);
                    sink.advance(static_cast<std::size_t>(int_at(out, v, options) - out));
                    return true;
                }
                return settle(encode_int(v, sink, options), error);
            }
        } else if (PyTypesCmp::is(value, types.string_type) && PyUnicode_IS_COMPACT_ASCII(value)) {
            const std::string_view text = ascii_text(value);
            if constexpr (RoomSink<S>) {
                if (uncompressed_text(text.size(), options)) {
                    std::uint8_t* out = sink.room(max_head_len + text.size());
                    sink.advance(static_cast<std::size_t>(text_at(out, text, options, value) - out));
                    return true;
                }
                // A text tried compressed is rare and slow anyway: written out of line, so that
                // the container's frame (one per nesting level) holds no Status for it.
                return write_ascii_text(value, sink, options, error);
            } else {
                return settle(encode_string(text, sink, options, value), error);
            }
        } else if constexpr (RoomSink<S>) {
            // The three singletons are one byte each.
            if (value == Py_None || value == Py_True || value == Py_False) {
                *sink.room(1) = tag_byte(value == Py_None   ? Variant::NONE
                                         : value == Py_True ? Variant::TRUE
                                                            : Variant::FALSE);
                sink.advance(1);
                return true;
            }
        }
    }
    return encode(value, sink, level, options, types, error);
}

}  // namespace quillbin::enc
