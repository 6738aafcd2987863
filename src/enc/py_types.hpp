// PyTypesCmp: the type objects values are classified against, by identity of the exact type.
#pragma once

#include <Python.h>

#include "module/py_ref.hpp"
#include "utils/error.hpp"

namespace quillbin::enc {

struct PyTypesCmp {
    PyRef bool_type;
    PyRef int_type;
    PyRef float_type;
    PyRef none_type;
    PyRef string_type;
    PyRef bytes_type;
    PyRef list_type;
    PyRef tuple_type;
    PyRef set_type;
    PyRef dict_type;
    PyRef datetime_type;

    // Strong references to the eleven types; fails only if the datetime C API cannot be had.
    static Result<PyTypesCmp> create();

    // True when `value`'s exact type is the type held in `type`.
    static bool is(PyObject* value, const PyRef& type) noexcept {
        return Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(type.get());
    }
};

}  // namespace quillbin::enc
