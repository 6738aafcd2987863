#include "enc/py_types.hpp"

#include "enc/datetime_capi.hpp"

namespace quillbin::enc {
namespace {

PyRef type_ref(PyTypeObject* type) { return PyRef::borrow(reinterpret_cast<PyObject*>(type)); }

}  // namespace

Result<PyTypesCmp> PyTypesCmp::create() {
    auto dt = datetime_types();
    if (!dt) return fail(std::move(dt.error()));
    return PyTypesCmp{
        type_ref(&PyBool_Type),    type_ref(&PyLong_Type),  type_ref(&PyFloat_Type),
        type_ref(Py_TYPE(Py_None)), type_ref(&PyUnicode_Type), type_ref(&PyBytes_Type),
        type_ref(&PyList_Type),    type_ref(&PyTuple_Type), type_ref(&PySet_Type),
        type_ref(&PyDict_Type),    type_ref(dt->datetime),
    };
}

}  // namespace quillbin::enc
