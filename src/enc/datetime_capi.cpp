/*
 * Copies two type pointers out of the module state's datetime API table, taking no new references
 * to them.
 */
#include "enc/datetime_capi.hpp"

#include "module/py_error.hpp"

namespace quillbin::enc {

Result<DatetimeTypes> datetime_types(ModuleState& state) {
    PyDateTime_CAPI* api = state.datetime_api();
    if (!api) return fail(capture_python_error());
    return DatetimeTypes{api->DateTimeType, api->DeltaType};
}

}  // namespace quillbin::enc
