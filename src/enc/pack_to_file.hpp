// Encoder entry into a Python file-like object: `packf`.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module/module_state.hpp"
#include "utils/error.hpp"

namespace quillbin::enc {

// Writes the stream (protocol byte first) through the object's `write` and then calls its
// `flush`. An object without `write` fails before `data` is looked at. When encoding fails,
// what was encoded so far still reaches the object and `flush` is not called.
Status pack_to_file(ModuleState& state, PyObject* py_file, PyObject* data, std::uint8_t protocol_version,
                    std::int32_t max_depth, double float_limit, std::int32_t string_length_limit);

}  // namespace quillbin::enc
