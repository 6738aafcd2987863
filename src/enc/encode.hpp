// The recursive dispatcher: the depth rule, then the writer chosen by the value's exact type.
#pragma once

#include <Python.h>

#include <climits>
#include <cstdint>
#include <string_view>

#include "enc/container_writers.hpp"
#include "enc/datetime_writer.hpp"
#include "enc/element_writer.hpp"
#include "enc/encode_fwd.hpp"
#include "enc/number_writers.hpp"
#include "enc/text_writers.hpp"
#include "utils/python/py_error.hpp"

namespace quillbin::enc {

namespace encode_detail {

static_assert(sizeof(long) == sizeof(std::int64_t), "int values are read as a 64-bit long");

// Each writer runs out of line, behind a wrapper that settles its Status, so that the frame of
// `encode` (one per nesting level) carries none of their locals.

template <ByteSink S>
[[gnu::noinline]] bool write_tag(S& sink, Variant tag, Error& error) {
    return settle(put_tag(sink, tag), error);
}

template <ByteSink S>
[[gnu::noinline]] bool write_py_int(PyObject* value, S& sink, Options& options, Error& error) {
    std::int64_t small = 0;
    if (read_small_int(value, small)) return settle(encode_int(small, sink, options), error);
    const long v = PyLong_AsLong(value);
    if (v == -1 && PyErr_Occurred()) {
        error = capture_python_error();
        return false;
    }
    if (v == LONG_MIN) {
        error = Error::make(ErrorKind::OverflowError, "[MIN] Integer is out of bounds");
        return false;
    }
    return settle(encode_int(v, sink, options), error);
}

template <ByteSink S>
[[gnu::noinline]] bool write_py_float(PyObject* value, S& sink, Options& options, Error& error) {
    return settle(encode_float(PyFloat_AS_DOUBLE(value), sink, options), error);
}

template <ByteSink S>
[[gnu::noinline]] bool write_py_str(PyObject* value, S& sink, Options& options, Error& error) {
    if (PyUnicode_IS_COMPACT_ASCII(value)) return settle(encode_string(ascii_text(value), sink, options, value), error);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (!utf8) {
        error = capture_python_error();
        return false;
    }
    return settle(encode_string(std::string_view(utf8, static_cast<std::size_t>(size)), sink, options, value), error);
}

template <ByteSink S>
[[gnu::noinline]] bool write_py_bytes(PyObject* value, S& sink, Error& error) {
    const std::string_view bytes(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
    return settle(encode_bytes(bytes, sink), error);
}

// The one writer that runs Python code of its own (a tzinfo's methods; a sink may run more in
// its appends), which could drop the last other reference to the value: it holds one of its
// own meanwhile.
template <ByteSink S>
[[gnu::noinline]] bool write_datetime(PyObject* value, S& sink, Options& options, ModuleState& state,
                                      Error& error) {
    const PyRef hold = PyRef::borrow(value);
    return settle(encode_datetime(value, sink, options, state), error);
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
bool encode(PyObject* value, S& sink, std::uint32_t level, Options& options, const PyTypesCmp& types,
            Error& error) {
    using namespace encode_detail;
    if (level > options.depth_limit) [[unlikely]]
        return too_deep(error);
    // The commonest types first; the order is free, an exact type matches one test only.
    if (PyTypesCmp::is(value, types.string_type)) return write_py_str(value, sink, options, error);
    if (PyTypesCmp::is(value, types.int_type)) return write_py_int(value, sink, options, error);
    if (PyTypesCmp::is(value, types.float_type)) return write_py_float(value, sink, options, error);
    if (PyTypesCmp::is(value, types.dict_type)) return encode_dict(value, level + 1, sink, options, types, error);
    if (PyTypesCmp::is(value, types.list_type)) return encode_list(value, level + 1, sink, options, types, error);
    if (PyTypesCmp::is(value, types.bool_type))
        return write_tag(sink, value == Py_True ? Variant::TRUE : Variant::FALSE, error);
    if (PyTypesCmp::is(value, types.none_type)) return write_tag(sink, Variant::NONE, error);
    if (PyTypesCmp::is(value, types.datetime_type)) return write_datetime(value, sink, options, *types.state, error);
    if (PyTypesCmp::is(value, types.tuple_type)) return encode_tuple(value, level + 1, sink, options, types, error);
    if (PyTypesCmp::is(value, types.bytes_type)) return write_py_bytes(value, sink, error);
    if (PyTypesCmp::is(value, types.set_type)) return encode_set(value, level + 1, sink, options, types, error);
    return unsupported(value, error);
}

}  // namespace quillbin::enc
