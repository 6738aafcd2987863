// Writer of datetime.datetime values: naive, fixed offset or named zone. The timestamp, the
// offset and the zone key go through the ordinary writers and so use and feed the caches.
#pragma once

#include <Python.h>

#include <optional>

#include "enc/datetime_parts.hpp"
#include "enc/number_writers.hpp"
#include "enc/text_writers.hpp"
#include "enc/walk.hpp"

namespace quillbin::enc {

// A datetime as read_datetime found it: its tag, its timestamp, and its offset or zone key.
template <ByteSink S>
bool write_datetime_parts(Walk<S>& walk, const DatetimeParts& parts) {
    const Variant tag = parts.form == DatetimeForm::Naive    ? Variant::DATETIME
                        : parts.form == DatetimeForm::Offset ? Variant::DATETIME_OFFSET
                                                             : Variant::DATETIME_IANA;
    if (!write_head(walk, [tag](std::uint8_t* out) __attribute__((always_inline)) { return tag_at(out, tag_byte(tag)); }))
        return false;
    if (!write_float(walk, parts.timestamp)) return false;
    switch (parts.form) {
        case DatetimeForm::Naive: return true;
        case DatetimeForm::Offset: return write_int(walk, parts.offset);
        case DatetimeForm::Zone: return write_text(walk, parts.key, nullptr);
    }
    return true;
}

// A datetime in timezone.utc (see utc_timestamp), the commonest aware one: the fixed-offset
// form, offset 0. Its timestamp is all that is read of it. Tag, timestamp and offset take at
// most 1 + 11 + 1 bytes: where the sink lends that much they are written as one head, the
// same bytes as three with one update of the sink instead of three.
template <ByteSink S>
[[gnu::always_inline]] inline bool write_utc_datetime(Walk<S>& walk, double timestamp) {
    auto whole = [&walk, timestamp](std::uint8_t* out) __attribute__((always_inline)) {
        out = tag_at(out, tag_byte(Variant::DATETIME_OFFSET));
        out = float_at(out, timestamp, walk.options);
        return int_at(out, 0, walk.options);
    };
    if constexpr (RoomSink<S>) {
        put_in_place(walk.sink, max_head_len, whole);
        return true;
    } else if constexpr (LendingSink<S>) {
        if (std::uint8_t* const out = walk.sink.try_room(max_head_len)) {
            walk.sink.advance(static_cast<std::size_t>(whole(out) - out));
            return true;
        }
    }
    return write_datetime_parts(walk, DatetimeParts{.form = DatetimeForm::Offset, .timestamp = timestamp});
}

template <ByteSink S>
bool encode_datetime(Walk<S>& walk, PyObject* value) {
    auto parts = read_datetime(value, *walk.types.state);
    if (!parts) {
        walk.error = std::move(parts.error());
        return false;
    }
    return write_datetime_parts(walk, *parts);
}

}  // namespace quillbin::enc
