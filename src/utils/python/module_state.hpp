// ModuleState: what the codec looks up in the interpreter that imported the module: the
// interned attribute names of the datetime walk, the datetime C API and the zone classes.
// Each module object (one per interpreter) keeps its own, so no interpreter ever uses a name,
// class or capsule of another one, which could be gone. The functions reach it through the
// module they are bound to and hand it down to the encoder and the decoder.
//
// The lazy lookups may race (the module runs without the interpreter lock): see LazyRef.
#pragma once

#include <Python.h>

#include <datetime.h>

#include "utils/python/datetime_capi.hpp"
#include "utils/python/lazy_ref.hpp"

namespace quillbin {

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
    PyDateTime_CAPI* datetime_api() { return datetime_.get(); }
    // zoneinfo.ZoneInfo, imported on first use; nullptr with the exception set.
    PyObject* zoneinfo_class();
    // The C zoneinfo.ZoneInfo class once the program has imported zoneinfo (it is not imported
    // from here), or nullptr with no exception set. Only an immutable class counts: its methods
    // are then its own.
    PyTypeObject* loaded_zoneinfo_type();

    // Interned attribute names, made by init().
    PyObject* timestamp_name = nullptr;
    PyObject* key_name = nullptr;
    PyObject* utcoffset_name = nullptr;
    PyObject* fromutc_name = nullptr;

private:
    DatetimeCapi datetime_;
    LazyRef zoneinfo_class_;
    LazyRef loaded_zoneinfo_type_;
};

// Makes an interned name into `slot`; false with the exception set.
bool intern_name(PyObject*& slot, const char* text);

}  // namespace quillbin
