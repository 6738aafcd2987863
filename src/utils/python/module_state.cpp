/*
 * Creates, visits and drops the interpreter references of one module state. The names are made up
 * front by init, while the two zone classes are looked up on demand and published in their slots.
 * A failed lookup stores nothing, so the next call tries again.
 */
#include "utils/python/module_state.hpp"

#include "utils/python/py_ref.hpp"

namespace quillbin {

bool intern_name(PyObject*& slot, const char* text) {
    slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
}

bool ModuleState::init() {
    // Stops at the first failure; names already made stay in their slots until clear.
    return intern_name(timestamp_name, "timestamp") && intern_name(key_name, "key") &&
           intern_name(utcoffset_name, "utcoffset") && intern_name(fromutc_name, "fromutc");
}

void ModuleState::clear() noexcept {
    datetime_.clear();
    zoneinfo_class_.clear();
    loaded_zoneinfo_type_.clear();
    Py_CLEAR(timestamp_name);
    Py_CLEAR(key_name);
    Py_CLEAR(utcoffset_name);
    Py_CLEAR(fromutc_name);
}

int ModuleState::traverse(visitproc visit, void* arg) {
    if (int r = datetime_.traverse(visit, arg)) return r;
    Py_VISIT(zoneinfo_class_.get());
    Py_VISIT(loaded_zoneinfo_type_.get());
    return 0;
}

PyObject* ModuleState::zoneinfo_class() { return zoneinfo_class_.get_or_import("zoneinfo", "ZoneInfo"); }

PyTypeObject* ModuleState::loaded_zoneinfo_type() {
    if (PyObject* type = loaded_zoneinfo_type_.get()) [[likely]]
        return reinterpret_cast<PyTypeObject*>(type);
    PyRef name = PyRef::steal(PyUnicode_FromString("zoneinfo"));
    if (!name) {
        PyErr_Clear();
        return nullptr;
    }
    // Looks in the already imported modules and starts no import.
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
    // A mutable class or a non-type is turned down with no exception set, and is not kept.
    if (!PyType_Check(cls) || !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(cls), Py_TPFLAGS_IMMUTABLETYPE)) {
        Py_DECREF(cls);
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(loaded_zoneinfo_type_.publish(cls));
}

}  // namespace quillbin
