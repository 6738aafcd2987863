// The datetime module's C API capsule, shared by the encoder and the conversion stage:
// imported on first use and kept for the life of the process.
#pragma once

#include <Python.h>

#include <datetime.h>

namespace quillbin {

// The capsule, or nullptr with the import's exception set (the next call tries again).
PyDateTime_CAPI* datetime_api();

}  // namespace quillbin
