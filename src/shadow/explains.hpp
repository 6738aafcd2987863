// Explainer entry over an in-memory buffer: the trace as a new str.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "module/py_ref.hpp"
#include "utils/error.hpp"

namespace quillbin::shadow {

Result<PyRef> explains(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth);

}  // namespace quillbin::shadow
