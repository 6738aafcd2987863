#include "enc/py_types.hpp"

#include "enc/datetime_capi.hpp"

namespace quillbin::enc {

Result<PyTypesCmp> PyTypesCmp::create(ModuleState& state) {
    auto dt = datetime_types(state);
    if (!dt) return fail(std::move(dt.error()));
    return PyTypesCmp{
        &PyBool_Type, &PyLong_Type, &PyFloat_Type, Py_TYPE(Py_None), &PyUnicode_Type, &PyBytes_Type,
        &PyList_Type, &PyTuple_Type, &PySet_Type,  &PyDict_Type,     dt->datetime,     &state,
    };
}

}  // namespace quillbin::enc
