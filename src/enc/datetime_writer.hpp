// Writer of datetime.datetime values: naive, fixed offset or named zone. The timestamp, the
// offset and the zone key go through the ordinary writers and so use and feed the caches.
#pragma once

#include <Python.h>

#include "enc/datetime_parts.hpp"
#include "enc/number_writers.hpp"
#include "enc/text_writers.hpp"
#include "enc/walk.hpp"

namespace quillbin::enc {

template <ByteSink S>
bool encode_datetime(Walk<S>& walk, PyObject* value) {
    auto parts = read_datetime(value, *walk.types.state);
    if (!parts) {
        walk.error = std::move(parts.error());
        return false;
    }
    const Variant tag = parts->form == DatetimeForm::Naive    ? Variant::DATETIME
                        : parts->form == DatetimeForm::Offset ? Variant::DATETIME_OFFSET
                                                              : Variant::DATETIME_IANA;
    if (!write_head(walk, [tag](std::uint8_t* out) __attribute__((always_inline)) { return tag_at(out, tag_byte(tag)); }))
        return false;
    if (!write_float(walk, parts->timestamp)) return false;
    switch (parts->form) {
        case DatetimeForm::Naive: return true;
        case DatetimeForm::Offset: return write_int(walk, parts->offset);
        case DatetimeForm::Zone: return write_text(walk, parts->key, nullptr);
    }
    return true;
}

}  // namespace quillbin::enc
