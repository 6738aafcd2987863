// The datetime types of the encoder, from the datetime C API the module state keeps.
#pragma once

#include <Python.h>

#include "module/module_state.hpp"
#include "utils/error.hpp"

namespace quillbin::enc {

struct DatetimeTypes {
    PyTypeObject* datetime;
    PyTypeObject* timedelta;
};

// Fails with the interpreter's exception when the capsule cannot be imported; the next call
// tries again.
Result<DatetimeTypes> datetime_types(ModuleState& state);

}  // namespace quillbin::enc
