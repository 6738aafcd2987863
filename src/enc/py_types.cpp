/*
 * Fills the type table that an encode call classifies values against.
 */
#include "enc/py_types.hpp"

#include "utils/python/py_error.hpp"

namespace quillbin::enc {

Result<PyTypesCmp> PyTypesCmp::create(ModuleState& state) {
    PyDateTime_CAPI* api = state.datetime_api();
    if (!api) return fail(capture_python_error());
    // Filled by position: two type pointers swapped here would still compile and misroute values.
    return PyTypesCmp{
        &PyBool_Type, &PyLong_Type, &PyFloat_Type, Py_TYPE(Py_None), &PyUnicode_Type, &PyBytes_Type,
        &PyList_Type, &PyTuple_Type, &PySet_Type,  &PyDict_Type,     api->DateTimeType, &state,
    };
}

}  // namespace quillbin::enc
