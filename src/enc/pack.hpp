// Encoder entries: `pack` into an in-memory stream and the standalone float encoding.
#pragma once

#include <Python.h>

#include <cstdint>

#include "utils/error.hpp"
#include "utils/python/module_state.hpp"
#include "utils/python/py_ref.hpp"

namespace quillbin::enc {

// The whole stream (protocol byte first) as a new bytes object.
Result<PyRef> pack(ModuleState& state, PyObject* data, std::uint8_t protocol_version, std::int32_t max_depth,
                   double float_limit, std::int32_t string_length_limit);

// The bytes the encoder writes for one float with fresh options, as a new bytes object.
Result<PyRef> float_bytes(double value);

}  // namespace quillbin::enc
