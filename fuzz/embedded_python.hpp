// Starts one embedded interpreter for the targets that need the host: the conversion of values
// to Python objects, and CPython's own UTF-8 decoder as the reference for the validator.
// Objects come from the C allocator, so that AddressSanitizer sees every Python object.
#pragma once

#include <Python.h>

#include <cstdio>
#include <cstdlib>

inline void start_embedded_python() {
    PyPreConfig pre;
    PyPreConfig_InitIsolatedConfig(&pre);
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
    if (PyStatus_Exception(Py_PreInitialize(&pre))) std::abort();
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.site_import = 0;
    config.install_signal_handlers = 0;
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::fprintf(stderr, "cannot start the interpreter: %s\n", status.err_msg ? status.err_msg : "?");
        std::abort();
    }
}

// A target returns with no exception left set in the interpreter; anything else is a fault.
inline void require_no_python_error() {
    if (PyErr_Occurred()) {
        PyErr_Print();
        std::abort();
    }
}
