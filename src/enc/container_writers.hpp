// Writers of lists, tuples, sets and dicts: the tag and count from the size at the start, then
// every element through the dispatcher at the element level. Python code run while an element
// is written may change a list, set or dict under the walk; the writers then stop with a
// RuntimeError rather than write a count that disagrees with the elements.
//
// Lifetimes. Python code runs in the middle of a walk in a datetime's tzinfo methods (any
// sink) and in every append of a sink that calls out (packf's write(), see PythonCallingSink).
// Every container writer holds a reference to its own container, and the datetime writer to
// its datetime, for as long as they run; a tuple owns its items, and a set's iterator hands out
// new references. For a sink that calls out, each list item and dict key and value is held
// while it is written: such a sink reads the text or bytes it is given across write() calls,
// which may drop the element from its container. For the in-memory sink only the datetime
// writer runs Python code, so an element is used borrowed there, except a dict value whose key
// could run Python code before the value is reached. A free-threaded build holds every element
// and reads lists and dicts in a critical section of the container, as another thread may
// change them at any time. An element is released before the container's size is checked
// again: the release can run a finalizer, which could change the container.
#pragma once

#include <Python.h>

#include <cstdint>

#include "enc/element_writer.hpp"
#include "enc/sink_writes.hpp"
#include "enc/walk.hpp"
#include "utils/python/py_error.hpp"
#include "utils/python/py_ref.hpp"

namespace quillbin::enc {

namespace container_detail {

inline constexpr Py_ssize_t max_short_list = 10;

// The container's head: its tag alone, or the tag and the varint of the count. Inline into the
// room of a sink that lends it (and cannot fail), otherwise out of line.
template <ByteSink S>
[[gnu::always_inline]] inline bool write_container_head(Walk<S>& walk, std::uint8_t tag, bool with_count,
                                                        Py_ssize_t count) {
    auto head = [tag, with_count, count](std::uint8_t* out) __attribute__((always_inline)) {
        return with_count ? tag_varint_at(out, tag, static_cast<std::uint64_t>(count)) : tag_at(out, tag);
    };
    if constexpr (RoomSink<S>) return write_head(walk, head);
    return write_head_out_of_line(walk, head);
}

[[gnu::noinline]] inline bool changed(const char* message, Error& error) {
    error = Error::make(ErrorKind::RuntimeError, message);
    return false;
}

// Keys whose writing runs no Python code (into a sink that runs none itself).
inline bool inert_key(PyObject* key, const PyTypesCmp& types) noexcept {
    return PyTypesCmp::is(key, types.string_type) || PyTypesCmp::is(key, types.int_type) ||
           PyTypesCmp::is(key, types.float_type) || PyTypesCmp::is(key, types.none_type) ||
           PyTypesCmp::is(key, types.bool_type) || PyTypesCmp::is(key, types.bytes_type);
}

[[gnu::noinline]] inline bool raised(Error& error) {
    error = capture_python_error();
    return false;
}

// Whether list items and dict entries are held by strong references while they are written.
template <ByteSink S>
inline constexpr bool holds_elements =
#ifdef Py_GIL_DISABLED
    true;
#else
    PythonCallingSink<S>;
#endif

// Item i of `list` as a new reference, or null when the list is no longer that long (only
// another thread can shorten it between the size check after the last item and here).
inline PyRef list_item(PyObject* list, Py_ssize_t i) {
    PyRef item;
    Py_BEGIN_CRITICAL_SECTION(list);
    if (i < PyList_GET_SIZE(list)) item = PyRef::borrow(PyList_GET_ITEM(list, i));
    Py_END_CRITICAL_SECTION();
    return item;
}

// Whether runs of floats or of remembered texts in a list or tuple are written by
// write_float_run and write_text_run: into a sink that lends room, while no other thread can
// change the container.
template <ByteSink S>
inline constexpr bool room_runs =
#ifdef Py_GIL_DISABLED
    false;
#else
    RoomSink<S> || LendingSink<S>;
#endif

// The room a run of items writes into, each item taking at most `per_item` bytes: where it
// starts, with `last` set to the last place an item may start; null when a sink that lends
// room only while it has some has less than `per_item` bytes left.
template <ByteSink S>
[[gnu::always_inline]] inline std::uint8_t* run_room(Walk<S>& walk, std::size_t per_item, const std::uint8_t*& last) {
    std::uint8_t* start;
    if constexpr (RoomSink<S>) {
        start = walk.sink.room(per_item);
    } else {
        start = walk.sink.try_room(per_item);
        if (!start) return nullptr;
    }
    last = start + (walk.sink.spare() - per_item);
    return start;
}

// Writes items[i], items[i + 1], ... while they are floats, straight into the room the sink
// has without growing or sending, and returns the index of the first item not written (one
// that is not a float, or the first that found less than max_head_len bytes of room). The
// position is kept in a register: written one element at a time, it went through the sink's
// fields in memory between elements, as a store through the output pointer may change them.
// No Python code runs here, so the container cannot change under the run.
template <ByteSink S>
[[gnu::always_inline]] inline Py_ssize_t write_float_run(Walk<S>& walk, PyObject* const* items, Py_ssize_t i,
                                                         Py_ssize_t n) {
    const std::uint8_t* last = nullptr;
    std::uint8_t* const start = run_room(walk, max_head_len, last);
    if (!start) return i;
    PyTypeObject* const float_type = walk.types.float_type;
    std::uint8_t* out = start;
    for (; i < n && out <= last; ++i) {
        PyObject* const item = items[i];
        if (!PyTypesCmp::is(item, float_type)) break;
        out = float_at(out, PyFloat_AS_DOUBLE(item), walk.options);
    }
    walk.sink.advance(static_cast<std::size_t>(out - start));
    return i;
}

// Writes items[i], items[i + 1], ... while each is a text object met before in the call whose
// form the memo kept, straight into the room the sink has, and returns the index of the first
// item not written (as write_float_run does, the position stays in a register). An item is
// looked up by its address alone, before its object is read: the memo holds a reference to
// every str it knows, so an address it knows is still that str, and a str does not change.
// In a column drawn from a few hundred words, the objects themselves are then never touched.
template <ByteSink S>
[[gnu::always_inline]] inline Py_ssize_t write_text_run(Walk<S>& walk, PyObject* const* items, Py_ssize_t i,
                                                        Py_ssize_t n) {
    const std::uint8_t* last = nullptr;
    std::uint8_t* const start = run_room(walk, IdentityMemo::form_room, last);
    if (!start) return i;
    std::uint8_t* out = start;
    for (; i < n && out <= last; ++i) {
        const IdentityMemo::Entry* const known = walk.options.remembered_string_in_run(items[i]);
        if (!known || known->form_size == 0) break;
        out = remembered_form_at(out, *known, walk.options);
    }
    walk.sink.advance(static_cast<std::size_t>(out - start));
    return i;
}

// When a container's loop tries write_text_run: in a container of at least min_items items,
// at every item while runs find texts, and after a try that wrote nothing (the item is no
// text the memo kept, or the memo is still empty) only after twice as many items as the time
// before, up to every 64th. A column of other values, or of texts that do not repeat, then
// pays next to nothing for the tries, and a small container (a record's list of two or three
// values) nothing at all.
struct TextRunTries {
    static constexpr Py_ssize_t min_items = 8;
    static constexpr Py_ssize_t widest_gap = 64;
    explicit TextRunTries(Py_ssize_t n) noexcept : next(n < min_items ? n : 0) {}
    Py_ssize_t next;
    Py_ssize_t gap = 1;
    bool due(Py_ssize_t i) const noexcept { return i >= next; }
    // The try at item i of a container whose items sit at nesting level `level`: returns the
    // first item left to the element writer (i itself when the try wrote nothing, or when the
    // items are past the depth limit, which the element writer then reports).
    template <ByteSink S>
    [[gnu::always_inline]] Py_ssize_t write(Walk<S>& walk, PyObject* const* items, Py_ssize_t i, Py_ssize_t n,
                                            std::uint32_t level) {
        // The first item is looked up before any room is taken: most tries that write nothing
        // stop there.
        const IdentityMemo::Entry* const first = walk.options.remembered_string(items[i]);
        const Py_ssize_t stop = first && first->form_size != 0 && level <= walk.options.depth_limit
                                    ? write_text_run(walk, items, i, n)
                                    : i;
        if (stop != i) {
            gap = 1;
        } else {
            next = i + gap;
            gap = gap < widest_gap ? gap * 2 : widest_gap;
        }
        return stop;
    }
};

// The dict's next entry as new references; false at the end.
inline bool next_entry(PyObject* dict, Py_ssize_t& pos, PyRef& key, PyRef& value) {
    bool found = false;
    Py_BEGIN_CRITICAL_SECTION(dict);
    PyObject* raw_key = nullptr;
    PyObject* raw_value = nullptr;
    if (PyDict_Next(dict, &pos, &raw_key, &raw_value)) {
        key = PyRef::borrow(raw_key);
        value = PyRef::borrow(raw_value);
        found = true;
    }
    Py_END_CRITICAL_SECTION();
    return found;
}

}  // namespace container_detail

template <ByteSink S>
[[gnu::noinline]] bool encode_list(Walk<S>& walk, PyObject* list, std::uint32_t level) {
    using namespace container_detail;
    const PyRef hold = PyRef::borrow(list);
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) return write_container_head(walk, tag_byte(Variant::EMPTY_LIST), false, 0);
    const bool ok = n <= max_short_list
                        ? write_container_head(walk, static_cast<std::uint8_t>(tag_byte(Variant::SHORT_LIST_1) + n - 1), false, 0)
                        : write_container_head(walk, tag_byte(Variant::LIST), true, n);
    if (!ok) return false;
    TextRunTries text_runs(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if constexpr (room_runs<S>) {
            // A sink that calls out may have run write() while the head was handed over, so the
            // size is checked before an item is read (after each element, the loop checks it).
            if (!PythonCallingSink<S> || PyList_GET_SIZE(list) == n) {
                PyObject* const* const items = reinterpret_cast<PyListObject*>(list)->ob_item;
                if (PyTypesCmp::is(items[i], walk.types.float_type)) {
                    if (level <= walk.options.depth_limit) {
                        i = write_float_run(walk, items, i, n);
                        if (i == n) break;  // else item i is written as any other
                    }
                } else if (text_runs.due(i)) {
                    i = text_runs.write(walk, items, i, n, level);
                    if (i == n) break;
                }
            }
        }
        if constexpr (holds_elements<S>) {
            const PyRef item = list_item(list, i);
            if (!item) [[unlikely]]
                return changed("list changed size during iteration", walk.error);
            if (!encode_element(walk, item.get(), level)) return false;
        } else {
            if (!encode_element(walk, PyList_GET_ITEM(list, i), level)) return false;
        }
        if (PyList_GET_SIZE(list) != n) [[unlikely]]
            return changed("list changed size during iteration", walk.error);
    }
    return true;
}

template <ByteSink S>
[[gnu::noinline]] bool encode_tuple(Walk<S>& walk, PyObject* tuple, std::uint32_t level) {
    using namespace container_detail;
    const PyRef hold = PyRef::borrow(tuple);
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    if (n == 0) return write_container_head(walk, tag_byte(Variant::EMPTY_TUPLE), false, 0);
    const bool ok = n >= 2 && n <= 5
                        ? write_container_head(walk, static_cast<std::uint8_t>(tag_byte(Variant::SHORT_TUPLE_2) + n - 2), false, 0)
                        : write_container_head(walk, tag_byte(Variant::TUPLE), true, n);
    if (!ok) return false;
    // A tuple cannot change and owns its items, so they are used as they are.
    TextRunTries text_runs(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if constexpr (room_runs<S>) {
            PyObject* const* const items = reinterpret_cast<PyTupleObject*>(tuple)->ob_item;
            if (PyTypesCmp::is(items[i], walk.types.float_type)) {
                if (level <= walk.options.depth_limit) {
                    i = write_float_run(walk, items, i, n);
                    if (i == n) break;
                }
            } else if (text_runs.due(i)) {
                i = text_runs.write(walk, items, i, n, level);
                if (i == n) break;
            }
        }
        if (!encode_element(walk, PyTuple_GET_ITEM(tuple, i), level)) return false;
    }
    return true;
}

template <ByteSink S>
[[gnu::noinline]] bool encode_set(Walk<S>& walk, PyObject* set, std::uint32_t level) {
    using namespace container_detail;
    const PyRef hold = PyRef::borrow(set);
    const Py_ssize_t n = PySet_GET_SIZE(set);
    if (n == 0) return write_container_head(walk, tag_byte(Variant::EMPTY_SET), false, 0);
    if (!write_container_head(walk, tag_byte(Variant::SET), true, n)) return false;
    const PyRef iter = PyRef::steal(PyObject_GetIter(set));
    if (!iter) return raised(walk.error);
    Py_ssize_t produced = 0;
    for (;;) {
        PyObject* next = nullptr;
        const int got = PyIter_NextItem(iter.get(), &next);
        if (got < 0) return raised(walk.error);
        if (got == 0) break;
        const PyRef item = PyRef::steal(next);
        // The iterator itself catches a change of size; replaced members can still make it
        // yield more or fewer than counted.
        if (++produced > n) [[unlikely]]
            return changed("set changed during iteration", walk.error);
        if (!encode_element(walk, item.get(), level)) return false;
    }
    if (produced != n) [[unlikely]]
        return changed("set changed during iteration", walk.error);
    return true;
}

// The entries of a dict of `n` entries (its head written), each key and value held while written.
template <ByteSink S>
[[gnu::always_inline]] inline bool encode_held_entries(Walk<S>& walk, PyObject* dict, Py_ssize_t n,
                                                       std::uint32_t level) {
    using namespace container_detail;
    Py_ssize_t pos = 0;
    Py_ssize_t produced = 0;
    for (;;) {
        {
            PyRef key;
            PyRef value;
            if (!next_entry(dict, pos, key, value)) break;
            if (++produced > n) [[unlikely]]
                return changed("dictionary keys changed during iteration", walk.error);
            if (!encode_element(walk, key.get(), level)) return false;
            if (!encode_element(walk, value.get(), level)) return false;
        }
        if (PyDict_GET_SIZE(dict) != n) [[unlikely]]
            return changed("dictionary changed size during iteration", walk.error);
    }
    if (produced != n) [[unlikely]]
        return changed("dictionary keys changed during iteration", walk.error);
    return true;
}

template <ByteSink S>
[[gnu::noinline]] bool encode_dict(Walk<S>& walk, PyObject* dict, std::uint32_t level) {
    using namespace container_detail;
    const PyRef hold = PyRef::borrow(dict);
    const Py_ssize_t n = PyDict_GET_SIZE(dict);
    if (n == 0) return write_container_head(walk, tag_byte(Variant::EMPTY_DICT), false, 0);
    if (!write_container_head(walk, tag_byte(Variant::DICT), true, n)) return false;
    if constexpr (holds_elements<S>) return encode_held_entries(walk, dict, n, level);
    Py_ssize_t pos = 0;
    Py_ssize_t produced = 0;
    PyObject* raw_key = nullptr;
    PyObject* raw_value = nullptr;
    while (PyDict_Next(dict, &pos, &raw_key, &raw_value)) {
        if (++produced > n) [[unlikely]]
            return changed("dictionary keys changed during iteration", walk.error);
        if (inert_key(raw_key, walk.types)) {
            if (!encode_element(walk, raw_key, level)) return false;
            if (!encode_element(walk, raw_value, level)) return false;
        } else {
            const PyRef value = PyRef::borrow(raw_value);
            if (!encode_element(walk, raw_key, level)) return false;
            if (!encode_element(walk, value.get(), level)) return false;
        }
        if (PyDict_GET_SIZE(dict) != n) [[unlikely]]
            return changed("dictionary changed size during iteration", walk.error);
    }
    if (produced != n) [[unlikely]]
        return changed("dictionary keys changed during iteration", walk.error);
    return true;
}

}  // namespace quillbin::enc
