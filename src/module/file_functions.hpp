// The module functions that read a descriptor or write into a Python file-like object. Each
// builds the writer or maps the descriptor here and hands the encoder, the decoder or the
// explainer a sink or a span.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module/module_storage.hpp"
#include "utils/error.hpp"
#include "utils/python/py_ref.hpp"

namespace quillbin {

// Writes the stream (protocol byte first) through the object's `write` and then calls its
// `flush`. An object without `write` fails before `data` is looked at. When encoding fails,
// what was encoded so far still reaches the object and `flush` is not called.
Status packf(ModuleStorage& state, PyObject* py_file, PyObject* data, std::uint8_t protocol_version,
             std::int32_t max_depth, double float_limit, std::int32_t string_length_limit);
// Maps the file behind `fd` read-only and reads one value at `offset` of its bytes exactly as
// `unpack` reads a buffer (the value must end at the end of the file). A new 2-tuple
// (value, end offset). The descriptor stays open and keeps its position.
Result<PyRef> unpackf(ModuleState& state, int fd, std::uint64_t offset, std::int32_t max_depth);
// The trace of the file behind `fd` from `offset`, through the object's `write`, then `flush`.
Status explain(WriterState& state, int fd, PyObject* py_file, std::uint64_t offset, std::int32_t max_depth);
// Adler-32 of the whole file behind `fd`.
Result<std::uint32_t> checksum_file(int fd);

}  // namespace quillbin
