// What every extension module built from this core shares at its boundary: the guard around a
// function body, the translation of results into Python values and exceptions, publishing a
// function (attribute and __all__), and the module state's lifecycle hooks.
#pragma once

#include <Python.h>

#include <new>
#include <stdexcept>

#include "module/arguments.hpp"
#include "module/module_storage.hpp"
#include "utils/error.hpp"
#include "utils/python/py_error.hpp"
#include "utils/python/py_ref.hpp"

// The first lines of every function body: bind the call's arguments to the parameters of SPEC
// (into `a`), then convert one of them; each returns nullptr with the exception set on failure.
#define QB_BIND(SPEC)                                                       \
    PyObject* a[max_params];                                                \
    if (!bind_arguments(SPEC, args, nargs, kwnames, a)) return nullptr

#define QB_CONVERT(var, conv, idx, SPEC)                 \
    auto var = conv(a[idx], SPEC.params[idx]);           \
    if (!var) return nullptr

// A method table entry for py_NAME, its docstring the text signature that inspect reads.
#define QB_FN(name, sig) \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_##name)), METH_FASTCALL | METH_KEYWORDS, #name sig "\n--\n\n"}

namespace quillbin::module_support {

// Runs a whole function body, argument handling included; turns an allocation failure escaping
// from it into MemoryError. No C++ exception leaves the module.
template <class F>
PyObject* guarded(F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::length_error&) {  // a container asked for more than it can hold
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        return nullptr;
    }
}

// The state of the module a function is bound to (its `self`).
inline ModuleStorage& state_of(PyObject* module) { return *static_cast<ModuleStorage*>(PyModule_GetState(module)); }

inline PyObject* finish(Result<PyRef>&& r) { return r ? r->release() : raise_error(std::move(r.error())); }
inline PyObject* finish(Status&& s) { return s ? Py_NewRef(Py_None) : raise_error(std::move(s.error())); }

// Adds the function as a module attribute and appends its name to __all__.
inline int add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
    PyRef fn = PyRef::steal(PyCMethod_New(def, module, module_name, nullptr));
    if (!fn) return -1;
    if (PyObject_SetAttrString(module, def->ml_name, fn.get()) < 0) return -1;
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    PyRef name = PyRef::steal(PyUnicode_FromString(def->ml_name));
    if (!name) return -1;
    return PyList_Append(all.get(), name.get());
}

// The exec step: builds the state (its memory comes zeroed with the module) and publishes the
// functions, the names going in before any function is reachable.
template <std::size_t N>
int exec_module(PyObject* module, PyMethodDef (&functions)[N]) {
    try {
        if (!PyModule_Check(module)) {
            raise_error(not_instance_error(module, "module"));
            return -1;
        }
        auto* state = new (PyModule_GetState(module)) ModuleStorage();
        if (!state->init()) return -1;
        PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
        if (!module_name) return -1;
        for (auto& def : functions)
            if (add_function(module, module_name.get(), &def) < 0) return -1;
        return 0;
    } catch (const std::bad_alloc&) {  // the text of an error
        PyErr_NoMemory();
        return -1;
    }
}

// The state's references go with the module (m_clear when the collector breaks a cycle through
// it, m_free when it is freed); the state may be all zeros if exec never ran, which clears
// and traverses as an empty state.
inline int traverse_module(PyObject* module, visitproc visit, void* arg) {
    auto* state = static_cast<ModuleStorage*>(PyModule_GetState(module));
    return state ? state->traverse(visit, arg) : 0;
}

inline int clear_module(PyObject* module) {
    if (auto* state = static_cast<ModuleStorage*>(PyModule_GetState(module))) state->clear();
    return 0;
}

inline void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

}  // namespace quillbin::module_support
