// LazyRef: one strong reference to an interpreter object looked up on first use, and the
// import helper the lookups share.
//
// The module runs without the interpreter lock, so lazy lookups may race. Each is made outside
// any lock and published with one compare-exchange; a thread that loses the race drops what it
// found and uses the published object. Nothing here holds a native lock while Python code runs.
#pragma once

#include <Python.h>

#include <atomic>

namespace quillbin {

// One strong reference, set at most once until cleared.
class LazyRef {
public:
    PyObject* get() const noexcept { return obj_.load(std::memory_order_acquire); }
    // Takes over `found` (a new reference) unless another thread published first; returns the
    // published object, borrowed from the slot.
    PyObject* publish(PyObject* found) noexcept;
    // The object, imported as `module.attr` on first use; borrowed from the slot, or nullptr
    // with the exception set.
    PyObject* get_or_import(const char* module_name, const char* attr);
    void clear() noexcept { Py_XDECREF(obj_.exchange(nullptr, std::memory_order_acq_rel)); }

private:
    std::atomic<PyObject*> obj_{nullptr};
};

// `module.attr` of a module imported here; a new reference, or nullptr with the exception set.
PyObject* imported_attribute(const char* module_name, const char* attr);

static_assert(std::atomic<PyObject*>::is_always_lock_free);

}  // namespace quillbin
