// The Python side of writing a datetime: its timestamp and the form its tzinfo calls for.
// This is where Python code of the caller's objects runs during an encode, apart from the
// file-like object's write() in packf.
#pragma once

#include <Python.h>
#include <datetime.h>

#include <chrono>
#include <cstdint>
#include <optional>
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

namespace datetime_detail {

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d.
inline constexpr std::int64_t days_from_civil(int y, unsigned m, unsigned d) noexcept {
    const std::chrono::sys_days day{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
    return day.time_since_epoch().count();
}

// What timestamp() gives for an aware datetime whose UTC offset is `offset_us`: the
// microseconds since the epoch divided by 10^6, correctly rounded. While they stay within
// 2^53 both operands are exact doubles and one division is that rounding; beyond, nullopt.
inline std::optional<double> aware_timestamp(PyObject* value, std::int64_t offset_us) noexcept {
    const std::int64_t days = days_from_civil(PyDateTime_GET_YEAR(value), static_cast<unsigned>(PyDateTime_GET_MONTH(value)),
                                              static_cast<unsigned>(PyDateTime_GET_DAY(value)));
    const std::int64_t seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(value) * 3600 +
                                 PyDateTime_DATE_GET_MINUTE(value) * 60 + PyDateTime_DATE_GET_SECOND(value);
    const std::int64_t micros = seconds * 1000000 + PyDateTime_DATE_GET_MICROSECOND(value) - offset_us;
    constexpr std::int64_t exact = std::int64_t{1} << 53;
    if (micros > exact || micros < -exact) return std::nullopt;
    return static_cast<double>(micros) / 1e6;
}

}  // namespace datetime_detail

// The timestamp of a datetime whose tzinfo is timezone.utc, from its fields (what timestamp()
// gives it); nullopt for any other datetime, and where read_datetime would call timestamp().
// Such a datetime takes the fixed-offset form with offset 0, as read_datetime finds too.
inline std::optional<double> utc_timestamp(PyObject* value, ModuleState& state) noexcept {
    PyDateTime_CAPI* const api = state.datetime_api();
    if (!api) [[unlikely]] {
        PyErr_Clear();
        return std::nullopt;
    }
    if (PyDateTime_DATE_GET_TZINFO(value) != api->TimeZone_UTC) return std::nullopt;
    return datetime_detail::aware_timestamp(value, 0);
}

// Reads `value` (exactly a datetime.datetime): calls its `timestamp`, then looks at its
// tzinfo's `key` or `utcoffset(None)`. Exceptions raised there are the failures. The names and
// classes come from `state`.
Result<DatetimeParts> read_datetime(PyObject* value, ModuleState& state);

}  // namespace quillbin::enc
