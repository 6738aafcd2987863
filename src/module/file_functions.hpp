// The module functions that read a descriptor or write into a Python file-like object.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module/module_state.hpp"
#include "module/py_ref.hpp"
#include "utils/error.hpp"

namespace quillbin {

Status packf(ModuleState& state, PyObject* py_file, PyObject* data, std::uint8_t protocol_version,
             std::int32_t max_depth, double float_limit, std::int32_t string_length_limit);
Result<PyRef> unpackf(ModuleState& state, int fd, std::uint64_t offset, std::int32_t max_depth);
Status explain(ModuleState& state, int fd, PyObject* py_file, std::uint64_t offset, std::int32_t max_depth);
Result<std::uint32_t> checksum_file(int fd);

}  // namespace quillbin
