#include "utils/python/datetime_capi.hpp"

namespace quillbin {

// The capsule is fetched the way PyCapsule_Import fetches it, but kept: the API it points to
// belongs to this interpreter's datetime module.
PyDateTime_CAPI* DatetimeCapi::load() {
    PyObject* found = imported_attribute("datetime", "datetime_CAPI");
    if (!found) return nullptr;
    if (!PyCapsule_IsValid(found, PyDateTime_CAPSULE_NAME)) {
        Py_DECREF(found);
        PyErr_SetString(PyExc_AttributeError, "PyCapsule_Import \"" PyDateTime_CAPSULE_NAME "\" is not valid");
        return nullptr;
    }
    PyObject* capsule = capsule_.publish(found);
    auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_GetPointer(capsule, PyDateTime_CAPSULE_NAME));
    if (!api) return nullptr;
    api_.store(api, std::memory_order_release);
    return api;
}

}  // namespace quillbin
