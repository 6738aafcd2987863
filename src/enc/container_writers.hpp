// Writers of lists, tuples, sets and dicts: the tag and count from the size at the start, then
// every element through the dispatcher at the element level. Python code run while an element
// is written (a tzinfo's methods) may change a list, set or dict under the walk; the writers
// then stop with a RuntimeError rather than write a count that disagrees with the elements.
//
// Lifetimes: every container writer holds a reference to its own container, and the datetime
// writer to its datetime, for as long as they run; no other writer runs Python code. So an
// element taken from a container needs no reference of its own while it is written, except a
// dict value whose key could run Python code before the value is reached.
#pragma once

#include <Python.h>

#include <cstdint>

#include "enc/element_writer.hpp"
#include "enc/encode_fwd.hpp"
#include "enc/sink_writes.hpp"
#include "module/py_error.hpp"
#include "module/py_ref.hpp"

namespace quillbin::enc {

namespace container_detail {

inline constexpr Py_ssize_t max_short_list = 10;

// The container's head: its tag alone, or the tag and the varint of the count.
template <ByteSink S>
[[gnu::noinline]] bool put_head_out_of_line(S& sink, std::uint8_t tag, bool with_count, Py_ssize_t count,
                                            Error& error) {
    if (!with_count) return settle(put_byte(sink, tag), error);
    return settle(put_tag_varint(sink, tag, static_cast<std::uint64_t>(count)), error);
}

// In the room of a sink that lends it (and cannot fail), inline; otherwise out of line.
template <ByteSink S>
[[gnu::always_inline]] inline bool put_head(S& sink, std::uint8_t tag, bool with_count, Py_ssize_t count,
                                            Error& error) {
    if constexpr (RoomSink<S>) {
        std::uint8_t* out = sink.room(max_head_len);
        const std::uint8_t* end = with_count ? tag_varint_at(out, tag, static_cast<std::uint64_t>(count))
                                             : (*out = tag, out + 1);
        sink.advance(static_cast<std::size_t>(end - out));
        return true;
    }
    return put_head_out_of_line(sink, tag, with_count, count, error);
}

[[gnu::noinline]] inline bool changed(const char* message, Error& error) {
    error = Error::make(ErrorKind::RuntimeError, message);
    return false;
}

// Keys whose writing runs no Python code.
inline bool inert_key(PyObject* key, const PyTypesCmp& types) noexcept {
    return PyTypesCmp::is(key, types.string_type) || PyTypesCmp::is(key, types.int_type) ||
           PyTypesCmp::is(key, types.float_type) || PyTypesCmp::is(key, types.none_type) ||
           PyTypesCmp::is(key, types.bool_type) || PyTypesCmp::is(key, types.bytes_type);
}

[[gnu::noinline]] inline bool raised(Error& error) {
    error = capture_python_error();
    return false;
}

}  // namespace container_detail

template <ByteSink S>
[[gnu::noinline]] bool encode_list(PyObject* list, std::uint32_t level, S& sink, Options& options,
                                   const PyTypesCmp& types, Error& error) {
    using namespace container_detail;
    const PyRef hold = PyRef::borrow(list);
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) return put_head(sink, tag_byte(Variant::EMPTY_LIST), false, 0, error);
    const bool ok = n <= max_short_list
                        ? put_head(sink, static_cast<std::uint8_t>(tag_byte(Variant::SHORT_LIST_1) + n - 1), false, 0, error)
                        : put_head(sink, tag_byte(Variant::LIST), true, n, error);
    if (!ok) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!encode_element(PyList_GET_ITEM(list, i), sink, level, options, types, error)) return false;
        if (PyList_GET_SIZE(list) != n) [[unlikely]]
            return changed("list changed size during iteration", error);
    }
    return true;
}

template <ByteSink S>
[[gnu::noinline]] bool encode_tuple(PyObject* tuple, std::uint32_t level, S& sink, Options& options,
                                    const PyTypesCmp& types, Error& error) {
    using namespace container_detail;
    const PyRef hold = PyRef::borrow(tuple);
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    if (n == 0) return put_head(sink, tag_byte(Variant::EMPTY_TUPLE), false, 0, error);
    const bool ok = n >= 2 && n <= 5
                        ? put_head(sink, static_cast<std::uint8_t>(tag_byte(Variant::SHORT_TUPLE_2) + n - 2), false, 0, error)
                        : put_head(sink, tag_byte(Variant::TUPLE), true, n, error);
    if (!ok) return false;
    // A tuple cannot change and owns its items, so they are used as they are.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!encode_element(PyTuple_GET_ITEM(tuple, i), sink, level, options, types, error)) return false;
    return true;
}

template <ByteSink S>
[[gnu::noinline]] bool encode_set(PyObject* set, std::uint32_t level, S& sink, Options& options,
                                  const PyTypesCmp& types, Error& error) {
    using namespace container_detail;
    const PyRef hold = PyRef::borrow(set);
    const Py_ssize_t n = PySet_GET_SIZE(set);
    if (n == 0) return put_head(sink, tag_byte(Variant::EMPTY_SET), false, 0, error);
    if (!put_head(sink, tag_byte(Variant::SET), true, n, error)) return false;
    const PyRef iter = PyRef::steal(PyObject_GetIter(set));
    if (!iter) return raised(error);
    Py_ssize_t produced = 0;
    for (;;) {
        PyObject* next = nullptr;
        const int got = PyIter_NextItem(iter.get(), &next);
        if (got < 0) return raised(error);
        if (got == 0) break;
        const PyRef item = PyRef::steal(next);
        // The iterator itself catches a change of size; replaced members can still make it
        // yield more or fewer than counted.
        if (++produced > n) [[unlikely]]
            return changed("set changed during iteration", error);
        if (!encode_element(item.get(), sink, level, options, types, error)) return false;
    }
    if (produced != n) [[unlikely]]
        return changed("set changed during iteration", error);
    return true;
}

template <ByteSink S>
[[gnu::noinline]] bool encode_dict(PyObject* dict, std::uint32_t level, S& sink, Options& options,
                                   const PyTypesCmp& types, Error& error) {
    using namespace container_detail;
    const PyRef hold = PyRef::borrow(dict);
    const Py_ssize_t n = PyDict_GET_SIZE(dict);
    if (n == 0) return put_head(sink, tag_byte(Variant::EMPTY_DICT), false, 0, error);
    if (!put_head(sink, tag_byte(Variant::DICT), true, n, error)) return false;
    Py_ssize_t pos = 0;
    Py_ssize_t produced = 0;
    PyObject* raw_key = nullptr;
    PyObject* raw_value = nullptr;
    while (PyDict_Next(dict, &pos, &raw_key, &raw_value)) {
        if (++produced > n) [[unlikely]]
            return changed("dictionary keys changed during iteration", error);
        if (inert_key(raw_key, types)) {
            if (!encode_element(raw_key, sink, level, options, types, error)) return false;
            if (!encode_element(raw_value, sink, level, options, types, error)) return false;
        } else {
            const PyRef value = PyRef::borrow(raw_value);
            if (!encode_element(raw_key, sink, level, options, types, error)) return false;
            if (!encode_element(value.get(), sink, level, options, types, error)) return false;
        }
        if (PyDict_GET_SIZE(dict) != n) [[unlikely]]
            return changed("dictionary changed size during iteration", error);
    }
    if (produced != n) [[unlikely]]
        return changed("dictionary keys changed during iteration", error);
    return true;
}

}  // namespace quillbin::enc
