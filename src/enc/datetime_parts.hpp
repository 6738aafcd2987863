// The Python side of writing a datetime: its timestamp and the form its tzinfo calls for.
// This is where Python code of the caller's objects runs during an encode, apart from the
// file-like object's write() in packf.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

#include "utils/error.hpp"
#include "utils/python/module_state.hpp"
#include "utils/python/py_ref.hpp"

namespace quillbin::enc {

enum class DatetimeForm : std::uint8_t {
    Naive,   // no tzinfo
    Offset,  // a tzinfo without `key`: the UTC offset in whole seconds
    Zone,    // a tzinfo with `key`: the key's text
};

struct DatetimeParts {
    DatetimeForm form = DatetimeForm::Naive;
    double timestamp = 0.0;
    std::int64_t offset = 0;
    PyRef key_text;        // owns the text `key` points into
    std::string_view key;  // UTF-8 of str(tzinfo.key)
};

// Reads `value` (exactly a datetime.datetime): calls its `timestamp`, then looks at its
// tzinfo's `key` or `utcoffset(None)`. Exceptions raised there are the failures. The names and
// classes come from `state`.
Result<DatetimeParts> read_datetime(PyObject* value, ModuleState& state);

}  // namespace quillbin::enc
