#include "enc/datetime_parts.hpp"

#include <datetime.h>

#include <string>

#include "enc/datetime_capi.hpp"
#include "module/py_error.hpp"

namespace quillbin::enc {
namespace {

// Attribute and method names, interned once for the life of the process.
struct Names {
    PyObject* timestamp;
    PyObject* key;
    PyObject* utcoffset;
};

Result<const Names*> names() {
    static Names n{};
    if (!n.utcoffset) {
        PyRef ts = PyRef::steal(PyUnicode_InternFromString("timestamp"));
        if (!ts) return fail(capture_python_error());
        PyRef key = PyRef::steal(PyUnicode_InternFromString("key"));
        if (!key) return fail(capture_python_error());
        PyRef off = PyRef::steal(PyUnicode_InternFromString("utcoffset"));
        if (!off) return fail(capture_python_error());
        n = Names{ts.release(), key.release(), off.release()};
    }
    return &n;
}

Result<double> call_timestamp(PyObject* value, const Names& n) {
    PyRef ts = PyRef::steal(PyObject_CallMethodNoArgs(value, n.timestamp));
    if (!ts) return fail(capture_python_error());
    if (PyFloat_CheckExact(ts.get())) return PyFloat_AS_DOUBLE(ts.get());
    const double d = PyFloat_AsDouble(ts.get());
    if (d == -1.0 && PyErr_Occurred()) return fail(capture_python_error());
    return d;
}

// str(key); a failing str() is reported as unraisable and replaced by a placeholder text.
Result<PyRef> key_text(PyObject* key) {
    PyRef text = PyRef::steal(PyObject_Str(key));
    if (text) return text;
    PyErr_WriteUnraisable(key);
    const std::string placeholder = "<unprintable " + type_name(Py_TYPE(key)) + " object>";
    text = PyRef::steal(PyUnicode_FromStringAndSize(placeholder.data(), static_cast<Py_ssize_t>(placeholder.size())));
    if (!text) return fail(capture_python_error());
    return text;
}

Result<std::int64_t> utc_offset_seconds(PyObject* tzinfo, const Names& n) {
    auto types = datetime_types();
    if (!types) return fail(std::move(types.error()));
    PyRef delta = PyRef::steal(PyObject_CallMethodOneArg(tzinfo, n.utcoffset, Py_None));
    if (!delta) return fail(capture_python_error());
    if (!PyObject_TypeCheck(delta.get(), types->timedelta)) {
        if (delta.get() == Py_None)
            return fail(Error::make(ErrorKind::TypeError, "'None' is not an instance of 'timedelta'"));
        return fail(not_instance_error(delta.get(), "timedelta"));
    }
    return static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(delta.get())) * 86400 +
           PyDateTime_DELTA_GET_SECONDS(delta.get());
}

}  // namespace

Result<DatetimeParts> read_datetime(PyObject* value) {
    auto n = names();
    if (!n) return fail(std::move(n.error()));
    DatetimeParts parts;
    auto ts = call_timestamp(value, **n);
    if (!ts) return fail(std::move(ts.error()));
    parts.timestamp = *ts;

    PyRef tzinfo = PyRef::borrow(PyDateTime_DATE_GET_TZINFO(value));
    if (tzinfo.get() == Py_None) return parts;

    // Any failure of the `key` lookup counts as the attribute being absent.
    PyRef key = PyRef::steal(PyObject_GetAttr(tzinfo.get(), (*n)->key));
    if (key) {
        auto text = key_text(key.get());
        if (!text) return fail(std::move(text.error()));
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text->get(), &size);
        if (!utf8) return fail(capture_python_error());
        parts.form = DatetimeForm::Zone;
        parts.key_text = std::move(*text);
        parts.key = std::string_view(utf8, static_cast<std::size_t>(size));
        return parts;
    }
    PyErr_Clear();

    auto offset = utc_offset_seconds(tzinfo.get(), **n);
    if (!offset) return fail(std::move(offset.error()));
    parts.form = DatetimeForm::Offset;
    parts.offset = *offset;
    return parts;
}

}  // namespace quillbin::enc
