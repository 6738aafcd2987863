// The bridge between failure values and Python exceptions. Only code that already talks to
// the interpreter (the boundary, the encoder walk, the value conversion) includes this.
#pragma once

#include <Python.h>

#include <string>

#include "utils/error.hpp"
#include "utils/python/py_ref.hpp"

namespace quillbin {

// Takes the exception the interpreter has raised out of it, as a failure value.
Error capture_python_error();

// Sets `err` as the interpreter's current exception. Returns nullptr for convenience.
PyObject* raise_error(Error&& err);

// Builds the exception object that `err` stands for, without raising it.
PyRef error_to_exception(Error&& err);

// "<qualified type name>: <str(exc)>" of the exception `err` stands for, as a trace shows it.
std::string describe_error(const Error& err);

// The type's __name__.
std::string type_name(PyTypeObject* type);

// The interpreter's text for a TypeError "'{}' object is not an instance of '{}'".
Error not_instance_error(PyObject* obj, const char* expected);

}  // namespace quillbin
