// Decoder entry: read one value from a buffer and convert it to Python objects.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "dec/to_python.hpp"
#include "utils/error.hpp"
#include "utils/python/module_state.hpp"
#include "utils/python/py_ref.hpp"

namespace quillbin::dec {

// A new 2-tuple (value, end offset).
Result<PyRef> unpack(ModuleState& state, std::span<const std::uint8_t> buffer, std::uint64_t offset,
                     std::int32_t max_depth);

// The steps of `unpack` over any byte span (a copied buffer or a mapped file): read the value
// at `offset` into a tree without touching the interpreter, refuse bytes left after it
// ("[UNPARSED] ..."), then convert. max_depth 0 or negative means no limit of the caller's.
// `source` says whether `data` may change meanwhile (a file mapping).
Result<PyRef> unpack_span(ModuleState& state, std::span<const std::uint8_t> data, std::uint64_t offset,
                          std::int32_t max_depth, TextSource source);
// As unpack_span, but bytes after the value are left for the caller (the next stream of a
// file holding several): a new 2-tuple (value, end offset).
Result<PyRef> read_span(ModuleState& state, std::span<const std::uint8_t> data, std::uint64_t offset,
                        std::int32_t max_depth, TextSource source);

}  // namespace quillbin::dec
