/*
 * Fills a slot on first use: the attribute is imported without a lock, then offered to the slot,
 * and the first thread to publish wins. A failed import leaves the slot empty, so a later call
 * tries again.
 */
#include "utils/python/lazy_ref.hpp"

#include "utils/python/py_ref.hpp"

namespace quillbin {

PyObject* LazyRef::publish(PyObject* found) noexcept {
    PyObject* expected = nullptr;
    if (obj_.compare_exchange_strong(expected, found, std::memory_order_acq_rel, std::memory_order_acquire))
        return found;
    Py_DECREF(found);  // another thread published first: the same object or an equal one
    // The failed exchange stored the winning pointer in expected.
    return expected;
}

PyObject* LazyRef::get_or_import(const char* module_name, const char* attr) {
    if (PyObject* obj = get()) [[likely]]
        return obj;
    PyObject* found = imported_attribute(module_name, attr);
    if (!found) return nullptr;
    return publish(found);
}

PyObject* imported_attribute(const char* module_name, const char* attr) {
    PyRef module = PyRef::steal(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), attr);
}

}  // namespace quillbin
