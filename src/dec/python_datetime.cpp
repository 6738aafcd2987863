#include "dec/python_datetime.hpp"

#include <chrono>
#include <climits>

#include "utils/python/py_error.hpp"
#include "utils/python/py_ref.hpp"

namespace quillbin::dec {
namespace {

// A timestamp split as fromtimestamp splits it: whole seconds and microseconds rounded half
// to even, only for timestamps whose date and local date (for any offset below a day) lie
// well inside years 1 to 9999, where fromtimestamp cannot fail.
struct SplitTime {
    std::int64_t seconds;
    std::int64_t micros;
};

bool split_timestamp(double timestamp, SplitTime& out) noexcept {
    constexpr double lowest = -62135596800.0 + 2 * 86400.0;  // 0001-01-03
    constexpr double highest = 253402300799.0 - 2 * 86400.0;  // 9999-12-29
    if (!(timestamp >= lowest && timestamp <= highest)) return false;  // also NaN
    // The fraction as modf gives it (the difference is exact) times 10^6, the same product as
    // fromtimestamp's; it is then rounded in integers, which no rounding mode can change.
    std::int64_t seconds = static_cast<std::int64_t>(timestamp);  // toward zero
    const double scaled = (timestamp - static_cast<double>(seconds)) * 1e6;
    std::int64_t micros = static_cast<std::int64_t>(scaled);
    const double rest = scaled - static_cast<double>(micros);  // exact, in (-1, 1)
    // Without branches: which way a fraction rounds is as good as random.
    const bool odd = (micros & 1) != 0;
    const int up = (rest > 0.5) | ((rest == 0.5) & odd);
    const int down = (rest < -0.5) | ((rest == -0.5) & odd);
    micros += up - down;
    if (micros >= 1000000) {
        micros -= 1000000;
        ++seconds;
    } else if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    out = {seconds, micros};
    return true;
}

// The datetime at `seconds` after the epoch (wall clock) and `micros`, with `tz` attached.
PyObject* datetime_at(PyDateTime_CAPI* api, std::int64_t seconds, std::int64_t micros, PyObject* tz) {
    namespace chrono = std::chrono;
    const chrono::sys_seconds at{chrono::seconds{seconds}};
    const chrono::sys_days day = chrono::floor<chrono::days>(at);
    const chrono::year_month_day date{day};
    const auto second_of_day = static_cast<int>((at - day).count());
    const int year = static_cast<int>(date.year());
    const auto month = static_cast<int>(static_cast<unsigned>(date.month()));
    const auto day_of_month = static_cast<int>(static_cast<unsigned>(date.day()));
    return api->DateTime_FromDateAndTime(year, month, day_of_month, second_of_day / 3600, second_of_day / 60 % 60,
                                         second_of_day % 60, static_cast<int>(micros), tz, api->DateTimeType);
}

PyObject* from_timestamp(PyDateTime_CAPI* api, double timestamp, PyObject* tz) {
    PyRef ts = PyRef::steal(PyFloat_FromDouble(timestamp));
    if (!ts) return nullptr;
    PyRef args = PyRef::steal(PyTuple_Pack(2, ts.get(), tz));
    if (!args) return nullptr;
    return api->DateTime_FromTimestamp(reinterpret_cast<PyObject*>(api->DateTimeType), args.get(), nullptr);
}

// timedelta(seconds=offset). Offsets whose day count fits a C int go through the C API,
// which normalises (and range-checks the days) exactly as the constructor does; anything
// larger is handed to the constructor so that its own error comes out.
PyObject* offset_delta(PyDateTime_CAPI* api, std::int64_t offset) {
    std::int64_t days = offset / 86400;
    std::int64_t seconds = offset % 86400;
    if (seconds < 0) {
        seconds += 86400;
        days -= 1;
    }
    if (days >= INT_MIN && days <= INT_MAX)
        return api->Delta_FromDelta(static_cast<int>(days), static_cast<int>(seconds), 0, 1, api->DeltaType);
    PyRef zero = PyRef::steal(PyLong_FromLong(0));
    PyRef secs = PyRef::steal(PyLong_FromLongLong(offset));
    if (!zero || !secs) return nullptr;
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(api->DeltaType), zero.get(), secs.get(), nullptr);
}

PyObject* make_offset_zone(PyDateTime_CAPI* api, std::int64_t offset) {
    if (offset == 0) return Py_NewRef(api->TimeZone_UTC);  // what timezone(timedelta(0)) gives
    PyRef delta = PyRef::steal(offset_delta(api, offset));
    if (!delta) return nullptr;
    return api->TimeZone_FromTimeZone(delta.get(), nullptr);
}

PyObject* make_zone(ModuleState& state, PyDateTime_CAPI* api, PyObject* key) {
    PyObject* cls = state.zoneinfo_class();
    if (!cls) return nullptr;
    PyRef zone = PyRef::steal(PyObject_CallOneArg(cls, key));
    if (!zone) return nullptr;
    const int ok = PyObject_IsInstance(zone.get(), reinterpret_cast<PyObject*>(api->TZInfoType));
    if (ok < 0) return nullptr;
    if (!ok) return raise_error(not_instance_error(zone.get(), "tzinfo"));
    return zone.release();
}

}  // namespace

PyObject* naive_datetime(ModuleState& state, double timestamp) {
    PyDateTime_CAPI* api = state.datetime_api();
    if (!api) return nullptr;
    return from_timestamp(api, timestamp, Py_None);
}

PyObject* DatetimeMaker::with_offset(double timestamp, std::int64_t offset_seconds) {
    PyDateTime_CAPI* api = state_.datetime_api();
    if (!api) return nullptr;
    PyObject* tz = nullptr;
    for (std::size_t i = 0; i < offset_count_; ++i)
        if (offsets_[i].offset == offset_seconds) tz = offsets_[i].zone.get();
    PyRef made;
    if (!tz) {
        made = PyRef::steal(make_offset_zone(api, offset_seconds));
        if (!made) return nullptr;
        tz = made.get();
        if (offset_count_ < memo_size) offsets_[offset_count_++] = {offset_seconds, made};
    }
    // fromtimestamp with a timezone is the UTC time moved by the zone's fixed offset, which
    // is whole seconds of less than a day here.
    SplitTime t{};
    if (!split_timestamp(timestamp, t)) return from_timestamp(api, timestamp, tz);
    return datetime_at(api, t.seconds + offset_seconds, t.micros, tz);
}

PyObject* DatetimeMaker::with_zone(double timestamp, PyObject* key) {
    PyDateTime_CAPI* api = state_.datetime_api();
    if (!api) return nullptr;
    KeyZone* memo = nullptr;
    // Keys repeat as one object (the string cache) or at least as one text.
    for (std::size_t i = 0; i < key_count_ && !memo; ++i)
        if (keys_[i].key.get() == key || PyUnicode_Compare(keys_[i].key.get(), key) == 0) memo = &keys_[i];
    KeyZone made;
    if (!memo) {
        made.zone = PyRef::steal(make_zone(state_, api, key));
        if (!made.zone) return nullptr;
        made.key = PyRef::borrow(key);
        memo = &made;
        if (key_count_ < memo_size) {
            keys_[key_count_] = std::move(made);
            memo = &keys_[key_count_++];
        }
    }
    // The zone and its fromutc are held here, not borrowed from the memo, across the calls
    // below, which run the zone's own (possibly Python) code.
    const PyRef zone = memo->zone;
    // fromtimestamp: the UTC time with the zone attached, then the zone's fromutc.
    SplitTime t{};
    if (!split_timestamp(timestamp, t)) return from_timestamp(api, timestamp, zone.get());
    PyRef utc = PyRef::steal(datetime_at(api, t.seconds, t.micros, zone.get()));
    if (!utc) return nullptr;
    if (!memo->fromutc) {
        memo->fromutc = PyRef::steal(PyObject_GetAttr(zone.get(), state_.fromutc_name));
        if (!memo->fromutc) return nullptr;
    }
    const PyRef fromutc = memo->fromutc;
    return PyObject_CallOneArg(fromutc.get(), utc.get());
}

}  // namespace quillbin::dec
