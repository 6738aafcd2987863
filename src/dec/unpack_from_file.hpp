// Decoder entry over the whole file behind a descriptor: `unpackf`.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module/module_state.hpp"
#include "module/py_ref.hpp"
#include "utils/error.hpp"

namespace quillbin::dec {

// Maps the file behind `fd` read-only and reads one value at `offset` of its bytes exactly as
// `unpack` reads a buffer (the value must end at the end of the file). A new 2-tuple
// (value, end offset). The descriptor stays open and keeps its position.
Result<PyRef> unpack_from_file(ModuleState& state, int fd, std::uint64_t offset, std::int32_t max_depth);

}  // namespace quillbin::dec
