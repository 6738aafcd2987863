// Declaration of the recursive dispatcher, for the container writers that call back into it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

#include "enc/py_types.hpp"
#include "options/options.hpp"
#include "utils/byte_buffer.hpp"

namespace quillbin::enc {

// Writes one value at nesting level `level` (the top-level value is at level 1). On failure
// returns false and leaves the failure in `error`.
//
// The walk recurses once per nesting level, so `encode` and the container writers report
// failure through `error` instead of returning a Status: a Status is large, and one per frame
// would multiply the native stack the deepest walk needs.
template <ByteSink S>
bool encode(PyObject* value, S& sink, std::uint32_t level, Options& options, const PyTypesCmp& types,
            Error& error);

// Moves a writer's failure into `error`; true on success.
inline bool settle(Status&& status, Error& error) {
    if (status) [[likely]]
        return true;
    error = std::move(status.error());
    return false;
}

}  // namespace quillbin::enc
