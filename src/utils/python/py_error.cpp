/*
 * Converts between Error values and Python exceptions in both directions. An exception the
 * interpreter raised is carried whole inside an Error and comes back as the same object; other
 * kinds are built from their class and message when needed. Raising goes through
 * error_to_exception and consumes the Error, while describing leaves it intact by working on a
 * copy or a borrowed pointer. The functions call the interpreter, so the calling thread must be
 * attached to it.
 */
#include "utils/python/py_error.hpp"

#include <cerrno>
#include <cstring>

namespace quillbin {
namespace {

void release_object(void* p) { Py_XDECREF(static_cast<PyObject*>(p)); }

PyObject* class_for_errno(int err) {
    switch (err) {
        case ENOENT: return PyExc_FileNotFoundError;
        case EPERM:
        case EACCES: return PyExc_PermissionError;
        case ECONNREFUSED: return PyExc_ConnectionRefusedError;
        case ECONNRESET: return PyExc_ConnectionResetError;
        case ECONNABORTED: return PyExc_ConnectionAbortedError;
        case EPIPE: return PyExc_BrokenPipeError;
        case EEXIST: return PyExc_FileExistsError;
        case EAGAIN: return PyExc_BlockingIOError;
        case ENOTDIR: return PyExc_NotADirectoryError;
        case EISDIR: return PyExc_IsADirectoryError;
        case ETIMEDOUT: return PyExc_TimeoutError;
        case EINTR: return PyExc_InterruptedError;
        // MemoryError is not an OSError subclass, so handlers for OSError do not see this one.
        case ENOMEM: return PyExc_MemoryError;
        default: return PyExc_OSError;
    }
}

PyObject* class_for(const Error& err) {
    switch (err.kind) {
        case ErrorKind::ValueError: return PyExc_ValueError;
        case ErrorKind::TypeError: return PyExc_TypeError;
        case ErrorKind::OverflowError: return PyExc_OverflowError;
        case ErrorKind::AttributeError: return PyExc_AttributeError;
        case ErrorKind::OSError: return err.os_errno ? class_for_errno(err.os_errno) : PyExc_OSError;
        case ErrorKind::MemoryError: return PyExc_MemoryError;
        case ErrorKind::UnicodeDecodeError: return PyExc_UnicodeDecodeError;
        case ErrorKind::NotImplementedError: return PyExc_NotImplementedError;
        case ErrorKind::RuntimeError: return PyExc_RuntimeError;
        case ErrorKind::Foreign: break;
    }
    // error_to_exception deals with Foreign before asking for a class, so this is a fallback.
    return PyExc_SystemError;
}

// The text of str object s as UTF-8, each character UTF-8 cannot carry (a lone surrogate)
// replaced by U+FFFD, so the result is always valid UTF-8.
void append_utf8_text(std::string& out, PyObject* s) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) {
        out.append(p, static_cast<std::size_t>(n));
        return;
    }
    // Encoding failed, so the error is dropped and the characters are encoded by hand below.
    PyErr_Clear();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // The replacement U+FFFD takes this branch and becomes the bytes EF BF BD.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

}  // namespace

Error capture_python_error() {
    // Takes the exception and clears the indicator; the reference passes to ForeignError, which
    // drops it through release_object unless it is taken.
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return Error::make(ErrorKind::ValueError, "unknown error");
    return Error::from_foreign(ForeignError(exc, release_object));
}

PyRef error_to_exception(Error&& err) {
    // take empties err, so the reference has one owner; an Error already emptied gives a null
    // PyRef.
    if (err.kind == ErrorKind::Foreign) return PyRef::steal(static_cast<PyObject*>(err.foreign.take()));
    if (err.kind == ErrorKind::UnicodeDecodeError) {
        // This class needs five arguments: encoding, bytes, start, end and reason, so a message
        // alone would not build it.
        return PyRef::steal(PyObject_CallFunction(
            PyExc_UnicodeDecodeError, "sy#nns", "utf-8", err.object.data(),
            static_cast<Py_ssize_t>(err.object.size()), static_cast<Py_ssize_t>(err.start),
            static_cast<Py_ssize_t>(err.end), err.message.c_str()));
    }
    std::string text = err.message;
    // An error number replaces the message: 2 gives "No such file or directory (os error 2)" on
    // Linux.
    if (err.kind == ErrorKind::OSError && err.os_errno)
        text = std::string(std::strerror(err.os_errno)) + " (os error " + std::to_string(err.os_errno) + ")";
    PyRef msg = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!msg) return {};
    // With a single argument OSError does not pick a subclass from the number, which is why
    // class_for chose it.
    return PyRef::steal(PyObject_CallOneArg(class_for(err), msg.get()));
}

PyObject* raise_error(Error&& err) {
    PyRef exc = error_to_exception(std::move(err));
    if (exc) PyErr_SetRaisedException(exc.release());  // on failure the constructor's error stands
    return nullptr;
}

std::string describe_error(const Error& err) {
    std::string out;
    PyObject* exc = nullptr;
    PyRef built;
    if (err.kind == ErrorKind::Foreign) {
        exc = static_cast<PyObject*>(err.foreign.object);
    } else {
        // Error holds a move-only ForeignError and cannot be copied as a whole, so the plain
        // fields are copied one by one.
        Error copy = Error::make(err.kind, err.message);
        copy.os_errno = err.os_errno;
        copy.object = err.object;
        copy.start = err.start;
        copy.end = err.end;
        built = error_to_exception(std::move(copy));
        exc = built.get();
    }
    if (!exc) {
        PyErr_Clear();
        return "SystemError: cannot describe error";
    }
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(exc)));
    PyRef text = PyRef::steal(PyObject_Str(exc));
    auto append = [&out](PyObject* s) { append_utf8_text(out, s); };
    // A name or text that cannot be had is left out, and its exception must not stay pending.
    if (name) append(name.get()); else PyErr_Clear();
    out += ": ";
    if (text) append(text.get()); else PyErr_Clear();
    return out;
}

std::string type_name(PyTypeObject* type) {
    PyRef name = PyRef::steal(PyType_GetName(type));
    const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (!text) {
        PyErr_Clear();
        return type->tp_name;
    }
    // text points into name's object; the std::string is made before name releases it.
    return text;
}

Error not_instance_error(PyObject* obj, const char* expected) {
    std::string name = type_name(Py_TYPE(obj));
    return Error::make(ErrorKind::TypeError, "'" + name + "' object is not an instance of '" + expected + "'");
}

}  // namespace quillbin
