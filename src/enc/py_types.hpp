// PyTypesCmp: the type objects values are classified against, by identity of the exact type.
// The builtin types are immortal and the datetime type lives as long as the datetime C API
// the process keeps, so the table holds plain pointers.
#pragma once

#include <Python.h>

#include "utils/error.hpp"

namespace quillbin::enc {

struct PyTypesCmp {
    PyTypeObject* bool_type;
    PyTypeObject* int_type;
    PyTypeObject* float_type;
    PyTypeObject* none_type;
    PyTypeObject* string_type;
    PyTypeObject* bytes_type;
    PyTypeObject* list_type;
    PyTypeObject* tuple_type;
    PyTypeObject* set_type;
    PyTypeObject* dict_type;
    PyTypeObject* datetime_type;

    // The eleven types; fails only if the datetime C API cannot be had.
    static Result<PyTypesCmp> create();

    // True when `value`'s exact type is `type`.
    static bool is(PyObject* value, const PyTypeObject* type) noexcept { return Py_TYPE(value) == type; }
};

}  // namespace quillbin::enc
