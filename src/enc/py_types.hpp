// PyTypesCmp: the type objects values are classified against, by identity of the exact type,
// and the module state the walk uses for datetimes. The builtin types are immortal and the
// datetime type lives as long as the module state keeps the datetime C API, so the table holds
// plain pointers.
#pragma once

#include <Python.h>

#include "utils/error.hpp"
#include "utils/python/module_state.hpp"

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
    ModuleState* state;

    // The eleven types of `state`'s interpreter; fails only if the datetime C API cannot be had.
    static Result<PyTypesCmp> create(ModuleState& state);

    // True when `value`'s exact type is `type`.
    static bool is(PyObject* value, const PyTypeObject* type) noexcept { return Py_TYPE(value) == type; }
};

}  // namespace quillbin::enc
