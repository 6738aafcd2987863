// Writer of datetime.datetime values: naive, fixed offset or named zone. The timestamp, the
// offset and the zone key go through the ordinary writers and so use and feed the caches.
#pragma once

#include <Python.h>

#include "enc/datetime_parts.hpp"
#include "enc/number_writers.hpp"
#include "enc/text_writers.hpp"
#include "utils/status_try.hpp"

namespace quillbin::enc {

template <ByteSink S>
[[gnu::noinline]] Status encode_datetime(PyObject* value, S& sink, Options& options, ModuleState& state) {
    auto parts = read_datetime(value, state);
    if (!parts) return fail(std::move(parts.error()));
    switch (parts->form) {
        case DatetimeForm::Naive:
            QB_TRY(put_tag(sink, Variant::DATETIME));
            return encode_float(parts->timestamp, sink, options);
        case DatetimeForm::Offset:
            QB_TRY(put_tag(sink, Variant::DATETIME_OFFSET));
            QB_TRY(encode_float(parts->timestamp, sink, options));
            return encode_int(parts->offset, sink, options);
        case DatetimeForm::Zone:
            QB_TRY(put_tag(sink, Variant::DATETIME_IANA));
            QB_TRY(encode_float(parts->timestamp, sink, options));
            return encode_string(parts->key, sink, options);
    }
    return {};
}

}  // namespace quillbin::enc
