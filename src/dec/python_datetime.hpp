// Building datetime values through the interpreter's datetime C API (the decoder's side).
// Every function returns a new reference, or nullptr with the interpreter's exception set.
#pragma once

#include <Python.h>

#include <cstdint>

namespace quillbin::dec {

// datetime.datetime.fromtimestamp(timestamp, None): a naive datetime in local time.
PyObject* naive_datetime(double timestamp);
// datetime.datetime.fromtimestamp(timestamp, timezone(timedelta(seconds=offset))). The whole
// 64-bit offset is used, so an offset the interpreter cannot represent fails with its own
// OverflowError, and one of a day or more with the ValueError of datetime.timezone.
PyObject* offset_datetime(double timestamp, std::int64_t offset_seconds);
// datetime.datetime.fromtimestamp(timestamp, zoneinfo.ZoneInfo(key)).
PyObject* zoned_datetime(double timestamp, PyObject* key);

}  // namespace quillbin::dec
