#include "enc/datetime_parts.hpp"

#include <datetime.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "utils/python/py_error.hpp"

namespace quillbin::enc {
namespace {

using datetime_detail::aware_timestamp;

Result<double> call_timestamp(PyObject* value, const ModuleState& state) {
    PyRef ts = PyRef::steal(PyObject_CallMethodNoArgs(value, state.timestamp_name));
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

Result<std::int64_t> utc_offset_seconds(PyObject* tzinfo, ModuleState& state) {
    PyDateTime_CAPI* api = state.datetime_api();
    if (!api) return fail(capture_python_error());
    PyRef delta = PyRef::steal(PyObject_CallMethodOneArg(tzinfo, state.utcoffset_name, Py_None));
    if (!delta) return fail(capture_python_error());
    if (!PyObject_TypeCheck(delta.get(), api->DeltaType)) {
        if (delta.get() == Py_None)
            return fail(Error::make(ErrorKind::TypeError, "'None' is not an instance of 'timedelta'"));
        return fail(not_instance_error(delta.get(), "timedelta"));
    }
    return static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(delta.get())) * 86400 +
           PyDateTime_DELTA_GET_SECONDS(delta.get());
}

std::int64_t delta_micros(PyObject* delta) noexcept {
    return (static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(delta)) * 86400 + PyDateTime_DELTA_GET_SECONDS(delta)) *
               1000000 +
           PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

// The timestamp of an aware datetime whose zone is a datetime.timezone or a C ZoneInfo, read
// from its fields and the zone's utcoffset, or nullopt where that does not apply (another
// tzinfo, a failing utcoffset, a value beyond exact double arithmetic): timestamp() itself
// is called then. Both classes are immutable and their instances carry no attributes of
// their own, so their utcoffset is the built-in one, which runs no Python code; a timezone's
// ignores its argument, and timezone.utc's is zero. The result is what timestamp() computes
// from the same offset. `offset` receives the timezone's offset in whole seconds, as
// utcoffset(None) gives it, for the fixed-offset form.
std::optional<double> fast_timestamp(PyObject* value, PyObject* tzinfo, ModuleState& state, bool& fixed,
                                     std::int64_t& offset) {
    PyDateTime_CAPI* api = state.datetime_api();
    if (!api) {
        PyErr_Clear();
        return std::nullopt;
    }
    fixed = Py_TYPE(tzinfo) == Py_TYPE(api->TimeZone_UTC);
    if (fixed && tzinfo == api->TimeZone_UTC) {
        offset = 0;
        return aware_timestamp(value, 0);
    }
    if (!fixed && Py_TYPE(tzinfo) != state.loaded_zoneinfo_type()) return std::nullopt;
    PyRef delta = PyRef::steal(PyObject_CallMethodOneArg(tzinfo, state.utcoffset_name, fixed ? Py_None : value));
    if (!delta || Py_TYPE(delta.get()) != api->DeltaType) {
        PyErr_Clear();
        fixed = false;
        return std::nullopt;
    }
    offset = static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(delta.get())) * 86400 +
             PyDateTime_DELTA_GET_SECONDS(delta.get());
    const auto ts = aware_timestamp(value, delta_micros(delta.get()));
    if (!ts) fixed = false;
    return ts;
}

}  // namespace

Result<DatetimeParts> read_datetime(PyObject* value, ModuleState& state) {
    DatetimeParts parts;
    PyRef tzinfo = PyRef::borrow(PyDateTime_DATE_GET_TZINFO(value));

    bool fixed = false;
    std::int64_t fixed_offset = 0;
    std::optional<double> known;
    if (tzinfo.get() != Py_None) known = fast_timestamp(value, tzinfo.get(), state, fixed, fixed_offset);
    if (known) {
        parts.timestamp = *known;
    } else {
        auto ts = call_timestamp(value, state);
        if (!ts) return fail(std::move(ts.error()));
        parts.timestamp = *ts;
    }
    if (tzinfo.get() == Py_None) return parts;
    if (fixed) {
        // A datetime.timezone has no `key`: the lookup would only fail.
        parts.form = DatetimeForm::Offset;
        parts.offset = fixed_offset;
        return parts;
    }

    // Any failure of the `key` lookup counts as the attribute being absent.
    PyRef key = PyRef::steal(PyObject_GetAttr(tzinfo.get(), state.key_name));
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

    auto offset = utc_offset_seconds(tzinfo.get(), state);
    if (!offset) return fail(std::move(offset.error()));
    parts.form = DatetimeForm::Offset;
    parts.offset = *offset;
    return parts;
}

}  // namespace quillbin::enc
