/*
 * Finds and keeps the Python names, classes and datetime API that one module object uses. init
 * makes the names up front; the rest is looked up on first use as a new reference and passed to
 * publish, which settles races. A failed lookup stores nothing, so a later call tries again.
 * Callers get borrowed pointers, so clear must not run while any are in use.
 */
#include "module/module_state.hpp"

#include "module/py_ref.hpp"

namespace quillbin {
namespace {

// `module.attr` of a module imported here; a new reference, or nullptr with the exception set.
PyObject* imported_attribute(const char* module_name, const char* attr) {
    PyRef module = PyRef::steal(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), attr);
}

bool intern(PyObject*& slot, const char* text) {
    slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
}

void drop(PyObject*& slot) noexcept { Py_CLEAR(slot); }

}  // namespace

PyObject* LazyRef::publish(PyObject* found) noexcept {
    PyObject* expected = nullptr;
    // On failure `expected` receives the object already stored. If two threads import at once and
    // the first stores X, the second finds X there, drops its own and returns X.
    if (obj_.compare_exchange_strong(expected, found, std::memory_order_acq_rel, std::memory_order_acquire))
        return found;
    Py_DECREF(found);  // another thread published first: the same object or an equal one
    return expected;
}

// Overwrites the slots without releasing them, so it is meant for a fresh or cleared state. After
// a failure the remaining names stay null, which clear accepts.
bool ModuleState::init() {
    return intern(write_name, "write") && intern(flush_name, "flush") && intern(timestamp_name, "timestamp") &&
           intern(key_name, "key") && intern(utcoffset_name, "utcoffset") && intern(fromutc_name, "fromutc");
}

void ModuleState::clear() noexcept {
    // Goes first because the pointer leads into memory that the capsule keeps alive.
    api_.store(nullptr, std::memory_order_release);
    capsule_.clear();
    zoneinfo_class_.clear();
    loaded_zoneinfo_type_.clear();
    text_io_base_.clear();
    drop(write_name);
    drop(flush_name);
    drop(timestamp_name);
    drop(key_name);
    drop(utcoffset_name);
    drop(fromutc_name);
}

int ModuleState::traverse(visitproc visit, void* arg) {
    Py_VISIT(capsule_.get());
    Py_VISIT(zoneinfo_class_.get());
    Py_VISIT(loaded_zoneinfo_type_.get());
    Py_VISIT(text_io_base_.get());
    return 0;
}

// The capsule is fetched the way PyCapsule_Import fetches it, but kept: the API it points to
// belongs to this interpreter's datetime module.
PyDateTime_CAPI* ModuleState::load_datetime_api() {
    PyObject* found = imported_attribute("datetime", "datetime_CAPI");
    if (!found) return nullptr;
    // PyCapsule_IsValid sets no exception when it says no, so one is set here.
    if (!PyCapsule_IsValid(found, PyDateTime_CAPSULE_NAME)) {
        Py_DECREF(found);
        PyErr_SetString(PyExc_AttributeError, "PyCapsule_Import \"" PyDateTime_CAPSULE_NAME "\" is not valid");
        return nullptr;
    }
    PyObject* capsule = capsule_.publish(found);
    // Read from the published capsule, as `found` may just have been released. `api_` is stored
    // last, so a thread that sees it also has the capsule held.
    auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_GetPointer(capsule, PyDateTime_CAPSULE_NAME));
    if (!api) return nullptr;
    api_.store(api, std::memory_order_release);
    return api;
}

PyObject* ModuleState::zoneinfo_class() {
    if (PyObject* cls = zoneinfo_class_.get()) [[likely]]
        return cls;
    PyObject* found = imported_attribute("zoneinfo", "ZoneInfo");
    if (!found) return nullptr;
    return zoneinfo_class_.publish(found);
}

PyTypeObject* ModuleState::loaded_zoneinfo_type() {
    if (PyObject* type = loaded_zoneinfo_type_.get()) [[likely]]
        return reinterpret_cast<PyTypeObject*>(type);
    PyRef name = PyRef::steal(PyUnicode_FromString("zoneinfo"));
    if (!name) {
        PyErr_Clear();
        return nullptr;
    }
    // Looks only among modules already imported. Absence is an ordinary answer here, so errors are
    // cleared instead of passed on.
    PyRef module = PyRef::steal(PyImport_GetModule(name.get()));
    if (!module) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* cls = PyObject_GetAttrString(module.get(), "ZoneInfo");
    if (!cls) {
        PyErr_Clear();
        return nullptr;
    }
    // A class defined in Python is mutable and is refused. Nothing is stored then, so the next
    // call looks again.
    if (!PyType_Check(cls) || !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(cls), Py_TPFLAGS_IMMUTABLETYPE)) {
        Py_DECREF(cls);
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(loaded_zoneinfo_type_.publish(cls));
}

PyObject* ModuleState::text_io_base() {
    if (PyObject* cls = text_io_base_.get()) [[likely]]
        return cls;
    PyObject* found = imported_attribute("io", "TextIOBase");
    if (!found) return nullptr;
    return text_io_base_.publish(found);
}

}  // namespace quillbin
