// Building datetime values through the interpreter's datetime C API (the decoder's side).
// Every function returns a new reference, or nullptr with the interpreter's exception set. The
// datetime C API and the zone class come from the module state of the call.
#pragma once

#include <Python.h>

#include "utils/python/module_state.hpp"
#include "utils/python/py_ref.hpp"

#include <array>
#include <cstdint>

namespace quillbin::dec {

// datetime.datetime.fromtimestamp(timestamp, None): a naive datetime in local time.
PyObject* naive_datetime(ModuleState& state, double timestamp);
// The datetimes of one decode call, which usually meets the same few zones again and again:
// the timezone made for an offset and the ZoneInfo got for a key object are kept for the rest
// of the call (both are immutable, and ZoneInfo hands out one object per key anyway), and a
// timestamp in the ordinary range is taken apart here instead of through fromtimestamp, with
// the same rounding; anything else goes through fromtimestamp itself.
class DatetimeMaker {
public:
    explicit DatetimeMaker(ModuleState& state) noexcept : state_(state) {}
    DatetimeMaker(const DatetimeMaker&) = delete;
    DatetimeMaker& operator=(const DatetimeMaker&) = delete;

    PyObject* naive(double timestamp) { return naive_datetime(state_, timestamp); }
    PyObject* with_offset(double timestamp, std::int64_t offset_seconds);
    PyObject* with_zone(double timestamp, PyObject* key);

private:
    static constexpr std::size_t memo_size = 8;
    struct OffsetZone {
        std::int64_t offset;
        PyRef zone;
    };
    struct KeyZone {
        PyRef key;
        PyRef zone;
        PyRef fromutc;  // the zone's bound fromutc, looked up once
    };
    ModuleState& state_;
    std::array<OffsetZone, memo_size> offsets_{};
    std::array<KeyZone, memo_size> keys_{};
    std::size_t offset_count_ = 0;
    std::size_t key_count_ = 0;
};

}  // namespace quillbin::dec
