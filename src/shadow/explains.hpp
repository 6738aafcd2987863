// Explainer entry over an in-memory buffer: the trace as a new str.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>

#include "utils/error.hpp"
#include "utils/python/py_ref.hpp"

namespace quillbin::shadow {

// The failure renderer the module's drivers hand to explain_into: the core's own texts, and the
// interpreter's rendering of an exception it raised (a failed write into a file-like object).
std::string describe_failure(const Error& err);

Result<PyRef> explains(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth);

}  // namespace quillbin::shadow
