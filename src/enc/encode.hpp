// The recursive dispatcher: the depth rule, then the writer chosen by the value's exact type.
#pragma once

#include <Python.h>

#include <climits>
#include <cstdint>
#include <string_view>

#include "enc/container_writers.hpp"
#include "enc/datetime_writer.hpp"
#include "enc/element_writer.hpp"
#include "enc/walk.hpp"
#include "enc/number_writers.hpp"
#include "enc/text_writers.hpp"
#include "utils/python/py_error.hpp"

namespace quillbin::enc {

namespace encode_detail {

static_assert(sizeof(long) == sizeof(std::int64_t), "int values are read as a 64-bit long");

// Each writer runs out of line, so that the frame of `encode` (one per nesting level) carries
// none of their locals.

template <ByteSink S>
[[gnu::noinline]] bool write_singleton(Walk<S>& walk, Variant tag) {
    return write_head(walk, [tag](std::uint8_t* out) __attribute__((always_inline)) { return tag_at(out, tag_byte(tag)); });
}

template <ByteSink S>
[[gnu::noinline]] bool write_py_int(Walk<S>& walk, PyObject* value) {
    std::int64_t small = 0;
    if (read_small_int(value, small)) return write_int(walk, small);
    const long v = PyLong_AsLong(value);
    if (v == -1 && PyErr_Occurred()) {
        walk.error = capture_python_error();
        return false;
    }
    if (v == LONG_MIN) {
        walk.error = Error::make(ErrorKind::OverflowError, "[MIN] Integer is out of bounds");
        return false;
    }
    return write_int(walk, v);
}

template <ByteSink S>
[[gnu::noinline]] bool write_py_float(Walk<S>& walk, PyObject* value) {
    return write_float(walk, PyFloat_AS_DOUBLE(value));
}

template <ByteSink S>
[[gnu::noinline]] bool write_py_str(Walk<S>& walk, PyObject* value) {
    if (PyUnicode_IS_COMPACT_ASCII(value)) return write_text(walk, ascii_text(value), value);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (!utf8) {
        walk.error = capture_python_error();
        return false;
    }
    return write_text(walk, std::string_view(utf8, static_cast<std::size_t>(size)), value);
}

// The one writer that runs Python code of its own (a tzinfo's methods; a sink may run more in
// its appends), which could drop the last other reference to the value: it holds one of its
// own meanwhile. A UTC datetime is read before anything runs, and not used after.
template <ByteSink S>
[[gnu::noinline]] bool write_datetime(Walk<S>& walk, PyObject* value) {
    if (const std::optional<double> utc = utc_timestamp(value, *walk.types.state)) return write_utc_datetime(walk, *utc);
    const PyRef hold = PyRef::borrow(value);
    return encode_datetime(walk, value);
}

[[gnu::noinline]] inline bool unsupported(PyObject* value, Error& error) {
    error = Error::make(ErrorKind::AttributeError, "Unsupported type-" + type_name(Py_TYPE(value)));
    return false;
}

[[gnu::noinline]] inline bool too_deep(Error& error) {
    error = Error::value("Depth exceeded maximum");
    return false;
}

}  // namespace encode_detail

template <ByteSink S>
bool encode(Walk<S>& walk, PyObject* value, std::uint32_t level) {
    using namespace encode_detail;
    if (level > walk.options.depth_limit) [[unlikely]]
        return too_deep(walk.error);
    // The commonest types first; the order is free, an exact type matches one test only.
    const PyTypesCmp& types = walk.types;
    if (PyTypesCmp::is(value, types.string_type)) return write_py_str(walk, value);
    if (PyTypesCmp::is(value, types.int_type)) return write_py_int(walk, value);
    if (PyTypesCmp::is(value, types.float_type)) return write_py_float(walk, value);
    if (PyTypesCmp::is(value, types.dict_type)) return encode_dict(walk, value, level + 1);
    if (PyTypesCmp::is(value, types.list_type)) return encode_list(walk, value, level + 1);
    if (PyTypesCmp::is(value, types.bool_type)) return write_singleton(walk, value == Py_True ? Variant::TRUE : Variant::FALSE);
    if (PyTypesCmp::is(value, types.none_type)) return write_singleton(walk, Variant::NONE);
    if (PyTypesCmp::is(value, types.datetime_type)) return write_datetime(walk, value);
    if (PyTypesCmp::is(value, types.tuple_type)) return encode_tuple(walk, value, level + 1);
    if (PyTypesCmp::is(value, types.bytes_type))
        return write_bytes(walk, std::string_view(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value))));
    if (PyTypesCmp::is(value, types.set_type)) return encode_set(walk, value, level + 1);
    return unsupported(value, walk.error);
}

}  // namespace quillbin::enc
