// The datetime module's C API capsule, imported on first use and kept for the process.
#pragma once

#include <Python.h>

#include "utils/error.hpp"

namespace quillbin::enc {

struct DatetimeTypes {
    PyTypeObject* datetime;
    PyTypeObject* timedelta;
};

// Fails with the interpreter's exception when the capsule cannot be imported; the next call
// tries again.
Result<DatetimeTypes> datetime_types();

}  // namespace quillbin::enc
