// The decoder's second stage: a fully read ParsedData tree becomes Python objects.
#pragma once

#include <Python.h>

#include "dec/parsed_data.hpp"
#include "module/module_state.hpp"
#include "module/py_ref.hpp"
#include "utils/error.hpp"

namespace quillbin::dec {

// A new reference to the Python value of `tree`, or the exception the interpreter raised
// (unhashable set members and dict keys, rejected datetimes and zones) as a Foreign error.
// Needs the interpreter lock. Every text read from or into the same string-cache slot becomes
// one str object. Datetimes are made through the classes of `state`.
Result<PyRef> to_python(ModuleState& state, const ParsedData& tree);

}  // namespace quillbin::dec
