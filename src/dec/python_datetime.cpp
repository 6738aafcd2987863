#include "dec/python_datetime.hpp"

#include <datetime.h>

#include <climits>

#include "module/py_error.hpp"
#include "module/py_ref.hpp"

namespace quillbin::dec {
namespace {

// The datetime C API and the ZoneInfo class are looked up on first use and kept for the life
// of the process. Under the interpreter lock a lookup that races another one just finds the
// same objects; only the first result is stored.
PyDateTime_CAPI* datetime_api() {
    static PyDateTime_CAPI* api = nullptr;
    if (!api) api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    return api;
}

PyObject* zoneinfo_class() {
    static PyObject* cls = nullptr;
    if (!cls) {
        PyRef module = PyRef::steal(PyImport_ImportModule("zoneinfo"));
        if (!module) return nullptr;
        PyObject* found = PyObject_GetAttrString(module.get(), "ZoneInfo");
        if (!found) return nullptr;
        if (cls) Py_DECREF(found);
        else cls = found;
    }
    return cls;
}

PyObject* from_timestamp(PyDateTime_CAPI* api, double timestamp, PyObject* tz) {
    PyRef ts = PyRef::steal(PyFloat_FromDouble(timestamp));
    if (!ts) return nullptr;
    PyRef args = PyRef::steal(PyTuple_Pack(2, ts.get(), tz));
    if (!args) return nullptr;
    return api->DateTime_FromTimestamp(reinterpret_cast<PyObject*>(api->DateTimeType), args.get(), nullptr);
}

// timedelta(seconds=offset). Offsets whose day count fits a C int go through the C API,
// which normalises (and range-checks the days) exactly as the constructor does; anything
// larger is handed to the constructor so that its own error comes out.
PyObject* offset_delta(PyDateTime_CAPI* api, std::int64_t offset) {
    std::int64_t days = offset / 86400;
    std::int64_t seconds = offset % 86400;
    if (seconds < 0) {
        seconds += 86400;
        days -= 1;
    }
    if (days >= INT_MIN && days <= INT_MAX)
        return api->Delta_FromDelta(static_cast<int>(days), static_cast<int>(seconds), 0, 1, api->DeltaType);
    PyRef zero = PyRef::steal(PyLong_FromLong(0));
    PyRef secs = PyRef::steal(PyLong_FromLongLong(offset));
    if (!zero || !secs) return nullptr;
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(api->DeltaType), zero.get(), secs.get(), nullptr);
}

}  // namespace

PyObject* naive_datetime(double timestamp) {
    PyDateTime_CAPI* api = datetime_api();
    if (!api) return nullptr;
    return from_timestamp(api, timestamp, Py_None);
}

PyObject* offset_datetime(double timestamp, std::int64_t offset_seconds) {
    PyDateTime_CAPI* api = datetime_api();
    if (!api) return nullptr;
    PyRef delta = PyRef::steal(offset_delta(api, offset_seconds));
    if (!delta) return nullptr;
    PyRef tz = PyRef::steal(api->TimeZone_FromTimeZone(delta.get(), nullptr));
    if (!tz) return nullptr;
    return from_timestamp(api, timestamp, tz.get());
}

PyObject* zoned_datetime(double timestamp, PyObject* key) {
    PyDateTime_CAPI* api = datetime_api();
    if (!api) return nullptr;
    PyObject* cls = zoneinfo_class();
    if (!cls) return nullptr;
    PyRef zone = PyRef::steal(PyObject_CallOneArg(cls, key));
    if (!zone) return nullptr;
    const int ok = PyObject_IsInstance(zone.get(), reinterpret_cast<PyObject*>(api->TZInfoType));
    if (ok < 0) return nullptr;
    if (!ok) return raise_error(not_instance_error(zone.get(), "tzinfo"));
    return from_timestamp(api, timestamp, zone.get());
}

}  // namespace quillbin::dec
