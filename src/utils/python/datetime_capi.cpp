#include "utils/python/datetime_capi.hpp"

#include "utils/python/py_ref.hpp"

namespace quillbin {

// The capsule is fetched the way PyCapsule_Import fetches it, but kept: the API it points to
// belongs to this interpreter's datetime module.
PyDateTime_CAPI* DatetimeCapi::load() {
    PyRef found = PyRef::steal(imported_attribute("datetime", "datetime_CAPI"));
    if (!found) return nullptr;
    // Not kept when it is no such capsule: a later call looks again.
    if (!PyCapsule_IsValid(found.get(), PyDateTime_CAPSULE_NAME)) {
        PyErr_SetString(PyExc_AttributeError, "PyCapsule_Import \"" PyDateTime_CAPSULE_NAME "\" is not valid");
        return nullptr;
    }
    PyObject* capsule = capsule_.publish(found.release());
    auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_GetPointer(capsule, PyDateTime_CAPSULE_NAME));
    if (!api) return nullptr;
    api_.store(api, std::memory_order_release);
    return api;
}

}  // namespace quillbin
