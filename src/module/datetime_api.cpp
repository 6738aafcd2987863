#include "module/datetime_api.hpp"

namespace quillbin {

PyDateTime_CAPI* datetime_api() {
    // Every caller holds the interpreter lock, which serialises the first import.
    static PyDateTime_CAPI* api = nullptr;
    if (!api) api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    return api;
}

}  // namespace quillbin
