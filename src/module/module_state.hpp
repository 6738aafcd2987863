// ModuleState: what the module looks up in the interpreter that imported it. Each module object
// (one per interpreter) keeps its own, so no interpreter ever uses a name, class or capsule of
// another one, which could be gone. The functions reach it through the module they are bound to
// and hand it down to where it is used.
//
// The module runs without the interpreter lock, so the lazy lookups below may race. Each is
// made outside any lock and published with one compare-exchange; a thread that loses the race
// drops what it found and uses the published object. Nothing here holds a native lock while
// Python code runs.
#pragma once

#include <Python.h>

#include <datetime.h>

#include <atomic>

namespace quillbin {

// One strong reference, set at most once until cleared.
class LazyRef {
public:
    PyObject* get() const noexcept { return obj_.load(std::memory_order_acquire); }
    // Takes over `found` (a new reference) unless another thread published first; returns the
    // published object, borrowed from the slot.
    PyObject* publish(PyObject* found) noexcept;
    void clear() noexcept { Py_XDECREF(obj_.exchange(nullptr, std::memory_order_acq_rel)); }

private:
    std::atomic<PyObject*> obj_{nullptr};
};

class ModuleState {
public:
    ModuleState() = default;
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;
    // Holds references only until clear(): the owner clears before the interpreter goes.
    ~ModuleState() = default;

    // Makes the interned names (in the module's exec step, before any function can run).
    // False with the exception set.
    bool init();
    // Drops every reference (the module's m_clear and m_free). Safe on a state never set up.
    void clear() noexcept;
    int traverse(visitproc visit, void* arg);

    // The datetime C API, imported on first use and kept with its capsule; nullptr with the
    // import's exception set (the next call tries again).
    PyDateTime_CAPI* datetime_api() {
        if (auto* api = api_.load(std::memory_order_acquire)) [[likely]]
            return api;
        return load_datetime_api();
    }
    // zoneinfo.ZoneInfo, imported on first use; nullptr with the exception set.
    PyObject* zoneinfo_class();
    // The C zoneinfo.ZoneInfo class once the program has imported zoneinfo (it is not imported
    // from here), or nullptr with no exception set. Only an immutable class counts: its methods
    // are then its own.
    PyTypeObject* loaded_zoneinfo_type();
    // io.TextIOBase, imported on first use; nullptr with the exception set.
    PyObject* text_io_base();

    // Interned attribute names, made by init().
    PyObject* write_name = nullptr;
    PyObject* flush_name = nullptr;
    PyObject* timestamp_name = nullptr;
    PyObject* key_name = nullptr;
    PyObject* utcoffset_name = nullptr;
    PyObject* fromutc_name = nullptr;

private:
    PyDateTime_CAPI* load_datetime_api();

    LazyRef capsule_;  // keeps the memory api_ points into
    std::atomic<PyDateTime_CAPI*> api_{nullptr};
    LazyRef zoneinfo_class_;
    LazyRef loaded_zoneinfo_type_;
    LazyRef text_io_base_;
};

static_assert(std::atomic<PyObject*>::is_always_lock_free);

}  // namespace quillbin
