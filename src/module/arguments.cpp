/*
 * Turns the raw arguments of a Python call into C++ values in two stages. The binder first places
 * each argument, positional or keyword, in the slot of its parameter as a borrowed reference; the
 * converters then take one object each. The two stages share only the interpreter's current
 * exception: a helper that fails leaves it set, and the converter adds the parameter's name as a
 * note before returning nullopt. Byte arguments are either viewed in the caller's object or
 * copied, so a view lasts only while that object is held.
 */
#include "module/arguments.hpp"

#include <climits>
#include <new>
#include <stdexcept>
#include <string>

#include "utils/python/py_error.hpp"

namespace quillbin {
namespace {

std::string call_name(const FunctionSpec& spec) { return std::string(spec.name) + "()"; }

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string join_names(const std::string* names, int n) {
    // With three names the comma precedes both separators: ", " at i = 1 and ", and " at i = 2.
    // With two there is no comma, only " and ".
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            if (n > 2) out += ",";
            out += (i == n - 1) ? " and " : " ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

}  // namespace

void add_param_note(const char* param) {
    // Takes the exception out of the interpreter, because the calls below must not run with one
    // set. The reference is owned here until PyErr_SetRaisedException takes it back.
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", param));
    if (note) {
        PyRef r = PyRef::steal(PyObject_CallMethod(exc, "add_note", "O", note.get()));
        // A note that cannot be attached is dropped, so that its own error does not replace the
        // one being reported.
        if (!r) PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
}

namespace {

// T appears only in the return type, so callers must name it. An exception must already be set, or
// no note is added.
template <class T>
std::optional<T> failed(const char* param) {
    add_param_note(param);
    return std::nullopt;
}

// Both bounds are inclusive. -1 is also a legitimate value, so only a pending exception marks it
// as a failure. For 0 to 255, 256 fails the range test here, while an int too large for long
// already fails in PyLong_AsLong.
std::optional<long> as_long_in(PyObject* o, long lo, long hi) {
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    if (v < lo || v > hi) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return v;
}

// Items between two looks at pending signals while a sequence is copied.
constexpr Py_ssize_t items_between_signal_checks = 4096;

// Copies a sequence of ints into `out`. The whole length is reserved up front, so a length
// that cannot be had fails before any item is read; a long copy runs the signal handlers every
// few thousand items, so that Ctrl-C stops it. Throws std::bad_alloc.
bool append_sequence_bytes(PyObject* o, MiVector<std::uint8_t>& out) {
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0) return false;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The first check comes at i = 4095 and the next at 8191, so a shorter sequence pays for
        // none.
        if (i % items_between_signal_checks == items_between_signal_checks - 1 && PyErr_CheckSignals() < 0)
            return false;
        // Fetching an item can run Python code that resizes the sequence. If it shrank, this
        // raises IndexError; items added past the first n are not read.
        PyRef item = PyRef::steal(PySequence_GetItem(o, i));
        if (!item) return false;
        auto v = as_long_in(item.get(), 0, 255);
        if (!v) return false;
        out.push_back(static_cast<std::uint8_t>(*v));
    }
    return true;
}

// The private copy of a buffer argument; false with the exception set (MemoryError when the
// copy cannot be had).
bool copy_sequence(PyObject* o, MiVector<std::uint8_t>& out) {
    // The critical section macros open and close a block, so the outcome is carried out in this
    // flag and MemoryError is raised only after the section has ended.
    bool copied = false;
    if (PyByteArray_Check(o)) {
        // Without the interpreter lock another thread could resize the bytearray meanwhile; the
        // critical section (nothing on a build with the lock) keeps it still. No exception may
        // leave the section.
        Py_BEGIN_CRITICAL_SECTION(o);
        try {
            auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
            out.assign(p, p + PyByteArray_GET_SIZE(o));
            copied = true;
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        Py_END_CRITICAL_SECTION();
    } else {
        try {
            // A false from here already has its exception set. Only a failed allocation falls
            // through to PyErr_NoMemory.
            return append_sequence_bytes(o, out);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    if (!copied) PyErr_NoMemory();
    return copied;
}

// Raises the TypeError naming every parameter left without a value; returns false.
[[gnu::cold]] bool missing_arguments(const FunctionSpec& spec, PyObject* const* out) {
    std::string missing[max_params];
    int nmissing = 0;
    for (int i = 0; i < spec.count; ++i)
        if (!out[i]) missing[nmissing++] = spec.params[i];
    PyErr_Format(PyExc_TypeError, "%s missing %d required positional %s: %s", call_name(spec).c_str(), nmissing,
                 nmissing == 1 ? "argument" : "arguments", join_names(missing, nmissing).c_str());
    return false;
}

}  // namespace

bool bind_arguments(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out) {
    if (nargs == spec.count && !kwnames) {  // the common call: every argument by position
        for (int i = 0; i < spec.count; ++i) out[i] = args[i];
        return true;
    }
    // Null marks a parameter without a value; the duplicate and missing checks below rely on it.
    for (int i = 0; i < spec.count; ++i) out[i] = nullptr;
    // Must precede the copy, which would otherwise write past the spec.count slots of out.
    if (nargs > spec.count) {
        PyErr_Format(PyExc_TypeError, "%s takes %d positional arguments but %zd %s given",
                     call_name(spec).c_str(), spec.count, nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    // Keyword values follow the positional ones in args, in the order of kwnames. For f(1, b=2),
    // nargs is 1 and the value of b is args[1].
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int i = 0; i < spec.count; ++i) {
            if (PyUnicode_EqualToUTF8(key, spec.params[i])) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                         call_name(spec).c_str(), key);
            return false;
        }
        // The slot was filled by position or by an earlier keyword.
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                         call_name(spec).c_str(), spec.params[slot]);
            return false;
        }
        out[slot] = args[nargs + k];
    }
    for (int i = 0; i < spec.count; ++i)
        if (!out[i]) return missing_arguments(spec, out);
    return true;
}

std::optional<std::uint8_t> to_byte(PyObject* o, const char* param) {
    auto v = as_long_in(o, 0, 255);
    if (!v) return failed<std::uint8_t>(param);
    return static_cast<std::uint8_t>(*v);
}

std::optional<std::int32_t> to_int32(PyObject* o, const char* param) {
    auto v = as_long_in(o, INT32_MIN, INT32_MAX);
    if (!v) return failed<std::int32_t>(param);
    return static_cast<std::int32_t>(*v);
}

std::optional<std::int64_t> to_int64(PyObject* o, const char* param) {
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) return failed<std::int64_t>(param);
    return static_cast<std::int64_t>(v);
}

std::optional<std::uint64_t> to_uint64(PyObject* o, const char* param) {
    // PyLong_AsUnsignedLongLong does not call __index__, so other integer-like objects are
    // converted first. A negative value raises OverflowError below.
    PyRef index = PyLong_Check(o) ? PyRef::borrow(o) : PyRef::steal(PyNumber_Index(o));
    if (!index) return failed<std::uint64_t>(param);
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return failed<std::uint64_t>(param);
    return static_cast<std::uint64_t>(v);
}

std::optional<double> to_double(PyObject* o, const char* param) {
    // An exact float is read directly and cannot fail; anything else may run __float__ or
    // __index__.
    double v = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return failed<double>(param);
    return v;
}

std::optional<ByteArg> to_byte_sequence(PyObject* o, const char* param) {
    ByteArg arg;
    if (PyBytes_Check(o)) {
        arg.shared = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                      static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
        arg.in_place = true;
        return arg;
    }
    if (PyByteArray_Check(o)) {
        if (!copy_sequence(o, arg.bytes)) return failed<ByteArg>(param);
        return arg;
    }
    // A str also passes the sequence check below, so it is refused first; otherwise an empty one
    // would be accepted as no bytes.
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError,
                        "a 'str' cannot be taken as a byte sequence; pass bytes, bytearray or a "
                        "sequence of ints");
        return failed<ByteArg>(param);
    }
    if (!PySequence_Check(o)) {
        raise_error(not_instance_error(o, "Sequence"));
        return failed<ByteArg>(param);
    }
    if (!copy_sequence(o, arg.bytes)) return failed<ByteArg>(param);
    return arg;
}

std::optional<std::span<const std::uint8_t>> to_bytes_view(PyObject* o, const char* param) {
    if (!PyBytes_Check(o)) {
        raise_error(not_instance_error(o, "bytes"));
        return failed<std::span<const std::uint8_t>>(param);
    }
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                                         static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

}  // namespace quillbin

namespace quillbin {

std::optional<BufferArg> to_buffer(PyObject* o, const char* param) {
    BufferArg arg;
    if (PyObject_GetBuffer(o, &arg.view_, PyBUF_SIMPLE) < 0) return failed<BufferArg>(param);
    // Set only once the export is held, so that a failed request releases nothing. Returning arg
    // moves this duty to the result.
    arg.held_ = true;
    return arg;
}

}  // namespace quillbin
