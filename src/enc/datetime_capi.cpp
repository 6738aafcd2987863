#include "enc/datetime_capi.hpp"

#include <datetime.h>

#include "module/py_error.hpp"

namespace quillbin::enc {

Result<DatetimeTypes> datetime_types() {
    // Every caller holds the interpreter lock, which serialises the first import.
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) return fail(capture_python_error());
    }
    return DatetimeTypes{PyDateTimeAPI->DateTimeType, PyDateTimeAPI->DeltaType};
}

}  // namespace quillbin::enc
